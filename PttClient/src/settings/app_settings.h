#ifndef PTT_APP_SETTINGS_H
#define PTT_APP_SETTINGS_H

#include <functional>

#include <QVariantMap>

#include "settings_item.h"

class SettingsService;

/* The two trees of settings rows: the settings tab's (appSettings, built once) and the login
 * screen's account and server settings (startupSettings, built anew at each call). Every row
 * reads and writes its engine setting through the SettingsService at the moment the screen
 * asks, so the trees hold no values. Main thread only. */
class AppSettings {
public:
    /* What the rows call outside the settings store. */
    struct Environment {
        /* The settings of the running engine, or null (every loader then gives the neutral
         * value and every saver does nothing). Asked at each call, never kept. */
        std::function<SettingsService*()> settings;
        /* The log-out row. */
        std::function<void()> logout;
        /* The version row's screen, made once with the tree. */
        std::function<BaseViewController*()> makeAboutScreen;
        /* The problem-report row: the report mailed through the desktop's mail program. */
        std::function<void()> reportProblem;
    };

    /* Over the running PttService and the application shell; made at the first call and kept
     * until the process ends. */
    static AppSettings* sharedInstance();
    static Environment applicationEnvironment();
    /* The report of the running program: its logs, its documents folder, its user. */
    static void reportProblemOfTheProgram();

    explicit AppSettings(Environment environment);
    ~AppSettings();
    AppSettings(const AppSettings&) = delete;
    AppSettings& operator=(const AppSettings&) = delete;

    SettingsList appSettings() const { return appSettings_; }
    /* A new tree, kept (and the previous one released) until the next call. */
    SettingsList startupSettings();

    SettingsService* settingsService() const;
    /* Writes the settings store to its file; nothing without one. */
    void syncSettings() const;

    /* The row factories: bound to the given setting through settingsService(). */
    std::unique_ptr<SettingsSwitchedItem> switchedItem(const QString& title, int key) const;
    std::unique_ptr<SettingsPickerItem> pickerItem(const QString& title, const QString& description, int key) const;
    void addEditableItemVelkSerializer(SettingsEditableItem* item, int key) const;

    /* "icon" (image) and "text" (localized) that the presence row shows for a status. */
    static QVariantMap settingsStatusOptionFromPresenceState(int status);

private:
    SettingsList settings();
    std::unique_ptr<SettingsHeader> statusSettings();
    std::unique_ptr<SettingsHeader> generalSettings();
    std::unique_ptr<SettingsHeader> audioSettings();
    std::unique_ptr<SettingsHeader> aboutSettings();
    std::unique_ptr<SettingsHeader> audioAlertsSettings();
    std::unique_ptr<SettingsIconItem> statusSettingsItem();
    std::unique_ptr<SettingsIconItem> locationSettingsItem();
    std::unique_ptr<SettingsIconItem> bugReportItem();
    std::unique_ptr<SettingsEditableItem> editableItem(const QString& titleKey, int key) const;

    Environment environment_;
    SettingsList appSettings_;
    SettingsList startupSettings_;
};

#endif
