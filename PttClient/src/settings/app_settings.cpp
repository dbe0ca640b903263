/*
 * Builds the rows of the settings tab and of the login screen, and ties each to its source by
 * small closures. The row factories make loader and saver closures that hold the AppSettings
 * pointer and an engine key; a screen runs them later, and they fetch the SettingsService at that
 * moment, so a stopped or restarted engine needs no new tree. Everything outside the store, such
 * as logging out or mailing a report, goes through the Environment given to the constructor.
 * Because the closures keep that pointer, the AppSettings object must outlive its rows, including
 * those in lists a caller still shares.
 */
#include "app_settings.h"

#include <QApplication>
#include <QImage>

#include "about_view_controller.h"
#include "app_log.h"
#include "app_shell.h"
#include "problem_report.h"
#include "ptt_service.h"
#include "settings_service.h"
#include "string_table.h"

namespace {

// Reads from the program's built-in Qt resources. A name that is not there gives a null image
// rather than an error, which SettingsIconCell shows as an empty icon.
QImage image(const QString& name)
{
    return QImage(":/images/" + name);
}

// The title is translated here, once, when the row is made; a later change of language would not
// reach a row that already exists. Rows that stand for no number leave the value at 0.
std::unique_ptr<SettingsIconItem> iconItem(const QString& titleKey, const QString& imageName, int value = 0)
{
    return std::make_unique<SettingsIconItem>(localized(titleKey), image(imageName), value);
}

// Wraps one section as a whole list, the form that subItems takes. The header is move-only, so it
// has to be pushed in rather than given in an initializer list, and the list owns it from then on.
SettingsList listOf(std::unique_ptr<SettingsHeader> header)
{
    auto list = std::make_shared<SettingsSections>();
    list->push_back(std::move(header));
    return list;
}

} // namespace

AppSettings::Environment AppSettings::applicationEnvironment()
{
    Environment environment;
    // Asked at each call: the service may be shut down and started again (tests do).
    environment.settings = [] {
        PttService* service = PttService::existingInstance();
        return service ? service->settings() : nullptr;
    };
    // The two steps do not depend on each other: without a shell the engine is still disconnected,
    // and without an engine only the notice appears.
    environment.logout = [] {
        if (AppShell* shell = appShell())
            shell->showHUD(localized("PTTService_Disconnecting"));
        if (PttService* service = PttService::existingInstance())
            service->disconnect();
    };
    environment.makeAboutScreen = [] { return new AboutViewController; };
    environment.reportProblem = [] { reportProblemOfTheProgram(); };
    return environment;
}

// Works without a running engine too: the documents folder and the user are then empty strings and
// the report is composed with those. The alert parent may be null when no window of the program is
// active.
void AppSettings::reportProblemOfTheProgram()
{
    PttService* service = PttService::existingInstance();
    ProblemReport::Options options = ProblemReport::applicationOptions();
    options.documentsFolder = service ? service->basePath() : QString();
    options.alertParent = QApplication::activeWindow();
    // Lives until the mail is handed over or an alert has said why not.
    auto* report = new ProblemReport(options, qApp);
    // Connected before composing, so that a finish signalled within the call below is not missed.
    // deleteLater waits for the event loop, so the report is not destroyed while its own method is
    // still running.
    QObject::connect(report, &ProblemReport::finished, report, &QObject::deleteLater);
    const QString user = service ? QString::fromUtf8(service->myself().uri()) : QString();
    report->composeEmailWithDebugAttachmentFor(user);
}

AppSettings* AppSettings::sharedInstance()
{
    // Never freed: it holds screens, which must not outlive the application object.
    static AppSettings* instance = new AppSettings(applicationEnvironment());
    return instance;
}

// The environment has to be in place before the tree is built, as aboutSettings() calls
// makeAboutScreen during the build. That screen is a widget, so with the application's environment
// a QApplication must exist before the first sharedInstance() call.
AppSettings::AppSettings(Environment environment) : environment_(std::move(environment))
{
    appSettings_ = settings();
}

AppSettings::~AppSettings() = default;

SettingsService* AppSettings::settingsService() const
{
    return environment_.settings ? environment_.settings() : nullptr;
}

void AppSettings::syncSettings() const
{
    if (SettingsService* service = settingsService())
        service->sync();
}

// Only this object's hold on the previous tree is dropped here. A screen that still shares the old
// list keeps it alive, and its rows go on working, since they read through this object and not
// through the list.
SettingsList AppSettings::startupSettings()
{
    auto list = std::make_shared<SettingsSections>();
    auto user = std::make_unique<SettingsHeader>(localized("SettingsHeader_UserSettings"));
    user->add(editableItem("Account_Nickname", VELK_SETTINGS_POC_USER_NICKNAME));
    user->add(editableItem("Account_Domain", VELK_SETTINGS_POC_DOMAIN));
    auto server = std::make_unique<SettingsHeader>(localized("SettingsHeader_PTTServer"));
    server->add(editableItem("Account_ProxyUri", VELK_SETTINGS_SIP_PROXY_ADDRESS));
    server->add(editableItem("Account_XDMSURL", VELK_SETTINGS_XCAP_ROOT_URI));
    list->push_back(std::move(user));
    list->push_back(std::move(server));
    startupSettings_ = list;
    return list;
}

std::unique_ptr<SettingsEditableItem> AppSettings::editableItem(const QString& titleKey, int key) const
{
    // The title is passed twice, so an emptied field shows the same text as its placeholder that
    // the row shows as its name.
    const QString title = localized(titleKey);
    auto item = std::make_unique<SettingsEditableItem>(title, title);
    addEditableItemVelkSerializer(item.get(), key);
    return item;
}

// Replaces the item's loader and saver; a null item is ignored. The key is captured by value, so
// each row keeps its own. Without an engine the field loads as empty and typed text is dropped
// without a message.
void AppSettings::addEditableItemVelkSerializer(SettingsEditableItem* item, int key) const
{
    if (!item)
        return;
    item->inputLoader = [this, key] {
        SettingsService* service = settingsService();
        return service ? service->string(key) : QString();
    };
    item->inputSaver = [this, key](const QString& text) {
        if (SettingsService* service = settingsService())
            service->setString(key, text);
    };
}

// Without an engine the switch reads as off and is also disabled, so the user cannot flip a switch
// whose saver would have nowhere to write. On and enabled are separate questions to the service: a
// setting can be on and still locked.
std::unique_ptr<SettingsSwitchedItem> AppSettings::switchedItem(const QString& title, int key) const
{
    auto item = std::make_unique<SettingsSwitchedItem>(title);
    item->switchLoader = [this, key] {
        SettingsService* service = settingsService();
        return service && service->isSet(key);
    };
    item->switchSaver = [this, title, key](bool on) {
        appLog(QString("Feature '%1' key: %2 state: %3").arg(title).arg(key).arg(on ? "ON" : "OFF"));
        if (SettingsService* service = settingsService())
            service->setBool(key, on);
    };
    item->switchEnabledState = [this, key] {
        SettingsService* service = settingsService();
        return service && service->isEnabled(key);
    };
    return item;
}

// Current value, choices and enabled state are separate closures, since SettingsPickerCell asks
// for them anew on each load and rebuilds its option sheet from the answers. The saver stores the
// option exactly as the service listed it, not its translation, so the stored text can be matched
// against the options again.
std::unique_ptr<SettingsPickerItem> AppSettings::pickerItem(const QString& title, const QString& description,
                                                            int key) const
{
    auto item = std::make_unique<SettingsPickerItem>(title);
    item->alertMessage = description;
    item->pickerCurrentLoader = [this, key] {
        SettingsService* service = settingsService();
        return service ? service->string(key) : QString();
    };
    item->pickerOptionsLoader = [this, key] {
        SettingsService* service = settingsService();
        return service ? service->options(key) : QStringList();
    };
    item->pickerEnabledLoader = [this, key] {
        SettingsService* service = settingsService();
        return service && service->isEnabled(key);
    };
    item->pickerSaver = [this, title, key](const QString& option) {
        appLog(QString("Setting '%1' changed to '%2'").arg(title, option));
        if (SettingsService* service = settingsService())
            service->setString(key, option);
    };
    return item;
}

// Turns the stored number into what the row shows: 1 is invisible and 2 is do not disturb. The
// default covers 3, which the online option stores, and also the 0 that statusSettingsItem()
// passes when there is no engine.
QVariantMap AppSettings::settingsStatusOptionFromPresenceState(int status)
{
    switch (status) {
    case 1:
        return {{"icon", image("settings-status-invisible")}, {"text", localized("PTTService_Invisible")}};
    case 2:
        return {{"icon", image("settings-status-dnd")}, {"text", localized("PTTService_DnD")}};
    default:
        return {{"icon", image("settings-status-online")}, {"text", localized("PTTService_Online")}};
    }
}

// The order of the calls is the order of the sections on the screen.
SettingsList AppSettings::settings()
{
    auto list = std::make_shared<SettingsSections>();
    list->push_back(statusSettings());
    list->push_back(generalSettings());
    list->push_back(audioSettings());
    list->push_back(aboutSettings());
    return list;
}

std::unique_ptr<SettingsHeader> AppSettings::statusSettings()
{
    auto header = std::make_unique<SettingsHeader>(localized("Menu_Status"));
    header->add(statusSettingsItem());
    header->add(locationSettingsItem());
    // The header takes ownership, and add() hands back a plain pointer through which the row can
    // still be set up. That pointer is valid only as long as the header keeps the row.
    SettingsIconItem* logout = header->add(iconItem("SettingsOther_Logout", "settings-logout"));
    logout->clickable = true;
    logout->contentSaver = [this](const QImage&, const QString&, int) {
        if (environment_.logout)
            environment_.logout();
    };
    return header;
}

// One row that shows the present status and opens a list to choose another. Its own title and icon
// are only starting values: contentLoader replaces them at each load, so after a choice the row
// follows once it is loaded again.
std::unique_ptr<SettingsIconItem> AppSettings::statusSettingsItem()
{
    auto item = iconItem("PTTService_Online", "settings-status-online", 3);
    item->contentLoader = [this] {
        SettingsService* service = settingsService();
        return settingsStatusOptionFromPresenceState(service ? service->intValue(VELK_SETTINGS_PRESENCE_STATUS) : 0);
    };
    auto options = std::make_unique<SettingsHeader>(localized("SettingsPresence_Status"));
    // These numbers are what gets stored, so they must agree with
    // settingsStatusOptionFromPresenceState(). Choosing do not disturb writes 2, and the next load
    // of the status row finds case 2 and shows that icon and text. A new status needs an entry in
    // both places.
    const struct {
        const char* title;
        const char* image;
        int value;
    } kOptions[] = {{"PTTService_Online", "settings-status-online", 3},
                    {"PTTService_DnD", "settings-status-dnd", 2},
                    {"Presence_Invisible", "settings-status-invisible", 1}};
    for (const auto& option : kOptions) {
        SettingsIconItem* row = options->add(iconItem(option.title, option.image, option.value));
        row->clickable = true;
        // The value arrives as an argument, so this closure captures nothing from the loop, whose
        // table is gone once the function returns.
        row->contentSaver = [this](const QImage&, const QString&, int value) {
            if (SettingsService* service = settingsService())
                service->setInt(VELK_SETTINGS_PRESENCE_STATUS, value);
        };
    }
    item->subItems = listOf(std::move(options));
    return item;
}

// The row holds no setting itself; the switch and the profile picker sit one level down in its
// subItems and are bound to separate keys.
std::unique_ptr<SettingsIconItem> AppSettings::locationSettingsItem()
{
    auto item = iconItem("Settings_Location", "settings-location");
    auto section = std::make_unique<SettingsHeader>(localized("Settings_Location"));
    section->add(switchedItem(localized("SettingsPresence_SendLocation"), VELK_SETTINGS_PRESENCE_LOCATION_ENABLED));
    section->add(pickerItem(localized("SettingsProfile_Location_Name"), localized("SettingsProfile_Location_Alert"),
                            VELK_SETTINGS_LOCATION_PROFILE));
    item->subItems = listOf(std::move(section));
    return item;
}

std::unique_ptr<SettingsHeader> AppSettings::generalSettings()
{
    auto header = std::make_unique<SettingsHeader>(localized("SettingsPoc_General"));
    header->add(switchedItem(localized("SettingsPoc_PreemptFeature"), VELK_SETTINGS_PREEMPT_FEATURE));
    header->add(switchedItem(localized("SettingsPoc_AutoConnect"), VELK_SETTINGS_AUTOCONNECT));
    header->add(switchedItem(localized("SettingsDevices_UseWired"), VELK_SETTINGS_USE_WIRED));
    return header;
}

std::unique_ptr<SettingsHeader> AppSettings::audioSettings()
{
    auto header = std::make_unique<SettingsHeader>(localized("MessagesViewerTabs_Audio"));
    // The volume row gets no key and no closures: its cell works on the engine's audio object
    // directly, not through the settings store.
    header->add(std::make_unique<SettingsVolumeItem>(localized("Menu_Volume")));
    SettingsIconItem* alerts = header->add(iconItem("SettingsPoc_AudioAlerts", "settings-speaker"));
    alerts->subItems = listOf(audioAlertsSettings());
    header->add(switchedItem(localized("SettingsDevices_BluetoothAudio"), VELK_SETTINGS_BLUETOOTH_AUDIO));
    return header;
}

// A section of its own rather than more rows in the audio section, because audioSettings() hangs
// it below the alerts row as a second level.
std::unique_ptr<SettingsHeader> AppSettings::audioAlertsSettings()
{
    auto header = std::make_unique<SettingsHeader>(localized("SettingsPoc_AudioAlerts"));
    header->add(switchedItem(localized("SettingsPoc_FloorGranted"), VELK_SETTINGS_FLOOR_GRANTED_SOUND));
    header->add(switchedItem(localized("SettingsPoc_FloorRelease"), VELK_SETTINGS_FLOOR_RELEASE_SOUND));
    header->add(switchedItem(localized("SettingsPoc_FloorTaken"), VELK_SETTINGS_FLOOR_TAKEN_SOUND));
    header->add(switchedItem(localized("SettingsPoc_FloorRevoke"), VELK_SETTINGS_FLOOR_REVOKE_SOUND));
    return header;
}

std::unique_ptr<SettingsHeader> AppSettings::aboutSettings()
{
    auto header = std::make_unique<SettingsHeader>(localized("Menu_About"));
    SettingsIconItem* version = header->add(iconItem("SettingsOther_Version", "settings-about"));
    // The screen is made here, during the build, and the row keeps that one for each opening. With
    // no factory in the environment the row still appears, with its title and icon but no screen.
    if (environment_.makeAboutScreen)
        version->setViewController(environment_.makeAboutScreen());
    header->add(bugReportItem());
    return header;
}

std::unique_ptr<SettingsIconItem> AppSettings::bugReportItem()
{
    auto item = iconItem("SettingsOther_ReportProblem", "settings-report-bug");
    item->clickable = true;
    // The environment is looked at when the row is used, not when it is built, so an environment
    // without a report function leaves a row that does nothing.
    item->contentSaver = [this](const QImage&, const QString&, int) {
        if (environment_.reportProblem)
            environment_.reportProblem();
    };
    return item;
}
