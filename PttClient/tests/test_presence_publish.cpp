// What the settings tab changes of the user's presence reaches kamailio's presence service: a
// watcher (sipp, subscribing as bob) is handed the status chosen in the status list and the
// positions of a replayed NMEA walk, published while location publishing is switched on.
#include <gtest/gtest.h>

#include <string>

#include <QFile>
#include <QNmeaPositionInfoSource>

#include "app_settings.h"
#include "app_shell.h"
#include "location_service.h"
#include "ptt_service.h"
#include "services_support.h"
#include "settings_item.h"
#include "settings_service.h"
#include "string_table.h"
#include "testbed.h"
#include "velk.h"

using namespace ServicesTest;

namespace {

QGeoPositionInfoSource* walkReplay(QObject* parent)
{
    auto* source = new QNmeaPositionInfoSource(QNmeaPositionInfoSource::SimulationMode, parent);
    auto* file = new QFile(PTT_TEST_FIXTURES "/walk.nmea", source);
    if (file->open(QIODevice::ReadOnly))
        source->setDevice(file);
    return source;
}

class PresencePublish : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        StringTable::main().loadApplicationTexts();
        std::string error;
        ASSERT_TRUE(Testbed::Kamailio::load(&kamailio, &error)) << error;
        ASSERT_TRUE(xcap.start(kamailio.domain, kamailio.accounts, &error)) << error;
        LocationService::setSourceFactory(walkReplay);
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

    /* The presence document kamailio hands bob for alice now: the bodies of the NOTIFYs of
     * one subscription. */
    std::string alicesPresenceAsBobSeesIt()
    {
        Testbed::Sipp::Options options;
        options.scenario = "subscribe.xml";
        options.remote = kamailio.sipAddress();
        options.keys = {{"domain", kamailio.domain}, {"aor_user", "bob"}, {"target", "alice"}};
        options.authUser = "bob";
        options.authPassword = kamailio.account("bob")->password;
        Testbed::Sipp sipp(options);
        std::string error;
        sipp.run(&error);
        return sipp.messages();
    }

    bool aliceSeenWith(const std::string& text)
    {
        lastSeen = alicesPresenceAsBobSeesIt();
        return lastSeen.find(text) != std::string::npos;
    }

    PrivateHome home;
    Testbed::Kamailio kamailio;
    XcapServer xcap;
    RecordingShell shell;
    PttService* service = nullptr;
    std::string lastSeen;
};

SettingsItem* row(const SettingsList& list, size_t section, size_t item)
{
    return list && section < list->size() && item < (*list)[section]->items.size()
               ? (*list)[section]->items[item].get()
               : nullptr;
}

} // namespace

TEST_F(PresencePublish, TheStatusListAndTheLocationSwitchReachAWatcherThroughTheServer)
{
    SettingsService* settings = service->settings();
    settings->setString(VELK_SETTINGS_SIP_PROXY_ADDRESS, QString::fromStdString("sip:" + kamailio.sipAddress()));
    settings->setString(VELK_SETTINGS_POC_DOMAIN, QString::fromStdString(kamailio.domain));
    settings->setString(VELK_SETTINGS_XCAP_ROOT_URI, QString::fromStdString(xcap.root()));
    settings->setInt(VELK_SETTINGS_PRESENCE_LOCATION_THRESHOLD, 0);
    // Status publishing is the provider's to allow (its settings document turns it on).
    settings->setBool(VELK_SETTINGS_PRESENCE_SUPPORT, true);
    settings->saveLogin("alice", QString::fromStdString(kamailio.account("alice")->password));

    // The rows of the settings tab, as a user reaches them: Status > Location > the switch,
    // and Status > the status list > Do not disturb.
    const SettingsList tree = AppSettings::sharedInstance()->appSettings();
    SettingsItem* statusRow = row(tree, 0, 0);
    SettingsItem* locationRow = row(tree, 0, 1);
    ASSERT_TRUE(statusRow && locationRow);
    auto* sendLocation = dynamic_cast<SettingsSwitchedItem*>(row(locationRow->subItems, 0, 0));
    SettingsItem* doNotDisturb = row(statusRow->subItems, 0, 1);
    ASSERT_TRUE(sendLocation && sendLocation->switchSaver && doNotDisturb);
    sendLocation->switchSaver(true);
    ASSERT_TRUE(settings->isSet(VELK_SETTINGS_PRESENCE_LOCATION_ENABLED));

    ASSERT_TRUE(service->connect());
    ASSERT_TRUE(waitUntil([&] { return shell.count("displayAppView") == 1; }, 60000));

    // The walk starts at 48 deg 07.038' N, 11 deg 31.002' E.
    // Looked for inside the position element: sipp's trace has times that hold such digits.
    EXPECT_TRUE(waitUntil([&] { return aliceSeenWith("gml:pos>48.11"); }, 60000))
        << "no position of the walk in alice's presence:\n" << lastSeen;
    const size_t position = lastSeen.find("gml:pos>48.11");
    EXPECT_NE(lastSeen.find("11.51", position), std::string::npos) << lastSeen;

    doNotDisturb->clickAction();
    EXPECT_EQ(settings->intValue(VELK_SETTINGS_PRESENCE_STATUS), 2);
    EXPECT_TRUE(waitUntil([&] { return aliceSeenWith("<op:basic>closed</op:basic>"); }, 60000))
        << "alice's willingness never closed:\n" << lastSeen;
}
