// Bluetooth routing: PttService with its Bluetooth manager over BlueZ's stand-in (dbusmock's
// bluez5 template on a private system bus) and the test's sound server with a null sink tagged
// as a Bluetooth device. While setting 53 is on and the radio is powered the call audio plays
// on the Bluetooth sink; otherwise on the built-in speaker; switched on with the radio off,
// the prompt is shown and either answer switches the setting off again.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDir>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QTemporaryDir>

#include "app_notifications.h"
#include "audio_service.h"
#include "bluetooth_manager.h"
#include "bluetooth_prompt.h"
#include "desktop_support.h"
#include "location_service.h"
#include "notification_center.h"
#include "ptt_service.h"
#include "pulse_test_server.h"
#include "services_support.h"
#include "settings_service.h"
#include "string_table.h"

using namespace ServicesTest;

namespace {

PulseTestServer*& g_server = g_pulseServer;
const ::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new PulseServerEnvironment);

class BluetoothRouting : public ::testing::Test {
protected:
    // Before the first use of the system bus, which Qt keeps for the process.
    static void SetUpTestSuite() { DesktopTest::SuiteBus::start("DBUS_SYSTEM_BUS_ADDRESS"); }
    static void TearDownTestSuite() { DesktopTest::SuiteBus::stop(); }

    void SetUp() override
    {
        ASSERT_FALSE(DesktopTest::SuiteBus::address().isEmpty()) << DesktopTest::SuiteBus::error();
        ASSERT_NE(nullptr, g_server);
        ASSERT_TRUE(home.isValid());
        ASSERT_TRUE(StringTable::main().loadApplicationTexts());
        std::string error;
        ASSERT_TRUE(bluez.start({"/usr/bin/python3", "-m", "dbusmock", "--template", "bluez5"},
                                logDir.filePath("bluez.log").toStdString(), &error))
            << error;
        ASSERT_TRUE(waitUntil([] { return bus().interface()->isServiceRegistered("org.bluez").value(); }, 30000));
        ASSERT_TRUE(call("/", "org.bluez.Mock", "AddAdapter", {"hci0", "ptt test hci0"}));
        btModule = g_server->addNullSink("bt_headset", "device.bus=bluetooth device.form_factor=headset");
        ASSERT_GE(btModule, 0);
        LocationService::setSourceFactory([](QObject*) { return nullptr; });
        NotificationCenter::defaultCenter().addObserver(AppNotifications::kSettingsReload, this,
                                                        [this](const Notification&) { ++reloads; });
        service = PttService::sharedInstance();
        ASSERT_NE(nullptr, service->settings());
        ASSERT_NE(nullptr, service->bluetooth());
        ASSERT_TRUE(waitUntil([this] { return service->audio()->isAudioUnitReady(); }, 20000));
    }
    void TearDown() override
    {
        AudioService::setBluetoothPromptPresenter(nullptr);
        NotificationCenter::defaultCenter().removeObserver(this);
        LocationService::disposeSharedInstance();
        PttService::disposeSharedInstance();
        drainMainQueue();
        if (btModule >= 0)
            g_server->unloadModule(btModule);
        bluez.kill();
    }

    static QDBusConnection bus() { return QDBusConnection::systemBus(); }
    static bool call(const QString& path, const QString& interface, const QString& method, const QVariantList& args)
    {
        QDBusMessage message = QDBusMessage::createMethodCall("org.bluez", path, interface, method);
        message.setArguments(args);
        return bus().call(message, QDBus::Block, 10000).type() != QDBusMessage::ErrorMessage;
    }
    static bool setPowered(bool powered)
    {
        return call("/org/bluez/hci0", "org.freedesktop.DBus.Properties", "Set",
                    {"org.bluez.Adapter1", "Powered", QVariant::fromValue(QDBusVariant(powered))});
    }
    std::string output() const { return service->audio()->currentOutput(); }

    PrivateHome home;
    QTemporaryDir logDir;
    Testbed::Process bluez;
    int btModule = -1;
    PttService* service = nullptr;
    std::atomic<int> reloads{0};
};

TEST_F(BluetoothRouting, PlaysOnTheBluetoothSinkWhileAllowedAndPowered)
{
    service->settings()->setBool(VELK_SETTINGS_BLUETOOTH_AUDIO, false);
    ASSERT_TRUE(setPowered(true));
    ASSERT_TRUE(waitUntil([this] { return service->bluetooth()->isEnabled(); }));
    // Powered, but not allowed by the setting: the built-in speaker.
    EXPECT_TRUE(waitUntil([this] { return output() == "speaker"; })) << output();
    EXPECT_EQ(0u, service->audio()->audioOptions());

    // The setting on with the radio on: Bluetooth is allowed, and our call audio goes there.
    service->settings()->setBool(VELK_SETTINGS_BLUETOOTH_AUDIO, true);
    EXPECT_EQ(36u, service->audio()->audioOptions());
    EXPECT_TRUE(waitUntil([this] { return output() == "bt_headset"; })) << output();

    // The radio off: the routing is applied again, now to the built-in speaker, and the
    // settings screen is told to reload.
    const int before = reloads.load();
    ASSERT_TRUE(setPowered(false));
    EXPECT_TRUE(waitUntil([this] { return output() == "speaker"; })) << output();
    EXPECT_GT(reloads.load(), before);
}

TEST_F(BluetoothRouting, SwitchedOnWithTheRadioOffAsksAndEitherAnswerSwitchesItOff)
{
    service->settings()->setBool(VELK_SETTINGS_BLUETOOTH_AUDIO, false);
    ASSERT_TRUE(setPowered(false));
    ASSERT_TRUE(waitUntil([this] { return !service->bluetooth()->isEnabled(); }));
    for (bool openSettings : {false, true}) {
        SCOPED_TRACE(openSettings ? "set" : "cancel");
        std::atomic<int> prompts{0};
        AudioService::setBluetoothPromptPresenter([&, openSettings](std::function<void(bool)> done) {
            ++prompts;
            done(openSettings);
        });
        const int before = reloads.load();
        service->settings()->setBool(VELK_SETTINGS_BLUETOOTH_AUDIO, true);
        ASSERT_TRUE(waitUntil([&] { return prompts.load() == 1; }));
        EXPECT_TRUE(waitUntil([this] { return !service->settings()->isSet(VELK_SETTINGS_BLUETOOTH_AUDIO); }));
        EXPECT_GT(reloads.load(), before);
        EXPECT_EQ("speaker", output());
    }
}

TEST_F(BluetoothRouting, TheAlertIsAnsweredLikeAUser)
{
    service->settings()->setBool(VELK_SETTINGS_BLUETOOTH_AUDIO, false);
    ASSERT_TRUE(setPowered(false));
    ASSERT_TRUE(waitUntil([this] { return !service->bluetooth()->isEnabled(); }));
    QWidget window;
    window.resize(400, 300);
    window.show();
    installBluetoothPrompt(&window);
    service->settings()->setBool(VELK_SETTINGS_BLUETOOTH_AUDIO, true);
    QMessageBox* alert = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        alert = window.findChild<QMessageBox*>("enableBluetoothAlert");
        return alert && alert->isVisible();
    }));
    EXPECT_EQ(localized("SettingsDevices_EnableBluetoothPrompt"), alert->text());
    QDir().mkpath(PTT_SCREENSHOT_DIR);
    alert->grab().save(QString(PTT_SCREENSHOT_DIR) + "/enable-bluetooth-alert.png");
    QPushButton* cancel = nullptr;
    for (QAbstractButton* button : alert->buttons())
        if (button->text() == localized("SettingsDevices_Cancel"))
            cancel = qobject_cast<QPushButton*>(button);
    ASSERT_NE(nullptr, cancel);
    QTest::mouseClick(cancel, Qt::LeftButton);
    EXPECT_TRUE(waitUntil([this] { return !service->settings()->isSet(VELK_SETTINGS_BLUETOOTH_AUDIO); }));
}

} // namespace
