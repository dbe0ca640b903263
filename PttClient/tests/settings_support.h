// What the settings tests share: a real core whose settings store lives in a file of the
// test's own, the settings trees over it, and a window with a navigation stack.
#ifndef PTT_TEST_SETTINGS_SUPPORT_H
#define PTT_TEST_SETTINGS_SUPPORT_H

#include <memory>

#include <QVariant>
#include <QTemporaryDir>
#include <QWidget>

#include "app_settings.h"
#include "navigation_controller.h"
#include "settings_service.h"
#include "velk.h"

namespace SettingsTest {

/* A core over "<temp>/ptt_settings.ini", its SettingsService, and the trees built over it
 * (log-out counted, the about row's screen a plain one). */
class Core {
public:
    Core();
    ~Core();

    bool isValid() const { return core_ && service_; }
    velk* core() const { return core_; }
    SettingsService* settings() const { return service_.get(); }
    AppSettings* appSettings();
    QString settingsPath() const { return dir_.filePath("ptt_settings.ini"); }
    /* The value as the settings file on disk holds it. */
    QVariant fileValue(const char* name) const;
    /* Makes the provider's PoC settings document block these settings (their document names). */
    bool blockInProviderDocument(const QStringList& names);
    int logouts = 0;

private:
    QTemporaryDir dir_;
    velk* core_ = nullptr;
    std::unique_ptr<SettingsService> service_;
    std::unique_ptr<AppSettings> appSettings_;
};

/* A shown window holding a navigation stack over `root`. */
struct Window {
    explicit Window(BaseViewController* root);
    ~Window();
    QWidget window;
    NavigationController* navigation = nullptr;
};

/* Saves a PNG of the widget under the build's screenshots folder. */
void saveScreenshot(QWidget* widget, const QString& name);

} // namespace SettingsTest

#endif
