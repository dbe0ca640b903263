/*
 * Gives the location service a presenter that puts up a warning box over the manager's window and
 * reports back through the done callback once the box is answered. The box opens without blocking,
 * so the presenter returns at once and done runs later from one of two signal handlers. The
 * handlers divide the cases between them: one takes button clicks, the other a box closed without
 * a click.
 */
#include "location_prompt.h"

#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include "app_manager.h"
#include "location_service.h"
#include "string_table.h"
#include "tab_bar_controller.h"

void installLocationPermissionAlert(AppManager* manager)
{
    // The presenter can outlive the manager, so it holds a guarded pointer that turns null when
    // the manager is destroyed.
    QPointer<AppManager> shell(manager);
    LocationService::setPermissionAlertPresenter([shell](std::function<void()> done) {
        // With no manager there is no window to ask over; done still runs, so the request ends.
        if (!shell) {
            done();
            return;
        }
        auto* alert = new QMessageBox(shell->window());
        alert->setObjectName("locationNotAvailableAlert");
        alert->setAttribute(Qt::WA_DeleteOnClose);
        alert->setIcon(QMessageBox::Warning);
        alert->setTextFormat(Qt::PlainText);
        alert->setWindowTitle(localized("SettingsPresence_LocationNotAvailableTitle"));
        alert->setText(localized("SettingsPresence_LocationNotAvailableTitle"));
        alert->setInformativeText(localized("SettingsPresence_LocationNotAvailable"));
        QPushButton* dismiss = alert->addButton(localized("SettingsPresence_Dimiss"), QMessageBox::RejectRole);
        QPushButton* settings = alert->addButton(localized("SettingsPresence_Settings"), QMessageBox::AcceptRole);
        dismiss->setObjectName("locationAlertDismiss");
        settings->setObjectName("locationAlertSettings");
        alert->setDefaultButton(dismiss);
        QObject::connect(alert, &QMessageBox::buttonClicked, alert, [shell, done, settings](QAbstractButton* button) {
            // The desktop has no page where a program is allowed its location: the program's
            // own settings, where sending it is switched, stand in for it.
            if (button == settings && shell && shell->isShowingApp())
                shell->tabBarController()->setSelectedIndex(AppManager::SettingsTab);
            done();
        });
        // Closed by the window manager or Escape: dismissed.
        QObject::connect(alert, &QMessageBox::rejected, alert, [alert, done] {
            // A click on the reject button also emits rejected, but clickedButton() is set by then
            // and done has already run from buttonClicked.
            if (!alert->clickedButton())
                done();
        });
        alert->open();
    });
}
