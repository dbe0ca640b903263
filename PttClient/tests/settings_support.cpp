#include "settings_support.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include "base_view_controller.h"

namespace SettingsTest {

namespace {

int noAudio(int, int, int16_t*)
{
    return 0;
}

void noEvent(int, intptr_t, intptr_t, void*) {}

} // namespace

Core::Core()
{
    if (!dir_.isValid())
        return;
    velk_init(noEvent, noAudio);
    velk_set_settings_path(settingsPath().toUtf8().constData());
    core_ = velk_new();
    service_ = SettingsService::initWithVelk(core_);
    if (service_)
        service_->setString(VELK_SETTINGS_XCAP_DATA_DIR, dir_.filePath("xdm"));
}

Core::~Core()
{
    appSettings_.reset();
    service_.reset();
    if (core_)
        velk_free(core_);
    velk_deinit();
}

AppSettings* Core::appSettings()
{
    if (!appSettings_) {
        AppSettings::Environment environment;
        environment.settings = [this] { return service_.get(); };
        environment.logout = [this] { ++logouts; };
        environment.makeAboutScreen = [] {
            auto* screen = new BaseViewController;
            screen->setObjectName("aboutScreen");
            return screen;
        };
        appSettings_.reset(new AppSettings(environment));
    }
    return appSettings_.get();
}

QVariant Core::fileValue(const char* name) const
{
    // Read as bytes: a QSettings of this process would share the store's unwritten values.
    QFile file(settingsPath());
    if (!file.open(QIODevice::ReadOnly))
        return QVariant();
    const QByteArray prefix = QByteArray(name) + "=";
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return QString::fromUtf8(line.mid(prefix.size()).trimmed());
    }
    return QVariant();
}

bool Core::blockInProviderDocument(const QStringList& names)
{
    QString entries;
    for (const QString& name : names)
        entries += QString("<entry name='%1'><blocked>true</blocked></entry>").arg(name);
    const QString document = "<?xml version='1.0'?><resource-lists xmlns='urn:ietf:params:xml:ns:resource-lists'>"
                             "<list name='pocsettings'>" +
        entries + "</list></resource-lists>";
    // Where the directory client keeps its cached copy of the document.
    const QString folder = dir_.filePath("xdm/resource-lists");
    QFile file(folder + "/pttsettings");
    return QDir().mkpath(folder) && file.open(QIODevice::WriteOnly) && file.write(document.toUtf8()) > 0;
}

Window::Window(BaseViewController* root)
{
    navigation = new NavigationController(root, &window);
    window.resize(360, 640);
    navigation->resize(360, 640);
    window.show();
    navigation->beginAppearance(true, false);
    navigation->endAppearance(true, false);
}

Window::~Window() = default;

void saveScreenshot(QWidget* widget, const QString& name)
{
    QDir().mkpath(PTT_SCREENSHOT_DIR);
    widget->grab().save(QString(PTT_SCREENSHOT_DIR) + "/" + name + ".png");
}

} // namespace SettingsTest
