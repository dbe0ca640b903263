/*
 * Gives the audio service a presenter that opens a message box and answers its callback with true
 * for the set button and false for cancel.
 */
#include "bluetooth_prompt.h"

#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include "audio_service.h"
#include "string_table.h"

void installBluetoothPrompt(QWidget* window)
{
    // The presenter is kept beyond this call, so it holds the window weakly; once the window is
    // gone, the alert opens without a parent.
    QPointer<QWidget> parent(window);
    AudioService::setBluetoothPromptPresenter([parent](std::function<void(bool)> done) {
        auto* alert = new QMessageBox(parent.data());
        alert->setObjectName("enableBluetoothAlert");
        alert->setAttribute(Qt::WA_DeleteOnClose);
        alert->setTextFormat(Qt::PlainText);
        alert->setText(localized("SettingsDevices_EnableBluetoothPrompt"));
        QPushButton* cancel = alert->addButton(localized("SettingsDevices_Cancel"), QMessageBox::RejectRole);
        QPushButton* set = alert->addButton(localized("SettingsDevices_SetButton"), QMessageBox::AcceptRole);
        alert->setDefaultButton(set);
        QObject::connect(alert, &QMessageBox::buttonClicked, alert, [done, cancel, set](QAbstractButton* button) {
            if (button == set || button == cancel)
                done(button == set);
        });
        // open() returns at once; the answer comes later through buttonClicked.
        alert->open();
    });
}
