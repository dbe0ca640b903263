// Logging in through PttService against the test bed's registrar and directory: the start-up
// events reach the shell and the start-up delegate as the login screen needs them.
#include <gtest/gtest.h>

#include <string>

#include "app_shell.h"
#include "location_service.h"
#include "ptt_service.h"
#include "services_support.h"
#include "settings_service.h"
#include "testbed.h"
#include "velk.h"

using namespace ServicesTest;

namespace {

class Login : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        std::string error;
        ASSERT_TRUE(Testbed::Kamailio::load(&kamailio, &error)) << error;
        ASSERT_TRUE(xcap.start(kamailio.domain, kamailio.accounts, &error)) << error;
        LocationService::setSourceFactory([](QObject*) { return nullptr; });
        setAppShell(&shell);
        service = PttService::sharedInstance();
        ASSERT_NE(service->core(), nullptr);
        service->setStartupDelegate(&shell);
    }
    void TearDown() override
    {
        LocationService::disposeSharedInstance();
        PttService::disposeSharedInstance();
        setAppShell(nullptr);
        drainMainQueue();
    }
    void configure(const std::string& user, const std::string& password)
    {
        SettingsService* settings = service->settings();
        settings->setString(VELK_SETTINGS_SIP_PROXY_ADDRESS, QString::fromStdString("sip:" + kamailio.sipAddress()));
        settings->setString(VELK_SETTINGS_POC_DOMAIN, QString::fromStdString(kamailio.domain));
        settings->setString(VELK_SETTINGS_XCAP_ROOT_URI, QString::fromStdString(xcap.root()));
        settings->saveLogin(QString::fromStdString(user), QString::fromStdString(password));
    }
    int sipState() { return service->sipService()->state(); }

    PrivateHome home;
    Testbed::Kamailio kamailio;
    XcapServer xcap;
    RecordingShell shell;
    PttService* service = nullptr;
};

TEST_F(Login, ConnectsAndShowsTheApplication)
{
    configure("alice", kamailio.account("alice")->password);
    ASSERT_TRUE(service->connect());
    ASSERT_TRUE(waitUntil([&] { return shell.count("displayAppView") == 1; }));
    EXPECT_TRUE(service->isConnected());
    EXPECT_TRUE(service->isConnecting());
    EXPECT_EQ(shell.count("handleRegistrationFailure"), 0);
    EXPECT_TRUE(service->isWatchingReachability());
}

TEST_F(Login, WrongPasswordIsReportedAsUnauthorized)
{
    configure("bob", "not-" + kamailio.account("bob")->password);
    ASSERT_TRUE(service->connect());
    ASSERT_TRUE(waitUntil([&] { return shell.count("handleRegistrationFailure") == 1; }));
    EXPECT_EQ(shell.lastValue("handleRegistrationFailure"), VelkSipService::UNAUTHORIZED);
    EXPECT_GE(shell.count("displayStartupView"), 1);
    EXPECT_EQ(shell.count("displayAppView"), 0);
    EXPECT_FALSE(service->isConnected());
}

TEST_F(Login, LogOutUnregistersAndResetsTheStartScreen)
{
    configure("carol", kamailio.account("carol")->password);
    ASSERT_TRUE(service->connect());
    ASSERT_TRUE(waitUntil([&] { return shell.count("displayAppView") == 1; }));
    service->disconnect();
    ASSERT_TRUE(waitUntil([&] { return shell.count("resetStartup") == 1; }));
    // The un-registration is answered before the SIP service calls itself disconnected.
    ASSERT_TRUE(waitUntil([&] { return sipState() == VelkSipService::DISCONNECTED; }));
    EXPECT_GE(shell.count("displayStartupView"), 1);
    EXPECT_FALSE(service->isWatchingReachability());
}

} // namespace
