// PttService and its event bridge on a real core, without a server: start-up and the stored
// identifier, shut-down with commands still queued, the engine's callback codes, and what
// each engine event becomes for the shell, the start-up delegate and the notifications.
#include <gtest/gtest.h>

#include <atomic>

#include <QFileInfo>

#include <sys/stat.h>

#include "app_notifications.h"
#include "app_shell.h"
#include "call_fixture.h"
#include "device_identifier.h"
#include "location_service.h"
#include "message_service.h"
#include "notification_center.h"
#include "ptt_service.h"
#include "ptt_service_events.h"
#include "qstring_print.h"
#include "reachability_monitor.h"
#include "services_support.h"
#include "settings_service.h"
#include "string_table.h"
#include "velk.h"

using namespace ServicesTest;

namespace {

// Returns the permission bits of a file or folder, or -1 when stat() fails, so a missing path can
// never equal an expected mode. The mask 0777 drops the file type bits: a folder whose st_mode is
// 040700 yields 0700.
int modeOf(const QString& path)
{
    struct stat info {};
    return stat(path.toUtf8().constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
}

// Gives each test a private home, a real core and a recording shell that serves as both the
// application shell and the start-up delegate. Events go in through deliver() or PttService's
// static engine functions, and results are read from the shell, the log and the notification
// center. The test's own thread also serves the main queue, so an effect seen right after a call
// was immediate, while one that needs waitUntil() was queued.
class Service : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(StringTable::main().loadApplicationTexts()); }
    // The location source factory and the shell are installed before start(), so that whatever the
    // service does while starting already meets them. The factory yields no source, which keeps
    // real positioning out of the tests.
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        LocationService::setSourceFactory([](QObject*) { return nullptr; });
        setAppShell(&shell);
        start();
    }
    // The services go first, while the shell they may still call is installed. The queue is
    // drained last: blocks they left behind run now and not inside the next test.
    void TearDown() override
    {
        LocationService::disposeSharedInstance();
        PttService::disposeSharedInstance();
        setAppShell(nullptr);
        drainMainQueue();
    }
    // Creates the service when none exists. The delegate is set on the instance, so each new
    // service needs it set again; that is why restart() comes through here too.
    void start()
    {
        service = PttService::sharedInstance();
        ASSERT_NE(service->core(), nullptr);
        service->setStartupDelegate(&shell);
    }
    // The home folder stays the same, so the new service starts from the settings and identifier
    // that the old one stored. The old service pointer is replaced; references taken from
    // settings() before the call must not be used afterwards.
    void restart()
    {
        PttService::disposeSharedInstance();
        start();
    }
    SettingsService& settings() { return *service->settings(); }
    /* An event as the engine delivers it. */
    void deliver(const VelkEvent& event) { handler.handle(event); }
    int sipState() { return service->sipService()->state(); }

    PrivateHome home;
    LogLines log;
    RecordingShell shell;
    PttService* service = nullptr;
    // This handler belongs to the test, apart from the one installed for the engine. deliver()
    // calls it directly, so the test's thread plays the engine's thread.
    PttServiceEventHandler handler;
};

/* ---- start-up and shut-down ---- */

TEST_F(Service, AFirstStartStoresTheDeviceIdentifierAndLaterStartsKeepIt)
{
    // SetUp has already made the first start, so the identifier must be in the settings by now.
    const QString stored = settings().string(VELK_SETTINGS_SIP_INSTANCE_ID);
    EXPECT_EQ(stored, PttService::formattedUuid(DeviceIdentifier::identifier()));
    EXPECT_NE(stored, "{00000000-0000-0000-0000-000000000000}");
    EXPECT_TRUE(log.contains("[PttService] Settings: No stored settings"));
    // Both modes are exact: the identifier file can be read and written by its owner alone, and
    // the data folder can be entered by its owner alone.
    EXPECT_EQ(modeOf(DeviceIdentifier::filePath()), 0600);
    EXPECT_EQ(modeOf(service->basePath()), 0700);
    EXPECT_TRUE(QFileInfo::exists(service->basePath() + "/ptt_settings.ini"));

    // The log keeps growing over the whole test, but the "Reused" line can come only from a start
    // that found settings.
    restart();
    EXPECT_TRUE(log.contains("[PttService] Settings: Reused stored settings"));
    EXPECT_EQ(settings().string(VELK_SETTINGS_SIP_INSTANCE_ID), stored);
}

// Two restarts are needed. The first finds both folders set, clears them and logs each once; the
// second finds them empty and must do nothing.
TEST_F(Service, ALaterStartClearsOldDataFoldersOnlyWhenSet)
{
    settings().setString(VELK_SETTINGS_XCAP_DATA_DIR, home.path() + "/old-xcap");
    settings().setString(VELK_SETTINGS_MESSAGE_DATABASE_DIR, home.path() + "/old-db");
    // Puts the two values into the stored settings before the restart reads them back.
    settings().sync();
    restart();
    EXPECT_EQ(settings().string(VELK_SETTINGS_XCAP_DATA_DIR), "");
    EXPECT_EQ(settings().string(VELK_SETTINGS_MESSAGE_DATABASE_DIR), "");
    EXPECT_EQ(log.count("[PttService] Settings: Migrating XCAP data dir"), 1);
    EXPECT_EQ(log.count("[PttService] Settings: Migrating database dir"), 1);

    // The log covers the whole test, so a count that is still 1 means that this restart added no
    // line.
    restart();
    EXPECT_EQ(log.count("[PttService] Settings: Migrating XCAP data dir"), 1);
    EXPECT_EQ(log.count("[PttService] Settings: Migrating database dir"), 1);
}

// The 32 characters are cut into groups of 8, 4, 4, 4 and 12 and put in braces. One character
// fewer, one more or none at all gives an empty string, never a partly formatted one.
TEST_F(Service, TheIdentifierIsFormattedOnlyAtThirtyTwoCharacters)
{
    struct Case {
        const char* identifier;
        const char* formatted;
    } cases[] = {
        {"0123456789abcdef0123456789abcdef", "{01234567-89ab-cdef-0123-456789abcdef}"},
        {"0123456789abcdef0123456789abcde", ""},
        {"0123456789abcdef0123456789abcdef0", ""},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PttService::formattedUuid(c.identifier), c.formatted) << c.identifier;
}

// Fills the queue with 300 rounds of seven commands, 2100 in all, and then disposes of the service
// at once. Disposal has to run what is queued before it returns, since loads is compared without
// any waiting.
TEST_F(Service, ShutDownRunsEveryQueuedCommandOnTheLiveCoreAndNoneAfter)
{
    settings().setString(VELK_SETTINGS_SIP_PROXY_ADDRESS, "sip:127.0.0.1:9");
    ASSERT_TRUE(service->connect());
    // Atomic, so the count holds whichever thread runs the callbacks.
    std::atomic<int> loads{0};
    const int rounds = 300;
    for (int i = 0; i < rounds; ++i) {
        service->tryTalking();
        service->stopTalking();
        service->tryPreempting();
        service->reloadContacts();
        // The callback refers to a local variable. That is sound only because disposal, further
        // down, finishes the queue before this function ends.
        service->loadContacts([&](const VelkList<VelkUser>&, const VelkList<VelkGroup>&) { ++loads; });
        service->call(VelkGroup("sip:nobody-group@poc.test", "Nobody"));
        service->disconnect();
    }
    PttService::disposeSharedInstance();
    EXPECT_EQ(loads.load(), rounds);
    // existingInstance() only looks, whereas sharedInstance() would create a new service and hide
    // the result of the disposal.
    EXPECT_EQ(PttService::existingInstance(), nullptr);
    start(); // a new service after the old one is gone
    EXPECT_NE(service->core(), nullptr);
}

// A second connect() must not add a second observer, or each network change would be handled
// twice. reset() takes the observer away, and the next connect() registers it again, so the count
// goes 1, 0, 1.
TEST_F(Service, ReachabilityIsWatchedOnceHoweverOftenConnectIsCalled)
{
    settings().setString(VELK_SETTINGS_SIP_PROXY_ADDRESS, "sip:127.0.0.1:9");
    NotificationCenter& center = NotificationCenter::defaultCenter();
    ASSERT_TRUE(service->connect());
    ASSERT_TRUE(service->connect());
    EXPECT_EQ(center.observerCount(AppNotifications::kReachabilityChanged), 1);
    EXPECT_EQ(log.count("[PttService] Registering reachability notifiers"), 1);
    EXPECT_EQ(service->pttReachability()->host(), "127.0.0.1");
    EXPECT_TRUE(service->isNetworkReachable());

    service->reset();
    EXPECT_EQ(center.observerCount(AppNotifications::kReachabilityChanged), 0);
    EXPECT_EQ(shell.count("resetStartup"), 1);
    ASSERT_TRUE(service->connect());
    EXPECT_EQ(center.observerCount(AppNotifications::kReachabilityChanged), 1);
}

TEST_F(Service, TheMonitorWatchesTheProxyHostOrElseTheInternet)
{
    struct Case {
        const char* proxy;
        const char* watched; // "" for the internet
    } cases[] = {
        {"", ""},
        {"sip:127.0.0.1:9", "127.0.0.1"},
        {"sip:alice@127.0.0.2:5060", "127.0.0.2"},
        {"sip:127.0.0.3;transport=tcp", "127.0.0.3"},
        {"sip:[::1]:5060", "::1"},
        {"sip:bad host", ""}, // no host a URL could hold: the internet, not a host that never answers
    };
    EXPECT_EQ(service->pttReachability()->host(), ""); // a first start has no proxy yet
    for (const Case& c : cases) {
        SCOPED_TRACE(c.proxy);
        settings().setString(VELK_SETTINGS_SIP_PROXY_ADDRESS, c.proxy);
        ASSERT_TRUE(service->connect());
        EXPECT_EQ(service->pttReachability()->host(), c.watched);
        // Ends the watch of this round. Without it the next connect() would find reachability
        // already registered, as the test above shows.
        service->reset();
    }
}

/* ---- the engine's callbacks ---- */

TEST_F(Service, CallbackCodesBecomeTheirNotifications)
{
    // fromService tells whether the notification's object is the service, and hasStatus whether
    // the callback's second argument travels along in userInfo. The directory state is the one
    // case here that is not posted in the service's name.
    struct Case {
        int code;
        const char* name;
        bool fromService;
        bool hasStatus;
    } cases[] = {
        {VELK_EVENT_PRESENCE_SUBSCRIBED, AppNotifications::kDidSubscribePresenceWithStatus, true, true},
        {VELK_EVENT_USER_LOCATION, AppNotifications::kDidUpdateLocationStatus, true, false},
        {VELK_EVENT_USER_PRESENCE, AppNotifications::kDidUpdatePresenceStatus, true, false},
        {VELK_EVENT_ACTIVE_CALL, AppNotifications::kDidActivateCall, true, false},
        {VELK_EVENT_XDM_STATE, AppNotifications::kDidReceiveXdmcStatus, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Notification> seen;
        // Only the address matters: it identifies the observer, and removeObserver() takes away
        // what was added under it.
        const int owner = 0;
        NotificationCenter::defaultCenter().addObserver(c.name, &owner,
                                                        [&](const Notification& n) { seen.push_back(n); });
        // The notification is posted before this call returns, so seen can be checked without
        // waiting. The 4 passed here is the value expected back under "status".
        PttService::engineNotification(c.code, 4, 0, nullptr);
        // Removed before the assertions, because a failed ASSERT leaves the function and the
        // center would keep a lambda that refers to the dead vector.
        NotificationCenter::defaultCenter().removeObserver(&owner);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].object == notificationObject(service), c.fromService);
        EXPECT_EQ(seen[0].userInfo.contains("status"), c.hasStatus);
        if (c.hasStatus) {
            EXPECT_EQ(seen[0].userInfo.value("status").toUInt(), 4u);
        }
    }
}

// Each callback appends its own word, so comparing one string checks the kind, the number and the
// order of the calls together.
class FloorRecorder : public PttServiceFloorControlProtocol {
public:
    void receivedTalkburstGranted() override { heard += "granted "; }
    void receivedTalkburstIdle() override { heard += "idle "; }
    void receivedTalkburstTaken() override { heard += "taken "; }
    void receivedTalkburstDenied() override { heard += "denied "; }
    void receivedTalkburstRevoked() override { heard += "revoked "; }
    std::string heard;
};

// The loops count from GRANTED to REVOKED and so rely on the codes being consecutive, in the order
// of the words expected below. A code put between them changes what is heard.
TEST_F(Service, FloorCodesReachTheCallsDelegate)
{
    for (int code = VELK_EVENT_TALKBURST_GRANTED; code <= VELK_EVENT_TALKBURST_REVOKED; ++code)
        PttService::engineNotification(code, 0, 0, nullptr); // no delegate: nothing happens
    auto floor = std::make_shared<FloorRecorder>();
    service->setCallsDelegate(floor);
    for (int code = VELK_EVENT_TALKBURST_GRANTED; code <= VELK_EVENT_TALKBURST_REVOKED; ++code)
        PttService::engineNotification(code, 0, 0, nullptr);
    // This code lies outside the floor codes and must add no word.
    PttService::engineNotification(VELK_EVENT_PLAYBACK_STARTED, 0, 0, nullptr);
    EXPECT_EQ(floor->heard, "granted idle taken denied revoked ");
}

// The answer must be 0 for each of the three states, even though the buffer offered has room for
// the 800 samples asked for.
TEST_F(Service, NoCapturedAudioIsReadyWithoutAnAudioService)
{
    int16_t buffer[800] = {};
    for (int state : {0, 1, 2})
        EXPECT_EQ(PttService::engineAudioCapture(state, 800, buffer), 0);
}

// Each status must write exactly one directory line. Statuses 1 and 4 share the same text, so the
// line alone does not tell which of the two was received.
TEST_F(Service, DirectoryStatusesHaveTheirOwnLines)
{
    struct Case {
        unsigned status;
        const char* line;
    } cases[] = {
        {0, "[PttService][XDMC] Successfully connected to XDMC"},
        {1, "[PttService][XDMC] No route to XDMS"},
        {2, "[PttService][XDMC] Request to XDMS timed out"},
        {3, "[PttService][XDMC] User not authorized"},
        {4, "[PttService][XDMC] No route to XDMS"},
    };
    for (const Case& c : cases) {
        // A new collector in each round counts that round's lines only; the fixture's log would
        // add up all five.
        LogLines lines;
        PttService::engineNotification(VELK_EVENT_XDM_STATE, c.status, 0, nullptr);
        EXPECT_EQ(lines.count("[PttService][XDMC]"), 1) << c.status;
        EXPECT_TRUE(lines.contains(c.line)) << c.status;
    }
}

// Levels 1 to 4 are passed on. Level 0 is left out, and so are -1 and 5, the values just outside
// the range.
TEST_F(Service, EngineLinesOfInfoAndAboveReachTheApplicationLog)
{
    struct Case {
        int level;
        bool logged;
    } cases[] = {{0, false}, {1, true}, {2, true}, {3, true}, {4, true}, {5, false}, {-1, false}};
    for (const Case& c : cases) {
        LogLines lines;
        // The percent signs are there on purpose: the text has to arrive unchanged, so it may not
        // be used as a format string on its way.
        PttService::engineLogLine(c.level, "[sip]: 100% of 5 %s done\n");
        EXPECT_EQ(lines.contains("[sip]: 100% of 5 %s done"), c.logged) << c.level;
    }
    // A null line has no result to compare; the call only has to return.
    PttService::engineLogLine(1, nullptr);
}

/* ---- the event bridge ---- */

TEST_F(Service, ARegistrationFailureShowsTheStartScreenAndTellsTheDelegate)
{
    // Both effects are read without serving the main queue, so they happen inside the delivery.
    // The order matters too: the start screen is up before the delegate hears the reason, which
    // arrives unchanged.
    deliver(VelkSipRegistrationFailedEvent(VelkSipService::UNAUTHORIZED));
    const auto entries = shell.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].what, "displayStartupView");
    EXPECT_EQ(entries[1].what, "handleRegistrationFailure");
    EXPECT_EQ(entries[1].value, VelkSipService::UNAUTHORIZED);
}

// The values are checked right after deliver(), so the delegate is called on the delivering thread
// and not through the main queue. A delegate that touches the screen has to change threads itself.
TEST_F(Service, ReconnectCountdownReachesTheDelegateOnTheEngineThreadAndNotWithout)
{
    deliver(VelkReconnectTimerTickEvent(7));
    deliver(VelkReconnectTimerDoneEvent());
    EXPECT_EQ(shell.lastValue("handleTimerTick"), 7);
    EXPECT_EQ(shell.count("handleReconnectTimerDone"), 1);
    // The shell is still installed as the application shell, so only the missing delegate can keep
    // the tick of 6 from being counted.
    service->setStartupDelegate(nullptr);
    deliver(VelkReconnectTimerTickEvent(6));
    EXPECT_EQ(shell.count("handleTimerTick"), 1);
}

TEST_F(Service, PocConnectedShowsTheApplicationOnTheMainThread)
{
    deliver(VelkPocConnectedEvent());
    EXPECT_EQ(shell.count("displayAppView"), 0); // queued, not done on the engine's thread
    // waitUntil() serves the main queue while it waits; without that the queued block would never
    // run on this thread.
    ASSERT_TRUE(waitUntil([&] { return shell.count("displayAppView") == 1; }));
    // The location service has to exist by the time the application is shown.
    EXPECT_NE(LocationService::existingInstance(), nullptr);
}

// While the SIP service still tries, the reset is left out: see the network tests, where the
// service is really network-lost.
TEST_F(Service, PocDisconnectedShowsTheStartScreenAndResetsWhenNothingIsTried)
{
    settings().setString(VELK_SETTINGS_SIP_PROXY_ADDRESS, "sip:127.0.0.1:9");
    ASSERT_TRUE(service->connect());
    // Queued behind the connect, so the engine works through both in this order.
    service->disconnect();
    // The service starts disconnected: wait for the queued connect to have failed, else the
    // event below may meet it half-way, while it still counts as trying.
    ASSERT_TRUE(waitUntil([&] {
        return log.contains("[sip]: connect: Failed to load settings") && sipState() == VelkSipService::DISCONNECTED;
    }));
    // A precondition: disconnect() alone leaves the watch in place, so its absence at the end is
    // the work of the event.
    ASSERT_TRUE(service->isWatchingReachability());
    // Forgets what connecting has shown, so the entries below are those since the event.
    shell.clear();
    deliver(VelkPocDisconnectedEvent());
    ASSERT_TRUE(waitUntil([&] { return shell.count("resetStartup") == 1; }));
    const auto entries = shell.entries();
    // The third entry is the "resetStartup" already waited for. The order is to hide the progress
    // display, show the start screen and then reset.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].what, "hideHUD");
    EXPECT_EQ(entries[1].what, "displayStartupView");
    EXPECT_FALSE(service->isWatchingReachability());
    EXPECT_TRUE(log.contains("[PttService] Resetting..."));
}

// The count is still 0 after the delivery and reaches 1 only while this thread serves the queue.
// The observer therefore runs on the test's own thread, and a plain int is enough.
TEST_F(Service, AStatusLocationRefreshIsPostedOnTheMainThread)
{
    int refreshes = 0;
    const int owner = 0;
    NotificationCenter::defaultCenter().addObserver(AppNotifications::kPresenceLocationRefresh, &owner,
                                                    [&](const Notification&) { ++refreshes; });
    deliver(VelkStatusLocationRefreshEvent());
    EXPECT_EQ(refreshes, 0);
    EXPECT_TRUE(waitUntil([&] { return refreshes == 1; }));
    NotificationCenter::defaultCenter().removeObserver(&owner);
}

// Adds one real call in the same core for the events that carry a call. The tests may change it,
// end it or clear it.
class Calls : public Service {
protected:
    void SetUp() override
    {
        // The base comes first, because the call is created in the service's core.
        Service::SetUp();
        call = CallFixture::newCall(service->core(), "bridge@127.0.0.1");
        ASSERT_FALSE(call.isNull());
    }
    void TearDown() override
    {
        // A test that has ended the call itself clears the handle, and the call is then not ended
        // a second time.
        if (!call.isNull())
            CallFixture::endCall(service->core(), call);
        // Lets go of the fixture's handle while the core still exists; Service::TearDown()
        // disposes of the core next.
        call = VelkCall();
        Service::TearDown();
    }
    VelkCall call;
};

// Only the accepted rule answers without asking. A blocked caller, a caller with neither rule and
// an unknown one all bring up the incoming call screen, with the same call handed to the shell.
TEST_F(Calls, AnIncomingCallOfAnAcceptedUserIsAnsweredWithoutTheScreen)
{
    struct Case {
        int rule; // -1: the caller is no local user
        bool answered;
    } cases[] = {{VELK_ACCESS_RULE_ACCEPTED, true},
                 {VELK_ACCESS_RULE_BLOCKED, false},
                 {VELK_ACCESS_RULE_NEITHER, false},
                 {-1, false}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        // Each round has a caller of its own, from caller1 to caller4. The local users added
        // earlier stay in the core, so a repeated address would bring its old rule into the last
        // case, which needs an unknown caller.
        const QByteArray uri = "sip:caller" + QByteArray::number(++n) + "@poc.test";
        if (c.rule >= 0) {
            VelkUser user(uri.constData(), "Caller");
            user.setAccessRule(c.rule);
            velk_add_local_user(service->core(), user);
        }
        CallFixture::setUser(service->core(), call, uri.constData(), "Caller");
        CallFixture::setTypeAndDirection(service->core(), call, VELK_CALL_TYPE_ONE_TO_ONE, VELK_CALL_DIRECTION_INCOMING);
        // Clears the shell and, with the new collector below, the log lines, so each round is
        // judged by its own event even though the call is reused.
        shell.clear();
        LogLines lines;
        deliver(VelkCallIncomingEvent(call));
        // The line names this round's caller, so the wait cannot end on an earlier round's event.
        ASSERT_TRUE(lines.waitFor("[PttServiceEvents] Received incoming call from: " + uri));
        if (c.answered) {
            EXPECT_TRUE(lines.waitFor("[PttService] Answering incoming call with: 0"));
            EXPECT_EQ(shell.count("showIncomingCallView"), 0);
        } else {
            ASSERT_EQ(shell.incomingCalls().size(), 1u);
            EXPECT_EQ(shell.incomingCalls()[0], call);
            EXPECT_FALSE(lines.contains("Answering incoming call"));
        }
    }
}

TEST_F(Calls, AnEndedCallTravelsAsACopyThatOutlivesTheDelivery)
{
    CallFixture::setUser(service->core(), call, "sip:bob@poc.test", "Bob");
    CallFixture::setTypeAndDirection(service->core(), call, VELK_CALL_TYPE_ONE_TO_ONE, VELK_CALL_DIRECTION_INCOMING);
    // The copies are kept beyond the observer's run, so the checks below also show that a call
    // taken from a notification can still be read later.
    std::vector<VelkCall> hungUp;
    QVariantMap status;
    const int owner = 0;
    NotificationCenter& center = NotificationCenter::defaultCenter();
    center.addObserver(AppNotifications::kDidHangupCall, &owner,
                       [&](const Notification& n) { hungUp.push_back(notificationCall(n.object)); });
    center.addObserver(AppNotifications::kDidReceiveCallStatus, &owner, [&](const Notification& n) {
        // Fixes the order of the two notifications: the hang-up has been heard once before the
        // status arrives.
        EXPECT_EQ(hungUp.size(), 1u); // after the hang-up
        status = n.userInfo;
    });
    // The engine ends the call and raises the event through the installed handler.
    const QByteArray callId = call.callId();
    CallFixture::endCall(service->core(), call);
    call = VelkCall(); // the notification's copy is all that is left of the call here
    // Waits for the later of the two notifications, after which the hang-up must have been
    // recorded too.
    ASSERT_TRUE(waitUntil([&] { return !status.isEmpty(); }));
    center.removeObserver(&owner);
    ASSERT_EQ(hungUp.size(), 1u);
    EXPECT_EQ(hungUp[0].callId(), callId);
    // The call was ended from this side, hence the local reason here and the "You ended the call"
    // wording in the log.
    EXPECT_EQ(status.value("status").toUInt(), unsigned(VELK_CALL_END_LOCAL));
    EXPECT_EQ(status.value("peerName").toString(), "Bob");
    EXPECT_TRUE(log.contains("[PttServiceEvents] Received Call Ended: You ended the call with "));
}

// The three events are delivered in a row and nothing may be heard until the main queue is served.
// The queue then has to keep their order.
TEST_F(Calls, EstablishedAndOutgoingCallsAreAnnouncedOnTheMainThread)
{
    std::vector<std::string> seen;
    std::vector<VelkCall> established;
    const int owner = 0;
    NotificationCenter& center = NotificationCenter::defaultCenter();
    center.addObserver(AppNotifications::kDidStartCall, &owner, [&](const Notification&) { seen.push_back("start"); });
    center.addObserver(AppNotifications::kDidEstablishCall, &owner, [&](const Notification& n) {
        seen.push_back("established");
        established.push_back(notificationCall(n.object));
    });
    center.addObserver(AppNotifications::kDidChangeCallUserStatus, &owner,
                       [&](const Notification& n) {
                           seen.push_back("users");
                           // This notification names the service as its object, while the
                           // established one carries the call itself, so an observer must not read
                           // a call from it.
                           EXPECT_EQ(n.object, notificationObject(service));
                       });
    deliver(VelkCallOutgoingEvent(call));
    deliver(VelkCallEstablishedEvent(call));
    deliver(VelkCallUserStatusEvent(call));
    EXPECT_TRUE(seen.empty());
    // Waits for all three together, so that a wrong order shows in the comparison below and not as
    // a timeout.
    ASSERT_TRUE(waitUntil([&] { return seen.size() == 3; }));
    center.removeObserver(&owner);
    EXPECT_EQ(seen, (std::vector<std::string>{"start", "established", "users"}));
    ASSERT_EQ(established.size(), 1u);
    EXPECT_EQ(established[0], call);
    EXPECT_TRUE(log.contains("[PttServiceEvents] Received Call Established event for: sip:group@poc.test"));
}

// Each delivery posts at once, so the counts need no waiting. The pending text counts separately;
// the sent text, the sent callback request and the failed text make the three reports. Only the
// last two of these also show a notice.
TEST_F(Service, MessageReportsArePostedAndFailuresAndCallbacksShowANotice)
{
    int pending = 0, reports = 0;
    const int owner = 0;
    NotificationCenter& center = NotificationCenter::defaultCenter();
    center.addObserver(AppNotifications::kDidJustSendMessage, &owner, [&](const Notification&) { ++pending; });
    center.addObserver(AppNotifications::kDidReceiveMessageSendingReport, &owner,
                       [&](const Notification&) { ++reports; });
    const VelkUser bob("sip:bob@poc.test", "Bob");
    deliver(VelkMessagePendingEvent(VelkTextMessage(bob, "hi")));
    deliver(VelkMessageSentEvent(VelkTextMessage(bob, "hi")));
    EXPECT_TRUE(shell.notices().isEmpty()); // a sent text shows nothing
    deliver(VelkMessageSentEvent(VelkCallbackRequest(bob)));
    deliver(VelkMessageErrorEvent(VelkTextMessage(bob, "hi")));
    center.removeObserver(&owner);
    EXPECT_EQ(pending, 1);
    EXPECT_EQ(reports, 3);
    ASSERT_EQ(shell.notices().size(), 2);
    // Only the localized beginning is compared, which still tells the callback notice from the
    // failure notice and fixes their order.
    EXPECT_TRUE(shell.notices()[0].startsWith(localized("PTTActivity_CallbackSentTo")));
    EXPECT_TRUE(shell.notices()[1].startsWith(localized("PTTActivity_CouldntSentMessageTo")));
}

// Writes down the kind of callback together with the peer's address, so a message handed to the
// wrong callback shows up in a single comparison.
class MessageRecorder : public MessageServiceObserver {
public:
    void receivedTextMessage(const VelkTextMessage& message) override { heard.push_back("text " + peerOf(message)); }
    void receivedCallbackRequest(const VelkCallbackRequest& message) override
    {
        heard.push_back("callback " + peerOf(message));
    }
    void receivedGroupAdvert(const VelkGroupAdvert& message) override { heard.push_back("advert " + peerOf(message)); }
    void receivedMediaAdvert(const VelkMediaMessage& message) override { heard.push_back("media " + peerOf(message)); }
    static std::string peerOf(const VelkMessage& message) { return message.peer().uri(); }
    std::vector<std::string> heard;
};

// A message is handed on according to its actual kind. The fifth one is a plain VelkMessage of no
// kind: it is logged like the others but reaches no callback, hence five log lines and four
// entries.
TEST_F(Service, AReceivedMessageReachesTheMessageServiceAsItsOwnKind)
{
    ASSERT_NE(service->im(), nullptr);
    auto recorder = std::make_shared<MessageRecorder>();
    service->im()->addObserver(recorder);
    const VelkUser bob("sip:bob@poc.test", "Bob");
    deliver(VelkMessageReceivedEvent(VelkTextMessage(bob, "hi")));
    deliver(VelkMessageReceivedEvent(VelkCallbackRequest(bob)));
    deliver(VelkMessageReceivedEvent(VelkGroupAdvert(bob, VelkGroup("sip:team@poc.test", "Team"))));
    deliver(VelkMessageReceivedEvent(VelkMediaMessage(bob, "/tmp/photo.jpg", "image/jpeg")));
    deliver(VelkMessageReceivedEvent(VelkMessage()));
    EXPECT_EQ(recorder->heard, (std::vector<std::string>{"text sip:bob@poc.test", "callback sip:bob@poc.test",
                                                          "advert sip:bob@poc.test", "media sip:bob@poc.test"}));
    EXPECT_EQ(log.count("[PttServiceEvents] Received new message event"), 5);
}

TEST_F(Service, AnEditIsSettledOnlyByTheReportOfItsOwnChange)
{
    // No directory server is set, so the engine's own report of this edit is a failure. The
    // reports of other changes posted before it must leave the edit waiting.
    int successes = 0;
    std::vector<int> failures;
    const VelkUser bob("sip:bob@poc.test", "Bob");
    // The edit counts as pending as soon as addUser() returns, before the engine has reported
    // anything. One of the two callbacks will settle it.
    service->addUser(bob, [&] { ++successes; }, [&](int reason) { failures.push_back(reason); });
    EXPECT_EQ(service->pendingContactEdits(), 1);
    NotificationCenter& center = NotificationCenter::defaultCenter();
    // Each row misses the waiting edit in one way: the right kind for another address, the right
    // address with another kind, and a failure that belongs to a replacement.
    struct Other {
        const char* name;
        int kind;
        const char* uri;
    } others[] = {
        {AppNotifications::kDidChangeContacts, VELK_CONTACTS_ADDED, "sip:carol@poc.test"},
        {AppNotifications::kDidChangeContacts, VELK_CONTACTS_REMOVED, "sip:bob@poc.test"},
        {AppNotifications::kDidNotChangeContacts, VELK_CONTACTS_REPLACED_OTHER_URI, "sip:bob@poc.test"},
    };
    for (const Other& other : others)
        center.post(other.name, notificationObject(service), {{"kind", other.kind}, {"uri", other.uri}, {"reason", 2}});
    // post() runs its observers before it returns, so a wrong match would already have changed
    // these values.
    EXPECT_EQ(service->pendingContactEdits(), 1);
    EXPECT_EQ(successes, 0);
    EXPECT_TRUE(failures.empty());

    // The engine's own report is the one that matches. It brings reason 0, not the 2 of the posted
    // ones, so the two sources can be told apart.
    ASSERT_TRUE(waitUntil([&] { return failures.size() == 1; }));
    // Gives a second report the chance to arrive; the edit must still have been settled exactly
    // once.
    drainMainQueue();
    EXPECT_EQ(successes, 0);
    EXPECT_EQ(failures, std::vector<int>{0});
    EXPECT_EQ(service->pendingContactEdits(), 0);
}

} // namespace
