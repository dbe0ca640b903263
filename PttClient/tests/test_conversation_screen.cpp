// The chat screen driven like a user: alice through the window of this process, bob the
// engine's test driver, kamailio relaying the MESSAGEs, the real message store, the PoC test
// server as the group's focus.
#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <fstream>
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QJsonDocument>
#include <QLineEdit>
#include <QMessageBox>
#include <QKeyEvent>
#include <QMainWindow>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <QToolButton>

#include "app_manager.h"
#include "calls_window_bed.h"
#include "chat_composer.h"
#include "chat_list_view.h"
#include "chat_message_actions.h"
#include "chat_screens.h"
#include "conversation_view_controller.h"
#include "image_picker_controller.h"
#include "image_preview_controller.h"
#include "message_service.h"
#include "settings_service.h"
#include "test_media_upload_server.h"
#include "navigation_controller.h"
#include "ptt_service.h"
#include "screen_registry.h"
#include "services_support.h"
#include "string_table.h"
#include "tab_bar_controller.h"

using ServicesTest::waitUntil;

namespace {

// Logged when the sent sound is played. The tests count this line, since a sound itself cannot be
// observed from here.
const char* const kSoundLine = "[ConversationViewController] Play message sent sound";

/* The child of this process running the program named (bob's driver). */
pid_t childNamed(const std::string& name)
{
    // Walks the process table, where each process has a folder named after its number. If the
    // table cannot be opened, the loop below ends at once and the result stays -1.
    DIR* proc = opendir("/proc");
    pid_t found = -1;
    while (dirent* entry = proc ? readdir(proc) : nullptr) {
        const pid_t pid = pid_t(atoi(entry->d_name));
        // atoi gives 0 for names that are not numbers, such as "self" or "meminfo", so those
        // entries are passed over.
        if (pid <= 0)
            continue;
        // A stat file starts with the process number, the program name in parentheses, a state
        // letter and the parent's number. Reading into those four types in that order is enough; a
        // process that ended since the folder was listed simply fails to read.
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string comm;
        int self = 0;
        char state = 0;
        pid_t parent = 0;
        // The parentheses belong to the field, so "velk_driver" is compared as "(velk_driver)".
        // Requiring this process as the parent keeps out drivers started by another test run on
        // the same machine.
        if (stat >> self >> comm >> state >> parent && parent == getpid() && comm == "(" + name + ")")
            found = pid;
    }
    if (proc)
        closedir(proc);
    // If several children match, this is the last one listed; with none it is -1. Callers must
    // check for a positive number before signalling, because kill() takes -1 to mean every process
    // it may reach.
    return found;
}

// Fixture for one conversation between real endpoints. The desktop is started once for the suite,
// while the bed with its relay, drivers and logged-in alice is new for each test. Tests act
// through widgets or through commands to bob, then poll the list, the log or bob's transcript,
// because the results arrive asynchronously.
class ConversationScreen : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(StringTable::main().loadApplicationTexts());
        std::string error;
        ASSERT_TRUE(CallsTest::CallsWindowBed::startDesktop(&error, false)) << error;
        QDir().mkpath(PTT_SCREENSHOT_DIR);
    }
    static void TearDownTestSuite() { CallsTest::CallsWindowBed::stopDesktop(); }

    // The order matters: the bed must run before beforeLogin() can reach the settings and bob, and
    // those settings must be in place before alice logs in. Each step stops the set-up when it
    // fails.
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(bed.start(&error)) << error;
        registerChatScreens();
        // A failed ASSERT inside the hook returns from the hook alone. This wrapper makes the
        // failure end SetUp too, instead of logging in with half the settings.
        ASSERT_NO_FATAL_FAILURE(beforeLogin());
        ASSERT_TRUE(bed.logInAlice(&error)) << error;
        // A fixed size gives the same row layout on each run, which the clicks by coordinates and
        // the screenshots rely on.
        bed.manager()->window()->resize(480, 720);
    }
    // Called between the start of the bed and the login; a derived fixture puts there what must be
    // known before logging in.
    virtual void beforeLogin() {}
    // Runs even when SetUp or the test stopped half way, so the manager and its tab bar may not
    // exist and bob may still be held still.
    void TearDown() override
    {
        // A stopped process handles no request to end until it is continued, so bob is woken
        // before the bed is stopped. The variable is positive just while a test holds him, which
        // also keeps -1 out of kill().
        if (stoppedBob > 0)
            ::kill(stoppedBob, SIGCONT);
        // The chat screens go first, with the work of their threads, while the engine is up.
        if (bed.manager() && bed.manager()->tabBarController())
            callsNavigation()->popToRootViewController(false);
        bed.stop();
    }

    std::string aor(const std::string& user) const { return bed.kamailio().aor(user); }
    VelkContact bobContact() const { return VelkContact(aor("bob").c_str(), "Bob"); }
    // Conversations are looked for on the navigation stack of the Calls tab, whichever kind of
    // peer they are with.
    NavigationController* callsNavigation() const
    {
        return bed.manager()->tabBarController()->navigationControllerAt(AppManager::CallsTab);
    }

    /* Opens the conversation as the contact details would, and waits until it has loaded. */
    ConversationViewController* open(const VelkContact& peer, int context)
    {
        bed.manager()->showConversationWithPeer(peer, bed.manager()->activeTabViewController(), context);
        // The cast gives null if another kind of screen is on top. That is recorded as a failure
        // and null is returned, so callers assert on the result before using it.
        auto* screen = qobject_cast<ConversationViewController*>(callsNavigation()->topViewController());
        EXPECT_NE(screen, nullptr);
        if (screen) {
            // Visible alone is not enough: until the screen has subscribed, a message sent by the
            // test could arrive with nobody following the rows.
            EXPECT_TRUE(waitUntil([&] { return screen->isVisible() && screen->isSubscribed(); }));
        }
        return screen;
    }
    // Counts the rows of the list's own model, so it tells what the user sees, not what the store
    // holds.
    static int rows(ConversationViewController* screen) { return screen->messageList()->chatModel()->rowCount(); }
    // Rows can be replaced by a reload or removed, so the polling conditions ask for the row again
    // each time rather than keep a pointer across a wait.
    static const ChatRow* row(ConversationViewController* screen, int i)
    {
        return screen->messageList()->chatModel()->rowAt(i);
    }
    // A row that does not exist yet gives an empty text. A wait can therefore compare the status
    // before the row has arrived and simply go on waiting.
    static QString statusOf(ConversationViewController* screen, int i)
    {
        const ChatRow* r = row(screen, i);
        return r ? r->message->statusLine().text : QString();
    }
    static void clickBubble(ConversationViewController* screen, int i)
    {
        ChatListView* list = screen->messageList();
        // Scrolling comes first because the row's layout is asked for afterwards and used as a
        // position in the viewport. With the two swapped, the click could land where the bubble
        // was before the scroll.
        list->scrollTo(list->chatModel()->index(i));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->rowLayout(i).bubble.center());
    }
    // Types one character at a time through key events, so the composer's own key handling and
    // button state are exercised. It asserts inside, so callers wrap it to stop with it.
    void typeAndSend(ConversationViewController* screen, const QString& text)
    {
        QPlainTextEdit* input = screen->composer()->textView();
        input->setFocus();
        for (const QChar c : text) {
            // The snowman in the first test is three UTF-8 bytes but one QChar, 0x2603 (9731), so
            // it takes the other branch; plain letters go through keyClicks.
            if (c.unicode() < 128) {
                QTest::keyClicks(input, QString(c));
            } else { // beyond what the key table knows: a key event carrying the text
                QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
                QApplication::sendEvent(input, &press);
            }
        }
        // The button must have been enabled by the typing alone; a click on a disabled button
        // would be ignored and the failure would show up later as a missing row.
        ASSERT_TRUE(screen->composer()->rightButton()->isEnabled());
        QTest::mouseClick(screen->composer()->rightButton(), Qt::LeftButton);
    }
    bool bobSends(const std::string& command)
    {
        // An answer that is not empty means the driver took the command, not that alice has the
        // message. Tests still wait for the row.
        return !bed.bob().command(command).empty();
    }
    void shot(const QString& name)
    {
        // qWait runs the event loop, so pending paint events are handled before the window is
        // grabbed.
        QTest::qWait(50); // let the list paint its last rows
        ShellTest::saveScreenshot(bed.manager()->window(), "chat-" + name);
    }

    CallsTest::CallsWindowBed bed;
    ServicesTest::LogLines log;
    // The process held with SIGSTOP, or -1. It is set back to -1 after SIGCONT, so TearDown has
    // nothing left to wake.
    pid_t stoppedBob = -1;
};

TEST_F(ConversationScreen, ReplyReachesBobAndItsStatusGoesFromSendingToItsTime)
{
    ASSERT_TRUE(bobSends("send-text " + aor("alice") + " Hi Alice"));
    ConversationViewController* screen = open(bobContact(), 1);
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->title(), "Bob");
    EXPECT_FALSE(bed.manager()->tabBarController()->tabBar()->isVisible()); // hidden while chatting
    // Bob's message was sent before the screen opened, so it may come with the first load or as a
    // later arrival. Waiting for one row accepts both.
    ASSERT_TRUE(waitUntil([&] { return rows(screen) == 1; }));
    EXPECT_EQ(row(screen, 0)->message->text(), "Hi Alice");
    EXPECT_FALSE(row(screen, 0)->textAboveBubble.isEmpty());

    // Bob holds still, so the message waits for its report.
    stoppedBob = childNamed("velk_driver");
    // Must hold before the kill below, as -1 would send the stop signal far beyond bob.
    ASSERT_GT(stoppedBob, 0);
    // SIGSTOP cannot be caught or ignored. Bob's driver answers nothing while it lasts, which
    // holds the message in its sending state long enough to be observed.
    ASSERT_EQ(::kill(stoppedBob, SIGSTOP), 0);
    ASSERT_NO_FATAL_FAILURE(typeAndSend(screen, QString::fromUtf8("Hello Bob \xE2\x98\x83")));
    EXPECT_TRUE(screen->composer()->textView()->toPlainText().isEmpty());
    EXPECT_FALSE(screen->composer()->rightButton()->isEnabled());
    ASSERT_TRUE(waitUntil([&] { return rows(screen) == 2 && statusOf(screen, 1) == localized("MessagesViewer_Sending"); }));
    shot("sending");

    // Taken while bob is still stopped, so the search below starts before anything he can print
    // once he continues.
    const size_t from = bed.bob().lineCount();
    ASSERT_EQ(::kill(stoppedBob, SIGCONT), 0);
    stoppedBob = -1;
    EXPECT_GE(bed.bob().waitFor("received text " + aor("alice") + " Hello Bob \xE2\x98\x83", 20000, from), 0)
        << bed.bob().transcript();
    // Sent: the status line is its time now.
    ASSERT_TRUE(waitUntil([&] {
        const ChatRow* r = row(screen, 1);
        // Both parts are needed: the message is no longer pending and the row shows its date. The
        // null check covers a poll made while the list has no such row.
        return r && !r->message->velkMessage().isPending() && statusOf(screen, 1) == QString::fromUtf8(r->message->velkMessage().date());
    }));
    EXPECT_FALSE(statusOf(screen, 1).isEmpty());
    EXPECT_EQ(row(screen, 1)->message->statusLine().color, QColor(Qt::gray));
    // The announcement and the report each reload, the sound plays once.
    ASSERT_TRUE(waitUntil([&] { return log.count("[ConversationViewController] Message just sent") >= 2; }));
    // Checked after at least two "just sent" lines, so a sound tied to each reload would already
    // have been counted twice.
    EXPECT_EQ(log.count(kSoundLine), 1);

    callsNavigation()->popViewController(false);
    EXPECT_TRUE(bed.manager()->tabBarController()->tabBar()->isVisible());
}

TEST_F(ConversationScreen, FailedSendOffersResendAndResendsOnClick)
{
    // Away from the proxy, bob cannot be reached: the message fails.
    size_t from = bed.bob().lineCount();
    ASSERT_EQ(bed.bob().command("disconnect"), "ok");
    // The test goes on once bob's registration is gone. Sending earlier could still reach him, and
    // the message would not fail.
    ASSERT_GE(bed.bob().waitFor("event SipUnregistered", 10000, from), 0) << bed.bob().transcript();
    ConversationViewController* screen = open(bobContact(), 1);
    ASSERT_NE(screen, nullptr);
    ASSERT_NO_FATAL_FAILURE(typeAndSend(screen, "Are you there?"));
    ASSERT_TRUE(waitUntil([&] { return rows(screen) == 1 && statusOf(screen, 0) == localized("MessagesViewer_TapToResend"); }));
    EXPECT_EQ(row(screen, 0)->message->statusLine().color, QColor(Qt::red));
    shot("failed-send");

    from = bed.bob().lineCount();
    ASSERT_EQ(bed.bob().command("connect"), "ok");
    ASSERT_GE(bed.bob().waitFor("event SipRegistered", 10000, from), 0);
    // The mark is moved again after the registration, so the text found next can only have been
    // printed after this point.
    from = bed.bob().lineCount();
    // Compared by difference, so sounds from the earlier part of the test do not matter: one more
    // than this is expected after the resend.
    const int sounds = log.count(kSoundLine);
    clickBubble(screen, 0);
    EXPECT_TRUE(log.waitFor("[BaseChatMessage] Resend failed message", 5000));
    EXPECT_GE(bed.bob().waitFor("received text " + aor("alice") + " Are you there?", 20000, from), 0)
        << bed.bob().transcript();
    ASSERT_TRUE(waitUntil([&] {
        // Still one row: the resend changes the state of the failed message in place and does not
        // add a second message below it.
        const ChatRow* r = row(screen, 0);
        return rows(screen) == 1 && r && !r->message->velkMessage().isFailed() &&
               !r->message->velkMessage().isPending();
    }));
    EXPECT_EQ(statusOf(screen, 0), QString::fromUtf8(row(screen, 0)->message->velkMessage().date()));
    EXPECT_TRUE(waitUntil([&] { return log.count(kSoundLine) == sounds + 1; }));

    // A sent message is not sent again by a click.
    const int resends = log.count("[BaseChatMessage] Resend failed message");
    clickBubble(screen, 0);
    // The click is delivered before mouseClick returns, so the count is compared directly, without
    // a wait.
    EXPECT_EQ(log.count("[BaseChatMessage] Resend failed message"), resends);
}

TEST_F(ConversationScreen, EachKindHasItsCellAndItsTap)
{
    const std::string to = aor("alice");
    const std::string group = "sip:team@" + bed.kamailio().domain;
    ASSERT_TRUE(bobSends("send-text " + to + " Text from Bob"));
    ASSERT_TRUE(bobSends("send-callback " + to));
    ASSERT_TRUE(bobSends("send-advert " + to + " " + group + " The Team"));
    ConversationViewController* screen = open(bobContact(), 1);
    ASSERT_NE(screen, nullptr);
    // Received while the screen is up reloads it as well.
    ASSERT_TRUE(waitUntil([&] { return rows(screen) == 3; }));
    // One more message is one row more: the conversation is not read again for it.
    const int loads = log.count("[ConversationViewModel] Fetch messages for");
    ASSERT_TRUE(bobSends("send-text " + to + " One more"));
    ASSERT_TRUE(waitUntil([&] { return rows(screen) == 4; }));
    EXPECT_EQ(log.count("[ConversationViewModel] Fetch messages for"), loads);

    struct Expected {
        BaseChatMessage::Kind kind;
        QString text;
        QColor bubble;
        bool label;
    };
    // Rows 0 and 1 have the sender label because the first two rows show it in any case. Rows 2
    // and 3 follow a message from the same sender, so theirs is absent. The bubble is green for
    // text and blue for the other two kinds.
    const std::vector<Expected> expected = {
        {BaseChatMessage::Kind::Text, "Text from Bob", ConversationViewModel::greenBubbleColor(), true},
        {BaseChatMessage::Kind::CallbackRequest, localized("MessagesViewer_CallbackRequest") + QString::fromUtf8(" \xF0\x9F\x93\x9E"),
         ConversationViewModel::blueBubbleColor(), true},
        {BaseChatMessage::Kind::GroupAdvert, localized("GroupDialog_GroupAdvertisement") + ": The Team",
         ConversationViewModel::blueBubbleColor(), false},
        {BaseChatMessage::Kind::Text, "One more", ConversationViewModel::greenBubbleColor(), false},
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const ChatRow* r = row(screen, int(i));
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->message->kind(), expected[i].kind);
        EXPECT_EQ(r->message->text(), expected[i].text);
        EXPECT_EQ(r->bubble.color, expected[i].bubble);
        EXPECT_FALSE(r->bubble.outgoing);
        // The label has no flag of its own in the row; it is present when the text above the
        // bubble is not empty.
        EXPECT_EQ(!r->textAboveBubble.isEmpty(), expected[i].label);
        EXPECT_EQ(statusOf(screen, int(i)), QString::fromUtf8(r->message->velkMessage().date()));
    }
    // Read, the one more as well.
    EXPECT_TRUE(waitUntil([&] { return bed.manager()->tabBarController()->badgeValue(AppManager::MessagesTab).isEmpty(); }));
    EXPECT_EQ(bed.service()->im()->countUserUnreadMessagesFor(QString::fromStdString(aor("bob"))), 0);
    shot("kinds");

    // A tap on an incoming bubble opens its sheet; on the row beside it, nothing.
    clickBubble(screen, 2);
    ASSERT_TRUE(waitUntil([&] { return ChatMessageActions::actionSheetOf(screen) != nullptr; }, 5000));
    QMenu* sheet = ChatMessageActions::actionSheetOf(screen);
    QStringList titles;
    for (QAction* action : sheet->actions())
        if (!action->isSeparator())
            titles << action->text();
    EXPECT_EQ(titles, (QStringList{localized("ContactList_Call"), localized("Groups_CreateGroup"), localized("ContactList_Cancel")}));
    // Closed before the next tap, so that a sheet found afterwards could only come from that tap.
    sheet->close();
    // An incoming bubble leaves room to its right, so 30 pixels past its edge, at the height of
    // its centre, is still the row but no longer the bubble.
    const QRect bubble = screen->messageList()->rowLayout(0).bubble;
    QTest::mouseClick(screen->messageList()->viewport(), Qt::LeftButton, {}, QPoint(bubble.right() + 30, bubble.center().y()));
    EXPECT_TRUE(log.contains("[ConversationViewController] Tapped cell at {"));
    EXPECT_EQ(ChatMessageActions::actionSheetOf(screen), nullptr);

    // Delete takes the row off the list until the next load.
    clickBubble(screen, 1);
    // The click was there to make row 1 current for the Delete key. An open menu would take the
    // key itself, so it is closed first and the list is given the focus.
    if (QMenu* open = ChatMessageActions::actionSheetOf(screen))
        open->close();
    screen->messageList()->setFocus();
    QTest::keyClick(screen->messageList(), Qt::Key_Delete);
    ASSERT_EQ(rows(screen), 3);
    // The advertisement was row 2 and has moved up into the place of the deleted callback request.
    EXPECT_EQ(row(screen, 1)->message->kind(), BaseChatMessage::Kind::GroupAdvert);
    ASSERT_TRUE(bobSends("send-text " + to + " Back again"));
    // Three rows were left, but five are expected: a received message after a removal loads the
    // whole conversation, which brings the deleted row back along with the new one.
    ASSERT_TRUE(waitUntil([&] { return rows(screen) == 5; }));
}

TEST_F(ConversationScreen, GroupComposerConnectsFirstThenSends)
{
    const VelkContact group(CallsTest::kGroupUri, "Team");
    ConversationViewController* screen = open(group, 2);
    ASSERT_NE(screen, nullptr);
    ChatComposer* composer = screen->composer();
    // Without a call to the group the composer offers Connect: the button works although the field
    // is empty, and the field takes no typing.
    EXPECT_EQ(composer->rightButton()->text(), localized("Initial_Connect"));
    EXPECT_EQ(composer->rightButtonWidth(), ConversationViewController::kConnectButtonWidth);
    EXPECT_TRUE(composer->rightButton()->isEnabled());
    EXPECT_TRUE(composer->textView()->isReadOnly());
    EXPECT_EQ(composer->textView()->placeholderText(), localized("MessagesViewer_Connect"));
    EXPECT_EQ(composer->leftButton(), nullptr); // no content server: no attach button
    shot("group-connect");

    const int announced = log.count("[ConversationViewController] Message just sent");
    QTest::mouseClick(composer->rightButton(), Qt::LeftButton);
    // The focus answered the INVITE: the call is up and the composer sends.
    ASSERT_TRUE(waitUntil([&] { return composer->rightButton()->text() == localized("MessagesViewer_Send"); }))
        << "the group call did not come up";
    // The button's new text is checked against the service, so the screen cannot claim a
    // connection that the call itself does not have.
    EXPECT_TRUE(bed.service()->callForContact(group).isConnected());
    EXPECT_EQ(composer->rightButtonWidth(), ConversationViewController::kConnectedButtonWidth);
    EXPECT_FALSE(composer->textView()->isReadOnly());
    EXPECT_EQ(composer->textView()->placeholderText(), localized("new_message"));
    EXPECT_FALSE(composer->rightButton()->isEnabled()); // until there is text
    // One button has two roles. This makes sure the click that connected the call was not also
    // handled as a send.
    EXPECT_EQ(log.count("[ConversationViewController] Message just sent"), announced); // Connect sent nothing

    // Once the call has gone, the next call notification brings Connect back.
    ASSERT_TRUE(bed.service()->disconnectFromCall(bed.service()->callForContact(group)));
    // The screen is not told by the test; it has to follow the end of the call by itself, and the
    // field becomes read-only with it.
    ASSERT_TRUE(waitUntil([&] { return composer->rightButton()->text() == localized("Initial_Connect"); }));
    EXPECT_TRUE(composer->textView()->isReadOnly());
}

TEST_F(ConversationScreen, AUserConversationIgnoresCallsAndTheServerOneTakesNoInput)
{
    ConversationViewController* user = open(bobContact(), 1);
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(user->composer()->rightButton()->text(), localized("MessagesViewer_Send"));
    EXPECT_FALSE(user->composer()->textView()->isReadOnly());
    // Leaves the first conversation, so the next one is opened from the same starting point.
    callsNavigation()->popViewController(false);

    // The peer is bob again and just the context differs, so the other title and the hidden
    // composer come from the context, not from the contact.
    ConversationViewController* server = open(bobContact(), 3);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->title(), localized("Messages_WebAdmin"));
    EXPECT_FALSE(server->composer()->isVisible());
}

TEST_F(ConversationScreen, EnterSendsShiftEnterStartsALineAndBlanksAreNotSent)
{
    ConversationViewController* screen = open(bobContact(), 1);
    ASSERT_NE(screen, nullptr);
    QPlainTextEdit* input = screen->composer()->textView();
    input->setFocus();
    // Marked before typing, as bob may print the received line before the wait for it begins.
    size_t from = bed.bob().lineCount();
    QTest::keyClicks(input, "Sent with Enter");
    QTest::keyClick(input, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return rows(screen) == 1 && row(screen, 0)->message->text() == "Sent with Enter"; }))
        << input->toPlainText().toStdString();
    EXPECT_TRUE(input->toPlainText().isEmpty());
    EXPECT_TRUE(row(screen, 0)->bubble.outgoing);
    EXPECT_GE(bed.bob().waitFor("received text " + aor("alice") + " Sent with Enter", 20000, from), 0)
        << bed.bob().transcript();
    shot("sent-with-enter");

    // Shift+Enter starts a second line; the keypad's Enter sends both.
    QTest::keyClicks(input, "first line");
    QTest::keyClick(input, Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(input, "second line");
    EXPECT_EQ(input->toPlainText(), "first line\nsecond line");
    // The text alone would not tell: Qt gives a line separator inside one block as "\n" too. Two
    // blocks show that Shift+Enter started a real new line.
    EXPECT_EQ(input->document()->blockCount(), 2);
    shot("two-lines");
    from = bed.bob().lineCount();
    // The keypad's Enter is a different key code from Return, so it needs its own check.
    QTest::keyClick(input, Qt::Key_Enter, Qt::KeypadModifier);
    ASSERT_TRUE(waitUntil([&] { return rows(screen) == 2; }));
    EXPECT_EQ(row(screen, 1)->message->text(), "first line\nsecond line");
    EXPECT_TRUE(input->toPlainText().isEmpty());
    // The wait matches the transcript up to the line break. The row's text checked above covers
    // both lines.
    EXPECT_GE(bed.bob().waitFor("received text " + aor("alice") + " first line", 20000, from), 0)
        << bed.bob().transcript();
    shot("sent-two-lines");

    // Blanks say nothing: the button stays off, and Enter sends nothing and keeps them.
    const int sending = log.count("Messages: Sending message");
    QTest::keyClicks(input, "   ");
    QTest::keyClick(input, Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(input, " ");
    EXPECT_FALSE(screen->composer()->rightButton()->isEnabled());
    QTest::keyClick(input, Qt::Key_Return);
    // Lets work already queued for the main thread run first. Without this a send could still be
    // waiting in the queue and the unchanged count would prove nothing.
    ServicesTest::drainMainQueue();
    EXPECT_EQ(log.count("Messages: Sending message"), sending);
    EXPECT_EQ(rows(screen), 2);
    // Three blanks, the line break and one blank are all still there: an Enter that sends nothing
    // must not clear the field either.
    EXPECT_EQ(input->toPlainText(), "   \n ");
}

/* With the content server: alice's settings name it before she logs in, bob's too. It takes
 * both users' logins: each engine uploads with its own, alice downloads with hers. */
class ConversationPhotos : public ConversationScreen {
protected:
    void beforeLogin() override
    {
        const Testbed::Kamailio& k = bed.kamailio();
        UploadServer::Options options;
        options.user = "alice";
        options.password = k.account("alice")->password;
        options.accounts = {{"bob", k.account("bob")->password}};
        // The folder does not exist at first, so requests for files in it fail until a test
        // creates it and saves something there.
        served = bed.home().path() + "/served"; // made by the test that serves from it
        options.files = served.toStdString();
        std::string error;
        ASSERT_TRUE(upload.start(options, &error)) << error;
        // Set before login and before a conversation opens: with an empty address attaching is
        // disallowed and the composer has no attach button.
        bed.service()->settings()->setString(VELK_SETTINGS_RCS_SERVER_URL, QString::fromStdString(upload.url()));
        // Bob is another process with settings of his own, so he is told through a driver command
        // and must confirm it with "ok".
        ASSERT_EQ(bed.bob().command("set " + std::to_string(VELK_SETTINGS_RCS_SERVER_URL) + " " + upload.url()), "ok");
    }
    /* A picture of its own colour, as a file of the test. */
    QString picture(const QString& name, const QColor& colour, QSize size = QSize(320, 240))
    {
        // One flat colour means that any pixel of a scaled, uploaded or downloaded copy can be
        // compared with the original.
        QImage image(size, QImage::Format_RGB32);
        image.fill(colour);
        const QString path = bed.home().path() + "/" + name;
        // An ASSERT cannot be used in a function that returns a value, so a failed save is
        // recorded and the path is returned all the same.
        EXPECT_TRUE(image.save(path));
        return path;
    }
    // One request per line as compact JSON, used to explain a failed wait.
    static std::string requestsOf(const UploadServer& server)
    {
        std::string text;
        for (const QJsonObject& request : server.requests())
            text += QJsonDocument(request).toJson(QJsonDocument::Compact).toStdString() + "\n";
        return text;
    }
    static ImagePreviewNavigation* previewOf(ConversationViewController* screen)
    {
        // Searches the whole window, as the preview is not necessarily a child of the screen. Null
        // means that no preview exists, which is how the tests see that closing has finished.
        return screen->window()->findChild<ImagePreviewNavigation*>();
    }

    /* The content server's answers to the GETs of that path that got past its Digest
     * challenge, in order. */
    std::vector<int> answersTo(const QString& path) const
    {
        std::vector<int> statuses;
        for (const QJsonObject& request : upload.requests())
            if (request.value("method").toString() == "GET" && request.value("path").toString() == path &&
                request.value("status").toInt() != 401)
                statuses.push_back(request.value("status").toInt());
        return statuses;
    }

    // Members are destroyed after TearDown, so this server is still there while the base fixture
    // takes down the screens and the engine that may be using it.
    UploadServer upload;
    QString served;
};

TEST_F(ConversationPhotos, PickedPhotoIsConfirmedUploadedAndReachesBob)
{
    const QString file = picture("beach.png", QColor(230, 160, 40));
    ConversationViewController* screen = open(bobContact(), 1);
    ASSERT_NE(screen, nullptr);
    QToolButton* attach = screen->composer()->leftButton();
    ASSERT_NE(attach, nullptr);
    QTest::mouseClick(attach, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return screen->attachSheet() != nullptr; }, 5000));
    QMenu* sheet = screen->attachSheet();
    QStringList titles;
    for (QAction* action : sheet->actions())
        if (!action->isSeparator())
            titles << action->text();
    // This desktop build reads no camera: the library and Cancel only.
    EXPECT_EQ(titles, (QStringList{localized("MessagesViewer_Gallery"), localized("Messages_Cancel")}));
    // Clicks the place of the first entry inside the menu instead of triggering the action, so the
    // menu handles a real mouse press.
    QTest::mouseClick(sheet, Qt::LeftButton, {}, sheet->actionGeometry(sheet->actions().first()).center());

    ASSERT_TRUE(waitUntil([&] { return screen->imagePicker() && screen->imagePicker()->fileDialog(); }, 5000));
    QFileDialog* dialog = screen->imagePicker()->fileDialog();
    ASSERT_TRUE(waitUntil([&] { return dialog->isVisible(); }, 5000));
    // The name of the field inside Qt's own file dialog. A native dialog would have no such child,
    // and the check below would stop the test.
    auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(name, nullptr);
    QTest::keyClicks(name, file);
    QTest::keyClick(name, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return screen->imagePicker()->sendPrompt() != nullptr; }, 5000));
    // The prompt shows what would be sent.
    QMessageBox* prompt = screen->imagePicker()->sendPrompt();
    ASSERT_TRUE(waitUntil([&] { return prompt->isVisible(); }, 5000));
    const QPixmap thumbnail = prompt->iconPixmap();
    ASSERT_FALSE(thumbnail.isNull());
    EXPECT_LE(std::max(thumbnail.width(), thumbnail.height()), ImagePickerController::kThumbnailSide);
    // Scaling a flat colour does not change it, so the centre pixel is compared exactly.
    EXPECT_EQ(thumbnail.toImage().pixelColor(thumbnail.width() / 2, thumbnail.height() / 2), QColor(230, 160, 40));
    ShellTest::saveScreenshot(prompt, "chat-send-prompt");
    auto* yes = screen->imagePicker()->sendPrompt()->findChild<QPushButton*>("imageSendYes");
    ASSERT_NE(yes, nullptr);
    // Marked before the confirming click, so that a quick delivery is not missed.
    const size_t from = bed.bob().lineCount();
    QTest::mouseClick(yes, Qt::LeftButton);

    // The file picked was a PNG, yet bob is told of a JPEG: the picture is encoded anew before the
    // upload. The address must lie under the server's files folder.
    EXPECT_GE(bed.bob().waitFor("received media " + aor("alice") + " image/jpeg " + upload.url() + "/files/", 30000, from), 0)
        << bed.bob().transcript();
    EXPECT_EQ(upload.authorised("POST").size(), 1u);
    ASSERT_TRUE(waitUntil([&] {
        const ChatRow* r = row(screen, 0);
        // The row can appear before the upload is over, so the wait also asks for a media message
        // that is no longer pending and has its picture loaded.
        return rows(screen) == 1 && r->message->isMedia() && !r->message->velkMessage().isPending() &&
               !r->message->photo().isNull();
    }));
    const ChatRow* sent = row(screen, 0);
    EXPECT_TRUE(sent->bubble.outgoing);
    const QColor colour = sent->message->photo().pixelColor(10, 10);
    EXPECT_NEAR(colour.red(), 230, 3); // the JPEG keeps the colour, near enough
    EXPECT_NEAR(colour.green(), 160, 3);
    EXPECT_NEAR(colour.blue(), 40, 3);
    EXPECT_EQ(statusOf(screen, 0), QString::fromUtf8(sent->message->velkMessage().date()));
    shot("photo-sent");

    // A pasted picture is sent at once, without the prompt; pasted text is just pasted.
    QPlainTextEdit* input = screen->composer()->textView();
    input->setFocus();
    QImage pasted(60, 40, QImage::Format_RGB32);
    pasted.fill(QColor(90, 30, 200));
    QApplication::clipboard()->setImage(pasted);
    const size_t beforePaste = bed.bob().lineCount();
    QTest::keyClick(input, Qt::Key_V, Qt::ControlModifier);
    EXPECT_TRUE(input->toPlainText().isEmpty());
    // Checked right after the key press: no prompt may be waiting for an answer, otherwise the
    // picture would not have been sent directly.
    EXPECT_EQ(screen->imagePicker()->sendPrompt(), nullptr);
    EXPECT_GE(bed.bob().waitFor("received media " + aor("alice") + " image/jpeg ", 30000, beforePaste), 0)
        << bed.bob().transcript();
    EXPECT_TRUE(waitUntil([&] { return rows(screen) == 2 && row(screen, 1)->message->isMedia(); }));
    QApplication::clipboard()->setText("pasted words");
    QTest::keyClick(input, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(input->toPlainText(), "pasted words");
}

TEST_F(ConversationPhotos, BobsPhotoDownloadsAndOpensInThePreview)
{
    const std::string to = aor("alice");
    ASSERT_TRUE(bobSends("send-text " + to + " Look at this"));
    ASSERT_TRUE(bobSends("send-callback " + to));
    ASSERT_TRUE(bobSends("send-advert " + to + " sip:team@" + bed.kamailio().domain + " The Team"));
    const QString file = picture("forest.png", QColor(40, 150, 60), QSize(640, 480));
    size_t from = bed.bob().lineCount();
    ASSERT_TRUE(bobSends("send-media " + to + " image/png " + file.toStdString()));
    // Bob has to upload the picture before he can send its message. The text "sent " in his
    // transcript marks the end of both.
    ASSERT_GE(bed.bob().waitFor("sent ", 30000, from), 0) << bed.bob().transcript() << requestsOf(upload);

    ConversationViewController* screen = open(bobContact(), 1);
    ASSERT_NE(screen, nullptr);
    ASSERT_TRUE(waitUntil([&] { return rows(screen) == 4; })) << rows(screen) << " rows; " << requestsOf(upload);
    // Shown, so fetched from the content server with alice's login, then stored and shown.
    ASSERT_TRUE(waitUntil([&] { return row(screen, 3) && !row(screen, 3)->message->photo().isNull(); }))
        << "the photo did not download";
    const ChatRow* photo = row(screen, 3);
    // This picture stays a PNG, which loses nothing, so the colour must match exactly, unlike the
    // JPEG sent from the picker.
    EXPECT_EQ(photo->message->photo().pixelColor(20, 20), QColor(40, 150, 60));
    EXPECT_EQ(photo->bubble.color, ConversationViewModel::blueBubbleColor());
    EXPECT_FALSE(QString::fromUtf8(photo->message->velkMediaMessage().localUrl()).contains('/')); // a file name
    std::vector<QJsonObject> gets; // the content's, not bob's upload's questions
    // Bob's engine also makes GET requests while uploading. Those carry get_upload_info in their
    // query and are left out, so that what remains is the fetching of content.
    for (const QJsonObject& get : upload.authorised("GET"))
        if (!get.value("query").toString().contains("get_upload_info"))
            gets.push_back(get);
    ASSERT_EQ(gets.size(), 1u); // one download, however often the bubble was painted
    EXPECT_EQ(gets[0].value("user").toString(), "alice");
    shot("kinds-with-photo");

    clickBubble(screen, 3);
    // The preview exists before its opening has ended. Waiting for the transition as well means
    // that the picture and the Back button are used in their final state.
    ASSERT_TRUE(waitUntil([&] { return previewOf(screen) && previewOf(screen)->isVisible() && !previewOf(screen)->isTransitioning(); }, 10000));
    ImagePreviewNavigation* preview = previewOf(screen);
    EXPECT_EQ(preview->preview()->image().size(), QSize(640, 480)); // the full picture, read again
    ASSERT_NE(screen->selectedView(), nullptr);
    // The selected view is the list's own view of the photo, the same one that must be visible
    // again after closing.
    EXPECT_EQ(screen->selectedView(), screen->messageList()->mediaView());
    shot("photo-preview");

    QTest::mouseClick(preview->preview()->backButton(), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return previewOf(screen) == nullptr; }, 10000));
    EXPECT_TRUE(screen->messageList()->mediaView()->isVisible());
    EXPECT_TRUE(screen->isVisible());

    // Escape closes it as well, and the keyboard is back where it was: in the list clicked.
    clickBubble(screen, 3);
    ASSERT_TRUE(waitUntil([&] { return previewOf(screen) && previewOf(screen)->isVisible() && !previewOf(screen)->isTransitioning(); }, 10000));
    QWidget* focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr);
    // The focus must have moved into the preview, because the Escape sent next goes to whichever
    // widget has it.
    EXPECT_TRUE(previewOf(screen)->isAncestorOf(focused) || focused == previewOf(screen));
    QTest::keyClick(focused, Qt::Key_Escape);
    EXPECT_TRUE(waitUntil([&] { return previewOf(screen) == nullptr; }, 10000));
    EXPECT_EQ(QApplication::focusWidget(), screen->messageList());
    shot("photo-preview-closed-by-escape");

    // The photo's row goes while the preview is up: closing it still ends, without a zoom.
    clickBubble(screen, 3);
    ASSERT_TRUE(waitUntil([&] { return previewOf(screen) && !previewOf(screen)->isTransitioning(); }, 10000));
    // Sets the row directly, as a click on the bubble is not possible in the usual way with the
    // preview up. Delete then acts on the photo.
    screen->messageList()->setCurrentIndex(screen->messageList()->chatModel()->index(3));
    QTest::keyClick(screen->messageList(), Qt::Key_Delete);
    ASSERT_EQ(rows(screen), 3);
    // With its row gone the list has no view of the photo left, so closing has nothing to return
    // to and must still finish.
    ASSERT_TRUE(waitUntil([&] { return screen->messageList()->mediaView() == nullptr; }, 5000));
    QTest::mouseClick(previewOf(screen)->preview()->backButton(), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return previewOf(screen) == nullptr; }, 10000));
    EXPECT_TRUE(screen->isVisible());
}

/* A photo whose download fails is fetched once, however often its row is painted; its place
 * says so, and a click tries again. */
TEST_F(ConversationPhotos, AFailedPhotoDownloadIsTriedOnceAndAgainOnClick)
{
    // Bob's photo, as the engine stores it on receipt, at an address that serves nothing yet.
    const QString path = "/later/forest.png";
    const std::string url = upload.url() + path.toStdString();
    VelkMediaMessage received(bobContact(), "", "image/png");
    received.setRemoteUrl(url.c_str());
    // The call id identifies the message in the store, so it needs a value of its own here, where
    // no SIP message supplies one.
    received.setCallId("photo-later@test");
    received.setDate("Dec 24, 8:30:00");
    received.setFlags(VELK_MESSAGE_FLAG_UNREAD);
    // Written straight into the store before the screen opens, so the message comes with the first
    // load and its download starts from there.
    VelkIm::im(bed.service()->core())->update(received);

    ConversationViewController* screen = open(bobContact(), 1);
    ASSERT_NE(screen, nullptr);
    ASSERT_TRUE(waitUntil([&] { return rows(screen) == 1; }));
    ASSERT_TRUE(log.waitFor("[ConversationViewController] Could not fetch from nil URL", 20000));
    // Exactly one answer, a 404: the request passed the login and failed because the file is
    // missing, not because access was refused.
    ASSERT_TRUE(waitUntil([&] { return answersTo(path) == std::vector<int>{404}; }));
    ChatListView* list = screen->messageList();
    for (int i = 0; i < 5; ++i) {
        // repaint() paints at once, unlike update(), which may merge several requests into one.
        // Each round is therefore a real chance for a second download to start.
        list->viewport()->repaint();
        QApplication::processEvents();
    }
    // A new size makes the rows lay themselves out again, another path by which painting could ask
    // for the picture.
    bed.manager()->window()->resize(520, 760);
    QApplication::processEvents();
    bed.manager()->window()->resize(480, 720);
    QApplication::processEvents();
    list->viewport()->repaint();
    // Still one after six explicit repaints and two resizes, so the failure is remembered between
    // paints.
    EXPECT_EQ(log.count(QString("[RCSContentService]: Trigger download: ") + url.c_str()), 1);
    EXPECT_EQ(log.count("[RCSContentService] Error:"), 1);
    EXPECT_TRUE(screen->hasFailedDownload(row(screen, 0)->message->velkMediaMessage()));

    // The photo's place says that a tap tries again: words painted over its placeholder.
    auto wordsIn = [&](const QRect& rect) {
        const QImage painted = list->viewport()->grab(rect).toImage();
        int white = 0;
        // Adds one for each pixel that is exactly white, the colour of the words. Blended pixels
        // at the edges of letters do not count.
        for (int y = 0; y < painted.height(); ++y)
            for (int x = 0; x < painted.width(); ++x)
                white += painted.pixelColor(x, y) == QColor(Qt::white);
        return white;
    };
    const QRect place = list->rowLayout(0).content;
    // A low bound rather than an exact number, since fonts differ between machines: more than 20
    // white pixels are taken as words being there.
    EXPECT_GT(wordsIn(place), 20);
    shot("photo-download-failed");

    // Once the server has it, a click fetches it again and the bubble shows the picture.
    ASSERT_TRUE(QDir().mkpath(served + "/later"));
    QImage forest(320, 240, QImage::Format_RGB32);
    forest.fill(QColor(40, 150, 60));
    // The path begins with a slash, so this puts the file at later/forest.png inside the served
    // folder, the place the stored address asks for.
    ASSERT_TRUE(forest.save(served + path));
    clickBubble(screen, 0);
    ASSERT_TRUE(waitUntil([&] { return row(screen, 0) && !row(screen, 0)->message->photo().isNull(); }, 20000))
        << ::testing::PrintToString(answersTo(path));
    // The earlier failure and one success, in that order: the click made a single new request and
    // nothing was fetched in between.
    EXPECT_EQ(answersTo(path), (std::vector<int>{404, 200}));
    EXPECT_EQ(row(screen, 0)->message->photo().pixelColor(10, 10), QColor(40, 150, 60));
    EXPECT_EQ(screen->imagePicker(), nullptr);
    EXPECT_EQ(previewOf(screen), nullptr); // the click fetched, it opened nothing
    shot("photo-download-tried-again");
}

} // namespace
