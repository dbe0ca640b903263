// The Bluetooth radio against a BlueZ stand-in (python3-dbusmock's bluez5 template) on a private
// system bus: adapters that come and go, Powered changes, BlueZ arriving and leaving.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include "bluetooth_radio.h"
#include "desktop_support.h"

using ServicesTest::waitUntil;

namespace {

/* The radio and what it reported: how many state changes, and whether all came on the main thread. */
struct WatchedRadio {
    WatchedRadio()
    {
        QObject::connect(&radio, &BluetoothRadio::stateChanged, [this] {
            ++reports;
            if (QThread::currentThread() != QCoreApplication::instance()->thread())
                offMainThread = true;
        });
    }
    /* Waits for the report with that number, then tells whether it said `powered`. */
    ::testing::AssertionResult reportsState(int number, bool powered)
    {
        if (!waitUntil([&] { return reports >= number; }, 20000))
            return ::testing::AssertionFailure() << "report " << number << " never came (" << reports << " so far)";
        if (reports != number)
            return ::testing::AssertionFailure() << reports << " reports where " << number << " were due";
        if (radio.isPowered() != powered)
            return ::testing::AssertionFailure() << "powered is " << radio.isPowered() << " at report " << number;
        return ::testing::AssertionSuccess();
    }

    BluetoothRadio radio;
    int reports = 0;
    bool offMainThread = false;
};

class BluetoothRadioTest : public ::testing::Test {
protected:
    // Before the first use of the system bus, which Qt keeps for the process.
    static void SetUpTestSuite() { DesktopTest::SuiteBus::start("DBUS_SYSTEM_BUS_ADDRESS"); }
    static void TearDownTestSuite() { DesktopTest::SuiteBus::stop(); }
    void SetUp() override { ASSERT_FALSE(DesktopTest::SuiteBus::address().isEmpty()) << DesktopTest::SuiteBus::error(); }

    void startBluez()
    {
        std::string error;
        ASSERT_TRUE(bluez_.start({"/usr/bin/python3", "-m", "dbusmock", "--template", "bluez5"},
                                 log_.filePath("bluez.log").toStdString(), &error))
            << error;
        ASSERT_TRUE(waitUntil([] { return bus().interface()->isServiceRegistered("org.bluez").value(); }, 30000))
            << Testbed::readFile(log_.filePath("bluez.log").toStdString());
    }

    void stopBluez() { bluez_.kill(); }

    static QDBusConnection bus() { return QDBusConnection::systemBus(); }

    static ::testing::AssertionResult call(const QString& path, const QString& interface, const QString& method,
                                           const QVariantList& arguments)
    {
        QDBusMessage message = QDBusMessage::createMethodCall("org.bluez", path, interface, method);
        message.setArguments(arguments);
        const QDBusMessage reply = bus().call(message, QDBus::Block, 10000);
        if (reply.type() == QDBusMessage::ErrorMessage)
            return ::testing::AssertionFailure() << method.toStdString() << ": " << reply.errorMessage().toStdString();
        return ::testing::AssertionSuccess();
    }

    static ::testing::AssertionResult addAdapter(const QString& name)
    {
        return call("/", "org.bluez.Mock", "AddAdapter", {name, "ptt test " + name});
    }

    static ::testing::AssertionResult removeAdapter(const QString& name)
    {
        return call("/", "org.bluez.Mock", "RemoveAdapter", {name});
    }

    static ::testing::AssertionResult setPowered(const QString& name, bool powered)
    {
        return call("/org/bluez/" + name, "org.freedesktop.DBus.Properties", "Set",
                    {"org.bluez.Adapter1", "Powered", QVariant::fromValue(QDBusVariant(powered))});
    }

    QTemporaryDir log_;
    Testbed::Process bluez_;
};

TEST_F(BluetoothRadioTest, WithoutBluezTheRadioIsOffAndSaysSoOnce)
{
    WatchedRadio watched;
    EXPECT_FALSE(watched.radio.isPowered());
    EXPECT_TRUE(watched.reportsState(1, false));
    EXPECT_FALSE(watched.offMainThread);
}

TEST_F(BluetoothRadioTest, FollowsAdaptersAndTheirPower)
{
    startBluez();
    WatchedRadio watched;
    ASSERT_TRUE(watched.reportsState(1, false)) << "BlueZ without adapters";

    ASSERT_TRUE(addAdapter("hci0"));
    ASSERT_TRUE(watched.reportsState(2, true)) << "an adapter added powered";

    // Other properties of the adapter change nothing.
    ASSERT_TRUE(call("/org/bluez/hci0", "org.freedesktop.DBus.Properties", "Set",
                     {"org.bluez.Adapter1", "Alias", QVariant::fromValue(QDBusVariant("renamed"))}));
    ASSERT_TRUE(setPowered("hci0", false));
    ASSERT_TRUE(watched.reportsState(3, false)) << "Powered false";

    ASSERT_TRUE(setPowered("hci0", true));
    ASSERT_TRUE(watched.reportsState(4, true)) << "Powered true again";

    // Powered while any adapter is: a second one and the first one switched off.
    ASSERT_TRUE(addAdapter("hci1"));
    ASSERT_TRUE(setPowered("hci0", false));
    ASSERT_TRUE(setPowered("hci0", true));
    ASSERT_TRUE(setPowered("hci1", false));
    ASSERT_TRUE(setPowered("hci1", true));
    ASSERT_TRUE(removeAdapter("hci0"));
    ASSERT_TRUE(setPowered("hci1", false));
    ASSERT_TRUE(watched.reportsState(5, false)) << "the last powered adapter switched off";

    ASSERT_TRUE(setPowered("hci1", true));
    ASSERT_TRUE(watched.reportsState(6, true));
    ASSERT_TRUE(removeAdapter("hci1"));
    ASSERT_TRUE(watched.reportsState(7, false)) << "the powered adapter removed";
    EXPECT_FALSE(watched.offMainThread);
}

TEST_F(BluetoothRadioTest, APoweredAdapterThatWasThereFirstIsTheFirstState)
{
    startBluez();
    ASSERT_TRUE(addAdapter("hci0"));
    WatchedRadio watched;
    EXPECT_TRUE(watched.reportsState(1, true));
}

TEST_F(BluetoothRadioTest, BluezStartedAfterTheRadioIsFollowedAndSoIsItsLeaving)
{
    WatchedRadio watched;
    ASSERT_TRUE(watched.reportsState(1, false));

    startBluez();
    ASSERT_TRUE(addAdapter("hci0"));
    ASSERT_TRUE(watched.reportsState(2, true));
    ASSERT_TRUE(setPowered("hci0", false));
    ASSERT_TRUE(setPowered("hci0", true));
    ASSERT_TRUE(watched.reportsState(4, true)) << "Powered from BlueZ that came later";

    // BlueZ gone (a crash sends no InterfacesRemoved): its adapters go with it.
    stopBluez();
    ASSERT_TRUE(watched.reportsState(5, false));

    startBluez();
    ASSERT_TRUE(addAdapter("hci0"));
    ASSERT_TRUE(watched.reportsState(6, true)) << "BlueZ back";
    // Its signals are heard too, from the name's new owner.
    ASSERT_TRUE(setPowered("hci0", false));
    ASSERT_TRUE(watched.reportsState(7, false));
}

/* Without any system bus the radio is off at once; a fresh process, since Qt keeps its first
 * connection to the bus. */
TEST(BluetoothRadioWithoutBus, IsOffWithoutHanging)
{
    QTemporaryDir nowhere;
    if (!DesktopTest::inFreshProcess({"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + nowhere.filePath("none")}))
        return;
    WatchedRadio watched;
    EXPECT_TRUE(watched.reportsState(1, false));
}

} // namespace
