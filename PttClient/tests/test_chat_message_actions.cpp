// What a tap on a chat message does, driven like a user: the action sheets of incoming
// messages and their actions, the resend of failed outgoing ones through the real message
// service and store, and the photo preview.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <QAction>
#include <QDir>
#include <QGraphicsOpacityEffect>
#include <QImage>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include "app_shell.h"
#include "chat_message_actions.h"
#include "chat_screen_double.h"
#include "image_preview_controller.h"
#include "message_service.h"
#include "message_store_fixture.h"
#include "qstring_print.h"
#include "string_table.h"

namespace {

// Messages are planted with this text as their date. Sending replaces it, so wasSentAgain only has
// to compare the date with it.
const char* const kPlantedDate = "Never";

/* The shell's navigation as the chat message asks for it, noted. */
class RecordingShell : public AppShell {
public:
    // The calls with empty bodies play no part in these tests. The others record their arguments,
    // so that a test can check both what was asked for and how often.
    void displayStartupView() override {}
    void displayAppView() override {}
    void showHUD(const QString&) override {}
    void hideHUD() override {}
    void showInAppNotification(const QString& text) override { notices << text; }
    void showIncomingCallView(const VelkCall&) override {}
    void updateMessageTabBadge() override {}
    void showCallsTab() override { ++callsTabShown; }
    void showAddNewUser(const VelkUser& user) override { users.push_back(user); }
    void showAddNewGroup(const VelkGroup& group) override { groups.push_back(group); }

    QStringList notices;
    int callsTabShown = 0;
    std::vector<VelkUser> users;
    std::vector<VelkGroup> groups;
};

/* A bubble: its text colours, and a media view inside the chat screen. */
class BubbleCell : public ChatMessageCell {
public:
    // The media view belongs to the chat screen; the cell only points to it and must not delete
    // it.
    explicit BubbleCell(QWidget* media) : media_(media) {}
    void setTextColor(const QColor& color) override { textColor = color; }
    void setLinkTextAttributes(const BaseChatMessage::LinkTextAttributes& attributes) override
    {
        linkColor = attributes.foreground;
        linkUnderlined = attributes.underline;
    }
    QWidget* mediaView() const override { return media_; }

    // Both colours start as invalid QColors, which lets a test recognise a cell whose colours were
    // never set.
    QColor textColor;
    QColor linkColor;
    bool linkUnderlined = false;

private:
    QWidget* media_;
};

QStringList actionTexts(QMenu* sheet)
{
    QStringList texts;
    // A separator is also a QAction in the menu's list, so it is skipped to leave only the entries
    // a user can choose.
    for (QAction* action : sheet->actions())
        if (!action->isSeparator())
            texts << action->text();
    return texts;
}

// Gives nullptr if no entry has this text. The tests trigger the result directly, so they ask only
// for entries their sheet is expected to have.
QAction* actionNamed(QMenu* sheet, const QString& text)
{
    for (QAction* action : sheet->actions())
        if (action->text() == text)
            return action;
    return nullptr;
}

class ChatMessageTaps : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(StringTable::main().loadApplicationTexts()); }
    void SetUp() override
    {
        ASSERT_TRUE(store.isValid());
        // The store's directory also serves as the download directory, which is why writePhoto
        // saves there.
        BaseChatMessage::setImageDownloadDirectory(store.path());
        service = MessageService::initWithVelk(store.core);
        // The second argument is what the actions run to place a call. Here it only collects the
        // contact, so no call is started.
        actions.reset(new ChatMessageActions(service.get(), [this](const VelkContact& c) { called.push_back(c); }));
        // The shell is registered globally by address, so TearDown has to take it back before the
        // fixture's member is destroyed.
        setAppShell(&shell);
        ASSERT_TRUE(chatWindow.show());
        cell.reset(new BubbleCell(screen->media));
    }
    void TearDown() override
    {
        setAppShell(nullptr);
        BaseChatMessage::setImageDownloadDirectory(QString());
    }

    /* The conversation with Bob as the store gives it back, after planting one message. */
    ChatMessagePtr storedMessage(const VelkMessage& message, uint32_t flags)
    {
        // The message goes through the store and is loaded again, so the tests work on what the
        // service really returns and not on the object they built.
        store.plant(message, flags, kPlantedDate);
        ChatMessageList loaded;
        // The callback fills a local variable that is read on the next lines, so this relies on
        // the service calling it before it returns.
        EXPECT_TRUE(service->loadUserMessagesFor("sip:bob@poc.test", [&](const ChatMessageList& m) { loaded = m; }));
        EXPECT_FALSE(loaded.empty());
        // The list ends with the newest message, so the last entry is the one just planted, even
        // when earlier rounds left others in the conversation.
        return loaded.empty() ? nullptr : loaded.back();
    }

    // Configuring comes before the tap, because it gives the message the screen on which a sheet
    // or preview is presented. The message is returned so that a test can look at its state
    // afterwards.
    ChatMessagePtr tapped(const VelkMessage& message, uint32_t flags)
    {
        ChatMessagePtr chat = storedMessage(message, flags);
        if (!chat)
            return chat;
        actions->configureForCell(chat, *cell, screen);
        actions->didTapOnCell(chat, *cell);
        return chat;
    }

    /* Whether the engine sent the message again: sending stamps it anew. */
    static bool wasSentAgain(const ChatMessagePtr& chat)
    {
        return QString::fromUtf8(chat->velkMessage().date()) != kPlantedDate;
    }

    // Searches the window's children at every call, so it gives nullptr before a preview has
    // opened and again once it has been deleted.
    ImagePreviewNavigation* preview() const { return window.findChild<ImagePreviewNavigation*>(); }

    void writePhoto(const QString& name)
    {
        // The content is PNG whatever the name says, since the tests use names without an
        // extension.
        QImage image(640, 480, QImage::Format_RGB32);
        image.fill(QColor(200, 80, 60));
        ASSERT_TRUE(image.save(store.path() + "/" + name, "PNG"));
    }

    MessageStoreCore store;
    std::unique_ptr<MessageService> service;
    // Holds a plain pointer to the service. Members are destroyed in reverse order, so declaring
    // it after the service makes it go first.
    std::unique_ptr<ChatMessageActions> actions;
    std::vector<VelkContact> called;
    RecordingShell shell;
    ChatWindow chatWindow;
    // This reference and the screen pointer below are taken from chatWindow, which therefore has
    // to be declared before them.
    QWidget& window = chatWindow.window;
    ChatScreenDouble* screen = chatWindow.screen;
    std::unique_ptr<BubbleCell> cell;
};

TEST_F(ChatMessageTaps, IncomingMessagesOpenTheirActionSheet)
{
    const struct {
        const char* name;
        VelkMessage message;
        QStringList actions;
    } cases[] = {
        {"text", VelkTextMessage(bob(), "hi"), {"Call", "Add contact", "Cancel"}},
        {"callback request", VelkCallbackRequest(bob()), {"Call", "Cancel"}},
        {"group advertisement", VelkGroupAdvert(bob(), team()), {"Call", "Create group", "Cancel"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChatMessagePtr chat = tapped(c.message, 0);
        // Looked up through the screen, since the tap itself returns no sheet.
        QMenu* sheet = ChatMessageActions::actionSheetOf(screen);
        ASSERT_NE(sheet, nullptr);
        EXPECT_EQ(actionTexts(sheet), c.actions);
        QDir().mkpath(PTT_SCREENSHOT_DIR);
        // Spaces in the case name become hyphens, so "callback request" is saved as
        // chat-action-sheet-callback-request.png.
        sheet->grab().save(QString(PTT_SCREENSHOT_DIR) + "/chat-action-sheet-" + QString(c.name).replace(' ', '-') + ".png");
        // The sheet is deleted some time after the action, not during it. The QPointer turns null
        // at that moment, and waiting for it keeps this sheet from being found in the next round.
        QPointer<QMenu> gone(sheet);
        actionNamed(sheet, "Cancel")->trigger();
        EXPECT_TRUE(QTest::qWaitFor([&] { return gone.isNull(); }, 5000));
        EXPECT_FALSE(wasSentAgain(chat));
    }
    // Cancel was chosen on all three sheets, so neither a call nor a change of tab may have been
    // recorded.
    EXPECT_TRUE(called.empty());
    EXPECT_EQ(shell.callsTabShown, 0);
}

TEST_F(ChatMessageTaps, CallAndAddActOnThePeerOrTheAdvertisedGroup)
{
    tapped(VelkTextMessage(bob(), "hi"), 0);
    actionNamed(ChatMessageActions::actionSheetOf(screen), "Call")->trigger();
    ASSERT_EQ(called.size(), 1u);
    EXPECT_STREQ(called[0].uri(), "sip:bob@poc.test");
    // A call also brings the calls tab to the front.
    EXPECT_EQ(shell.callsTabShown, 1);

    tapped(VelkTextMessage(bob(), "again"), 0);
    actionNamed(ChatMessageActions::actionSheetOf(screen), "Add contact")->trigger();
    ASSERT_EQ(shell.users.size(), 1u);
    EXPECT_STREQ(shell.users[0].uri(), "sip:bob@poc.test");
    EXPECT_STREQ(shell.users[0].name(), "Bob");

    // The advertised group, not the member who advertised it.
    tapped(VelkGroupAdvert(bob(), team()), 0);
    // "Call" is on the sheets of the text messages too, where it leads to Bob. The team's address
    // therefore also shows that the newest sheet was used.
    actionNamed(ChatMessageActions::actionSheetOf(screen), "Call")->trigger();
    ASSERT_EQ(called.size(), 2u);
    EXPECT_STREQ(called[1].uri(), "sip:team@poc.test");

    // The owner flag and a type are set on purpose, to see what is carried over. The shell
    // receives the address and name, but not the flag, and the type comes out as chat.
    VelkGroup advertised("sip:crew@poc.test", "Crew");
    advertised.enableFlag(VELK_GROUP_FLAG_OWNED);
    advertised.setType(1);
    tapped(VelkGroupAdvert(bob(), advertised), 0);
    actionNamed(ChatMessageActions::actionSheetOf(screen), "Create group")->trigger();
    ASSERT_EQ(shell.groups.size(), 1u);
    EXPECT_STREQ(shell.groups[0].uri(), "sip:crew@poc.test");
    EXPECT_STREQ(shell.groups[0].name(), "Crew");
    EXPECT_FALSE(shell.groups[0].flag(VELK_GROUP_FLAG_OWNED));
    EXPECT_EQ(shell.groups[0].type(), VELK_GROUP_TYPE_CHAT);
    // Creating the group must not also add Bob, who advertised it; the one user is from "Add
    // contact" above.
    EXPECT_TRUE(shell.users.size() == 1u);
}

TEST_F(ChatMessageTaps, SheetKeepsItsMessageUntilItHasGone)
{
    // A weak pointer watches the message without keeping it alive. After the inner block the test
    // holds no reference, so the sheet's own must be what keeps the message valid for "Call".
    std::weak_ptr<BaseChatMessage> weak;
    {
        ChatMessagePtr chat = tapped(VelkCallbackRequest(bob()), 0);
        weak = chat;
    }
    QMenu* sheet = ChatMessageActions::actionSheetOf(screen);
    ASSERT_NE(sheet, nullptr);
    EXPECT_FALSE(weak.expired());
    actionNamed(sheet, "Call")->trigger();
    EXPECT_EQ(called.size(), 1u);
    // The reference is dropped only when the sheet is deleted, which needs the event loop to run,
    // hence the wait.
    EXPECT_TRUE(QTest::qWaitFor([&] { return weak.expired(); }, 5000));
}

TEST_F(ChatMessageTaps, OnlyAFailedOutgoingMessageIsSentAgain)
{
    const uint32_t OUT = VELK_MESSAGE_FLAG_OUTGOING, PENDING = VELK_MESSAGE_FLAG_PENDING,
                   FAILED = VELK_MESSAGE_FLAG_FAILED;
    // Outgoing and failed together decide. Pending doesn't prevent a resend, although such a
    // message's status line reads "Sending...", and a failed message that came in is not sent.
    // Failed media is sent again even though its file does not exist.
    const struct {
        const char* name;
        VelkMessage message;
        uint32_t flags;
        bool resent;
    } cases[] = {
        {"failed text", VelkTextMessage(bob(), "t"), OUT | FAILED, true},
        {"failed callback request", VelkCallbackRequest(bob()), OUT | FAILED, true},
        {"failed group advertisement", VelkGroupAdvert(bob(), team()), OUT | FAILED, true},
        {"failed media", VelkMediaMessage(bob(), "/x/none.png", "image/png"), OUT | FAILED, true},
        {"sent text", VelkTextMessage(bob(), "t"), OUT, false},
        {"pending text", VelkTextMessage(bob(), "t"), OUT | PENDING, false},
        {"pending and failed text", VelkTextMessage(bob(), "t"), OUT | PENDING | FAILED, true},
        {"incoming failed media", VelkMediaMessage(bob(), "/x/none.png", "image/png"), FAILED, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChatMessagePtr chat = tapped(c.message, c.flags);
        ASSERT_NE(chat, nullptr);
        EXPECT_EQ(wasSentAgain(chat), c.resent);
        if (c.resent) {
            // Sending again; not connected here, so the store has it failed once more.
            EXPECT_EQ(chat->statusLine().text, "Sending...");
            ChatMessagePtr reloaded;
            service->loadUserMessagesFor("sip:bob@poc.test", [&](const ChatMessageList& m) { reloaded = m.back(); });
            ASSERT_NE(reloaded, nullptr);
            // The same call id shows that the resend reused the stored message: a newly added one
            // would be the last in the list with an id of its own.
            EXPECT_STREQ(reloaded->velkMessage().callId(), chat->velkMessage().callId());
            EXPECT_EQ(reloaded->statusLine().text, "Not sent. Tap to resend");
        }
        // Tapping an outgoing message opens no sheet. The incoming media row would open a preview,
        // but its file is missing, so there is none either.
        EXPECT_EQ(ChatMessageActions::actionSheetOf(screen), nullptr);
        EXPECT_EQ(preview(), nullptr);
    }
}

TEST_F(ChatMessageTaps, PhotoOpensThePreviewFromItsBubble)
{
    writePhoto("img-holiday");
    // The folder doesn't exist and the type says JPEG while the file is a PNG. The photo is still
    // found by its name and recognised by its content.
    ChatMessagePtr chat = tapped(VelkMediaMessage(bob(), "/elsewhere/img-holiday", "image/jpeg"), 0);
    ASSERT_NE(chat, nullptr);
    EXPECT_FALSE(chat->photo().isNull());
    // The screen has noted the bubble's media view as the selected one, the place the preview
    // opens from.
    EXPECT_EQ(screen->selectedView(), screen->media);
    ImagePreviewNavigation* navigation = preview();
    ASSERT_NE(navigation, nullptr);
    EXPECT_EQ(navigation->presentingScreen(), screen);
    // The opening is animated, so the screenshot and the click on the back button wait until it is
    // over.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !navigation->isTransitioning(); }, 5000));
    EXPECT_EQ(navigation->preview()->image().size(), QSize(640, 480));
    EXPECT_TRUE(navigation->isVisible());
    QDir().mkpath(PTT_SCREENSHOT_DIR);
    window.grab().save(QString(PTT_SCREENSHOT_DIR) + "/chat-photo-preview.png");
    EXPECT_FALSE(wasSentAgain(chat));

    QPointer<ImagePreviewNavigation> open(navigation);
    QTest::mouseClick(navigation->preview()->backButton(), Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return open.isNull(); }, 5000));
    // After closing, no graphics effect may remain on the bubble, or the photo in the chat would
    // keep being drawn through it.
    EXPECT_EQ(screen->media->graphicsEffect(), nullptr);
}

TEST_F(ChatMessageTaps, PhotoThatCannotBeReadIsANoticeNotAPreview)
{
    // The empty path names no file, so loading gives a null image and the user gets the notice
    // instead of an empty preview.
    tapped(VelkMediaMessage(bob(), "", "image/png"), 0);
    EXPECT_EQ(preview(), nullptr);
    EXPECT_EQ(shell.notices, QStringList{"The picture is not available"});
}

TEST_F(ChatMessageTaps, WithoutItsScreenATapPresentsNothingButStillResends)
{
    ChatMessagePtr incoming = storedMessage(VelkTextMessage(bob(), "hi"), 0);
    ChatMessagePtr failed = storedMessage(VelkTextMessage(bob(), "lost"), VELK_MESSAGE_FLAG_OUTGOING | VELK_MESSAGE_FLAG_FAILED);
    // The photo is readable, so a preview that fails to appear can only be due to the screen that
    // has gone.
    writePhoto("img-p");
    ChatMessagePtr photo = storedMessage(VelkMediaMessage(bob(), "img-p", "image/png"), 0);
    // A second screen, separate from the fixture's, so that it can be deleted between configuring
    // and tapping. Deleting a child widget also removes it from its parent, so the window won't
    // delete it again.
    auto* gone = new ChatScreenDouble(&window);
    for (const ChatMessagePtr& chat : {incoming, failed, photo})
        actions->configureForCell(chat, *cell, gone);
    delete gone;
    for (const ChatMessagePtr& chat : {incoming, failed, photo})
        actions->didTapOnCell(chat, *cell);
    // The fixture's own screen is still there, and nothing may be presented on it in place of the
    // deleted one.
    EXPECT_EQ(ChatMessageActions::actionSheetOf(screen), nullptr);
    EXPECT_EQ(preview(), nullptr);
    EXPECT_EQ(screen->selectedView(), nullptr);
    EXPECT_TRUE(wasSentAgain(failed));
}

TEST_F(ChatMessageTaps, TextBubblesTakeTheMessagesColours)
{
    const struct {
        const char* name;
        VelkMessage message;
        uint32_t flags;
        QColor text; // invalid: the cell is left alone
    } cases[] = {
        {"incoming text", VelkTextMessage(bob(), "a"), 0, Qt::white},
        {"outgoing text", VelkTextMessage(bob(), "a"), VELK_MESSAGE_FLAG_OUTGOING, Qt::black},
        {"callback request", VelkCallbackRequest(bob()), 0, Qt::white},
        {"group advertisement", VelkGroupAdvert(bob(), team()), VELK_MESSAGE_FLAG_OUTGOING, Qt::black},
        {"media", VelkMediaMessage(bob(), "", "image/png"), 0, QColor()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round has a new bubble, because colours left from an earlier one would hide that
        // the media message sets none.
        BubbleCell bubble(screen->media);
        ChatMessagePtr chat = storedMessage(c.message, c.flags);
        actions->configureForCell(chat, bubble, screen);
        // Media messages get their screen as well, though their cell's colours are left alone.
        EXPECT_EQ(chat->viewController(), screen);
        EXPECT_EQ(bubble.textColor, c.text);
        // For media both sides are invalid QColors, which compare equal, so the same checks cover
        // the untouched cell.
        EXPECT_EQ(bubble.linkColor, c.text);
        EXPECT_EQ(bubble.linkUnderlined, c.text.isValid());
    }
}

} // namespace
