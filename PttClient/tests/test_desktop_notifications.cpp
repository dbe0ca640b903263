// Desktop notices with buttons, against dunst on the test program's own X server and bus.
#include <gtest/gtest.h>

#include <thread>

#include <QDBusConnection>
#include <QDBusReply>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

#include "desktop_notifications.h"
#include "desktop_session.h"
#include "services_support.h"

namespace {

// Upper bound in milliseconds for the qWaitFor polls and for the blocking Notify call. A poll
// returns as soon as its condition holds, so a passing run does not spend this time.
constexpr int kWaitMs = 30000;

using Handle = DesktopNotifications::Handle;

// Gives the tests one request shape, so that they differ just in caller and callId. The body is
// the caller plus " is calling", which is why the history checks further down expect that tail
// after the escaped name.
DesktopNotifications::Request incomingCall(const QString& caller, const QString& callId)
{
    DesktopNotifications::Request request;
    request.summary = QStringLiteral("Incoming call");
    request.body = caller + QStringLiteral(" is calling");
    // Each pair is an action key and its button label. The key is what choose() picks and what
    // comes back in Invoked::action; the label is just for display.
    request.actions = {{"IncomingCallAccept", "Accept"}, {"IncomingCallReject", "Reject"}};
    request.userInfo = {{"callId", callId}};
    request.kind = DesktopNotifications::Kind::IncomingCall;
    request.category = QStringLiteral("IncomingCallCategory");
    // Zero is the notification protocol's value for a notice that does not expire. The tests count
    // displayed notices and pick actions later, so a notice that timed out by itself would upset
    // them.
    request.timeoutMs = 0;
    return request;
}

// One actionInvoked signal, copied so that a test can check it after the event loop has returned.
// Handle 0 stands for none, as a real notice gets a handle other than 0.
struct Invoked {
    Handle handle = 0;
    QString action;
    QVariantMap userInfo;
};

// The session, with its X server, bus and dunst, is shared by the cases, while the
// DesktopNotifications object and the two records of its signals are new for each one. State can
// therefore leak between cases only through the session, which the constructor empties.
class DesktopNotificationsTest : public ::testing::Test {
protected:
    DesktopNotificationsTest()
    {
        // Each case starts with an empty screen, whatever an earlier case in this program left.
        EXPECT_TRUE(session.closeAllNotices());
        // Closing is requested first and then waited for. A notice left over would make a later
        // waitDisplayed(1) see two and run into its timeout.
        EXPECT_TRUE(waitDisplayed(0));
        // Signals are appended in the order they arrive, which the tests rely on when they index
        // invoked and closed. There is no receiver object, so the lambdas run directly in the
        // thread that emits.
        QObject::connect(&notes, &DesktopNotifications::actionInvoked,
                         [this](Handle handle, const QString& action, const QVariantMap& info) {
                             invoked.push_back({handle, action, info});
                         });
        QObject::connect(&notes, &DesktopNotifications::closed,
                         [this](Handle handle, int reason) { closed.emplace_back(handle, reason); });
    }

    DesktopSession& session = DesktopSession::shared();
    // Declared before notes, so it exists before notes is constructed and until after notes is
    // destroyed.
    ServicesTest::LogLines log;
    DesktopNotifications notes{QDBusConnection::sessionBus()};
    std::vector<Invoked> invoked;
    std::vector<std::pair<Handle, int>> closed;

    // The server's id, once it has shown the notice.
    unsigned shownId(Handle handle)
    {
        // notify() returns a handle at once, while the server's id arrives later through the event
        // loop; serverId() is 0 until then. On a timeout this records a failure and returns 0, so
        // callers check the id before they use it.
        EXPECT_TRUE(QTest::qWaitFor([&] { return notes.serverId(handle) != 0; }, kWaitMs));
        return notes.serverId(handle);
    }

    void choose(unsigned serverId, const std::string& action)
    {
        // ASSERT_TRUE leaves just this helper, not the test that called it. After a failed choice
        // the test carries on to its next wait, which is where it stops.
        std::string error;
        ASSERT_TRUE(session.chooseAction(serverId, action, &error)) << error;
    }

    bool waitDisplayed(int count)
    {
        // qWaitFor keeps the event loop running between checks, so D-Bus traffic is still handled
        // while this waits. It returns false on a timeout and leaves it to the caller to judge
        // that.
        return QTest::qWaitFor([&] { return session.displayedCount() == count; }, kWaitMs);
    }

    // The body dunst keeps in its history for a closed notice.
    QString historyBody(unsigned serverId)
    {
        std::string out;
        // dunstctl prints JSON in which "data" is an array whose first element is the list of
        // notices, and each field of a notice is an object with its value under "data". Output of
        // another shape gives an empty list, and so the fallback text below.
        EXPECT_EQ(session.run({"dunstctl", "history"}, &out), 0) << out;
        const QJsonArray entries =
            QJsonDocument::fromJson(QByteArray::fromStdString(out)).object()["data"].toArray().at(0).toArray();
        for (const QJsonValue& entry : entries) {
            const QJsonObject notice = entry.toObject();
            if (notice["id"].toObject()["data"].toInt() == int(serverId))
                return notice["body"].toObject()["data"].toString();
        }
        // A marker rather than an empty string, so that a missing notice cannot pass for one with
        // an empty body.
        return QStringLiteral("(not in the history)");
    }
};

TEST(DesktopNotificationsText, EscapesMarkupAndNamesStandardCategories)
{
    // The ampersand has to be escaped before the characters whose replacements contain one: done
    // last, "<" would become "&lt;" and then "&amp;lt;". The "&amp;" row shows that text which
    // already looks escaped is escaped again, giving "&amp;amp;", so the user sees exactly what
    // was sent.
    const struct {
        QString body;
        QString escaped;
    } cases[] = {
        {"plain", "plain"},
        {"Tom & Jerry", "Tom &amp; Jerry"},
        {"<img src=x>", "&lt;img src=x&gt;"},
        {"\"quoted\" 'single'", "&quot;quoted&quot; &#39;single&#39;"},
        {"&amp;", "&amp;amp;"},
        {QString(), QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.toStdString());
        EXPECT_EQ(DesktopNotifications::escapeMarkup(c.body), c.escaped);
    }
    // These are category names from the desktop notification specification. A kind without a
    // fitting name gives an empty string instead of an invented one.
    EXPECT_EQ(DesktopNotifications::standardCategory(DesktopNotifications::Kind::Message), "im.received");
    EXPECT_EQ(DesktopNotifications::standardCategory(DesktopNotifications::Kind::IncomingCall), "call.incoming");
    EXPECT_TRUE(DesktopNotifications::standardCategory(DesktopNotifications::Kind::Other).isEmpty());
}

TEST_F(DesktopNotificationsTest, AcceptChosenInTheServerReachesUsWithTheNoticesUserInfo)
{
    const Handle handle = notes.notify(incomingCall("Alice", "call-1"));
    EXPECT_NE(handle, 0u);
    const unsigned id = shownId(handle);
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(waitDisplayed(1));

    choose(id, "IncomingCallAccept");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !invoked.empty(); }, kWaitMs));
    // Both buttons were offered; the one picked came back with what the notice was raised for.
    EXPECT_NE(session.lastMenu().find("IncomingCallReject"), std::string::npos) << session.lastMenu();
    ASSERT_EQ(invoked.size(), 1u);
    EXPECT_EQ(invoked[0].handle, handle);
    EXPECT_EQ(invoked[0].action, "IncomingCallAccept");
    EXPECT_EQ(invoked[0].userInfo.value("callId").toString(), "call-1");
    // The request held the category in a field of its own, not in userInfo. It comes back merged
    // into the map under "category", next to the callId.
    EXPECT_EQ(invoked[0].userInfo.value("category").toString(), "IncomingCallCategory");

    // A notice acted on goes away, and its buttons with it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !closed.empty(); }, kWaitMs));
    EXPECT_EQ(closed[0].first, handle);
    EXPECT_TRUE(waitDisplayed(0));
    // Once the closing is reported the notice is no longer tracked, so the count is back at 0.
    EXPECT_EQ(notes.activeCount(), 0);
}

TEST_F(DesktopNotificationsTest, TwoNoticesAtOnceEachActOnTheirOwnCall)
{
    // The notices are answered in the reverse of the order they were raised. Pairing answers with
    // notices by order would hand Bob's answer to call-1; pairing by the server's id gives call-2.
    const Handle first = notes.notify(incomingCall("Alice", "call-1"));
    const Handle second = notes.notify(incomingCall("Bob", "call-2"));
    const unsigned firstId = shownId(first);
    const unsigned secondId = shownId(second);
    ASSERT_NE(firstId, secondId);
    EXPECT_TRUE(waitDisplayed(2));

    choose(secondId, "IncomingCallReject");
    // Waiting for the first answer before giving the second fixes their order in invoked, which
    // the checks below index.
    ASSERT_TRUE(QTest::qWaitFor([&] { return invoked.size() == 1; }, kWaitMs));
    choose(firstId, "IncomingCallAccept");
    ASSERT_TRUE(QTest::qWaitFor([&] { return invoked.size() == 2; }, kWaitMs));

    EXPECT_EQ(invoked[0].handle, second);
    EXPECT_EQ(invoked[0].action, "IncomingCallReject");
    EXPECT_EQ(invoked[0].userInfo.value("callId").toString(), "call-2");
    EXPECT_EQ(invoked[1].handle, first);
    EXPECT_EQ(invoked[1].action, "IncomingCallAccept");
    EXPECT_EQ(invoked[1].userInfo.value("callId").toString(), "call-1");
}

TEST_F(DesktopNotificationsTest, SignalsFromAnotherConnectionThanTheServerAreIgnored)
{
    const Handle handle = notes.notify(incomingCall("Alice", "call-1"));
    const unsigned id = shownId(handle);
    ASSERT_NE(id, 0u);
    // The unique name of our own connection. A signal sent to it with --dest is delivered to us
    // directly instead of being broadcast.
    const std::string ours = QDBusConnection::sessionBus().baseService().toStdString();

    // The cases get steadily closer to a real answer: an unknown id, then the right id as a
    // broadcast, then the right id addressed to us. gdbus has its own bus connection, so the
    // sender differs from the server in each case.
    const struct {
        const char* what;
        unsigned id;
        std::vector<std::string> destination;
    } forgeries[] = {
        {"an id we never sent, to all", id + 1000, {}},
        {"our id, to all", id, {}},
        {"our id, to us alone", id, {"--dest", ours}},
    };
    for (const auto& forgery : forgeries) {
        SCOPED_TRACE(forgery.what);
        // The same log text is expected for every forgery, so the count is taken before sending
        // and has to grow. Merely looking for the text would let the first forgery's line satisfy
        // the later rounds.
        const int before = log.count("which is not the notification server");
        std::vector<std::string> argv = {"gdbus", "emit", "--session", "--object-path",
                                         DesktopNotifications::kPath, "--signal",
                                         std::string(DesktopNotifications::kInterface) + ".ActionInvoked"};
        // The destination option goes in before the signal's arguments. The action is in single
        // quotes inside the string because gdbus reads arguments as GVariant text.
        argv.insert(argv.end(), forgery.destination.begin(), forgery.destination.end());
        argv.insert(argv.end(), {std::to_string(forgery.id), "'IncomingCallAccept'"});
        std::string out;
        ASSERT_EQ(session.run(argv, &out), 0) << out;
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return log.count("which is not the notification server") > before; }, kWaitMs));
    }
    // A forged closing does not drop the notice either.
    std::string out;
    ASSERT_EQ(session.run({"gdbus", "emit", "--session", "--object-path", DesktopNotifications::kPath,
                           "--signal", std::string(DesktopNotifications::kInterface) + ".NotificationClosed",
                           std::to_string(id), "2"},
                          &out),
              0)
        << out;
    // Waiting for the log line shows that the signal has arrived. Without it, the checks that
    // nothing was invoked or closed could pass simply because they ran too early.
    EXPECT_TRUE(log.waitFor("Ignored the closing of notice"));
    EXPECT_TRUE(invoked.empty());
    EXPECT_TRUE(closed.empty());
    EXPECT_EQ(notes.serverId(handle), id);

    // The real server's answer still counts.
    choose(id, "IncomingCallAccept");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !invoked.empty(); }, kWaitMs));
    EXPECT_EQ(invoked[0].handle, handle);
}

TEST_F(DesktopNotificationsTest, TheServersActionOnANoticeWeDidNotSendIsIgnored)
{
    // Another part of the program, on the same connection, shows a notice of its own: the
    // server's answer reaches our connection, but not as one of our notices.
    QDBusMessage call = QDBusMessage::createMethodCall(DesktopNotifications::kService, DesktopNotifications::kPath,
                                                       DesktopNotifications::kInterface, "Notify");
    // The argument types have to match the Notify signature, hence uint(0) for the notice to
    // replace, where 0 asks for a new one, and int(0) for a timeout that does not expire.
    call << QString("other") << uint(0) << QString() << QString("Other") << QString("body")
         << QStringList{"IncomingCallAccept", "Accept"} << QVariantMap() << int(0);
    QDBusReply<uint> reply = QDBusConnection::sessionBus().call(call, QDBus::Block, kWaitMs);
    ASSERT_TRUE(reply.isValid()) << reply.error().message().toStdString();
    // Ours waits for the server's capabilities first, so the server is known to it.
    const Handle handle = notes.notify(incomingCall("Alice", "call-1"));
    ASSERT_NE(shownId(handle), 0u);

    choose(reply.value(), "IncomingCallAccept");
    // The log line proves that the answer reached this object, which makes the empty invoked list
    // below meaningful.
    EXPECT_TRUE(log.waitFor("not one of ours"));
    EXPECT_TRUE(invoked.empty());
}

TEST_F(DesktopNotificationsTest, BodiesAreEscapedForAServerThatReadsMarkup)
{
    DesktopNotifications::Request request = incomingCall("<img src=x> & \"Tom\"", "call-1");
    const Handle handle = notes.notify(request);
    const unsigned id = shownId(handle);
    ASSERT_NE(id, 0u);
    // The escaped text expected below depends on the server reading markup, so that condition is
    // checked first.
    EXPECT_TRUE(notes.capabilitiesKnown());
    EXPECT_TRUE(notes.serverTakesMarkup());
    // dunst's history holds closed notices, so the notice is withdrawn and its closing awaited
    // before the body is looked up.
    notes.close(handle);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !closed.empty(); }, kWaitMs));
    EXPECT_EQ(historyBody(id), "&lt;img src=x&gt; &amp; &quot;Tom&quot; is calling");
}

TEST_F(DesktopNotificationsTest, CloseWithdrawsTheNoticeShownOrNot)
{
    const Handle shown = notes.notify(incomingCall("Alice", "call-1"));
    ASSERT_NE(shownId(shown), 0u);
    EXPECT_TRUE(waitDisplayed(1));
    notes.close(shown);
    ASSERT_TRUE(QTest::qWaitFor([&] { return closed.size() == 1; }, kWaitMs));
    // The reason tells a closing we asked for from other closings, such as Undefined when the
    // server goes away.
    EXPECT_EQ(closed[0], std::make_pair(shown, int(DesktopNotifications::ClosedByCall)));
    EXPECT_TRUE(waitDisplayed(0));

    // Closed before the server has even named it.
    const Handle early = notes.notify(incomingCall("Bob", "call-2"));
    notes.close(early);
    ASSERT_TRUE(QTest::qWaitFor([&] { return closed.size() == 2; }, kWaitMs));
    // The caller gets a closed signal for this handle too, so each notify() that is withdrawn here
    // is matched by one report.
    EXPECT_EQ(closed[1].first, early);
    EXPECT_TRUE(waitDisplayed(0));
    EXPECT_EQ(notes.activeCount(), 0);
}

TEST_F(DesktopNotificationsTest, NoticesGoWithAServerThatLeavesAndTheNextServerIsAskedAfresh)
{
    const Handle before = notes.notify(incomingCall("Alice", "call-1"));
    ASSERT_NE(shownId(before), 0u);
    session.stopNotificationServer();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !closed.empty(); }, kWaitMs));
    // A server that has gone cannot announce closings, so the notice is reported closed on its
    // behalf, with Undefined as the reason.
    EXPECT_EQ(closed[0], std::make_pair(before, int(DesktopNotifications::Undefined)));
    EXPECT_TRUE(log.contains("The notification server left the bus"));
    EXPECT_EQ(notes.activeCount(), 0);

    std::string error;
    // The session is shared, so this also puts a server back for the cases that run after this
    // one.
    ASSERT_TRUE(session.startNotificationServer(&error)) << error;
    // The markup in the name makes the new server's capabilities matter: the history check at the
    // end expects the body escaped for this server as well.
    const Handle after = notes.notify(incomingCall("<b>Bob</b>", "call-2"));
    const unsigned id = shownId(after);
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(waitDisplayed(1));
    notes.close(after);
    ASSERT_TRUE(QTest::qWaitFor([&] { return closed.size() == 2; }, kWaitMs));
    EXPECT_EQ(historyBody(id), "&lt;b&gt;Bob&lt;/b&gt; is calling");
}

TEST_F(DesktopNotificationsTest, NoticesFromOtherThreadsAreShown)
{
    // Sized in advance so that each thread writes to an element of its own and nothing is
    // reallocated under them.
    std::vector<Handle> handles(2);
    std::thread a([&] { handles[0] = notes.notify(incomingCall("Alice", "call-1")); });
    std::thread b([&] { handles[1] = notes.notify(incomingCall("Bob", "call-2")); });
    // This thread does not run its event loop while it joins, so notify() has to return in the
    // worker without waiting for it. The joins also make the handles readable here without a lock.
    a.join();
    b.join();
    ASSERT_NE(handles[0], handles[1]);
    EXPECT_NE(shownId(handles[0]), 0u);
    EXPECT_NE(shownId(handles[1]), 0u);
    EXPECT_TRUE(waitDisplayed(2));
}

TEST_F(DesktopNotificationsTest, WithoutANotificationServerOrBusANoticeFailsLaterAndSaysWhy)
{
    std::string emptyBus, error;
    ASSERT_TRUE(session.startEmptyBus(&emptyBus, &error)) << error;
    // The two cases differ in connected: the empty bus accepts the connection and just lacks a
    // server, while the other address leads nowhere. Each expects its own log text, so the two
    // causes stay distinguishable.
    const struct {
        const char* what;
        std::string address;
        bool connected;
        const char* logged;
    } cases[] = {
        {"a bus without a server", emptyBus, true, "No notification server on the session bus"},
        {"no bus at all", "unix:path=" + session.dir() + "/no-such-bus", false, "No session bus"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QDBusConnection bus = QDBusConnection::connectToBus(QString::fromStdString(c.address), c.what);
        ASSERT_EQ(bus.isConnected(), c.connected);
        {
            // The inner scope destroys this object before its connection is dropped by name below.
            DesktopNotifications lonely(bus);
            QSignalSpy failed(&lonely, &DesktopNotifications::failed);
            const Handle handle = lonely.notify(incomingCall("Alice", "call-1"));
            // The caller never waits for the bus: the answer comes through the event loop.
            EXPECT_EQ(failed.count(), 0);
            ASSERT_TRUE(QTest::qWaitFor([&] { return failed.count() == 1; }, kWaitMs));
            // The signal's first argument is the handle notify() returned, which is how a caller
            // tells which notice failed.
            EXPECT_EQ(failed.at(0).at(0).value<Handle>(), handle);
            EXPECT_TRUE(log.contains(c.logged));
            EXPECT_EQ(lonely.activeCount(), 0);
        }
        // Qt keeps connections under their names for the whole process, so the name is released
        // once its case is done.
        QDBusConnection::disconnectFromBus(c.what);
    }
}

} // namespace
