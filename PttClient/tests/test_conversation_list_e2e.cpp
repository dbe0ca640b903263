// The conversations tab of the window, driven like a user while bob (the engine's test driver)
// sends alice text, a callback request, a group advertisement and a photo through kamailio
// into her real message store: the rows with their unread badges, the tab's badge, the
// filters, reading a conversation in its chat screen, and deleting conversations from the
// store.
#include <gtest/gtest.h>

#include <fstream>

#include <QContextMenuEvent>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <QToolButton>

#include "app_manager.h"
#include "badge_view.h"
#include "calls_window_bed.h"
#include "chat_screens.h"
#include "conversation_list_screens.h"
#include "message_group_cell.h"
#include "message_service.h"
#include "messages_view_controller.h"
#include "messages_view_model.h"
#include "navigation_controller.h"
#include "ptt_service.h"
#include "qstring_print.h"
#include "screen_registry.h"
#include "segmented_control.h"
#include "services_support.h"
#include "shell_test_support.h"
#include "string_table.h"
#include "tab_bar_controller.h"
#include "test_media_upload_server.h"

using ServicesTest::LogLines;
using ServicesTest::waitUntil;
using ShellTest::saveScreenshot;

namespace {

/* The program's sound server, before the first engine owner; no session bus. */
class DesktopEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(CallsTest::CallsWindowBed::startDesktop(&error, false)) << error;
    }
    void TearDown() override { CallsTest::CallsWindowBed::stopDesktop(); }
};

const ::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);

class ConversationListWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(StringTable::main().loadApplicationTexts()); }
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(bed.start(&error)) << error;
        registerConversationListScreens();
        registerChatScreens();
        UploadServer::Options upload;
        upload.user = "bob";
        upload.password = bed.kamailio().account("bob")->password;
        ASSERT_TRUE(content.start(upload, &error)) << error;
        ASSERT_EQ(bed.bob().command("set " + std::to_string(VELK_SETTINGS_RCS_SERVER_URL) + " " + content.url()), "ok");
        ASSERT_EQ(bed.bob().command("set " + std::to_string(VELK_SETTINGS_POC_USER_NICKNAME) + " Bob"), "ok");
        ASSERT_TRUE(bed.logInAlice(&error)) << error;
        im = bed.service()->im();
    }
    void TearDown() override { bed.stop(); }

    std::string aor(const char* user) const { return bed.kamailio().aor(user); }
    TabBarController* tabs() { return bed.manager()->tabBarController(); }
    void clickTab(int index)
    {
        QTabBar* bar = tabs()->tabBar();
        QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(index).center());
    }
    MessagesViewController* list()
    {
        return qobject_cast<MessagesViewController*>(bed.manager()->messagesViewController());
    }
    int rows() { return list()->tableView()->numberOfRows(0); }
    /* The row of the conversation with that party (the group's URI for a group); -1 if none. */
    int rowOf(const std::string& party)
    {
        for (int row = 0; row < list()->viewModel()->count(); ++row)
            if (party == list()->viewModel()->getSenderForIndex(row).uri())
                return row;
        return -1;
    }
    MessageGroupCell* cellOf(const std::string& party)
    {
        const int row = rowOf(party);
        return row < 0 ? nullptr : static_cast<MessageGroupCell*>(list()->tableView()->cellForRow({0, row}));
    }
    /* Waits until the party's row shows that summary and badge. */
    bool rowShows(const std::string& party, const QString& summary, const QString& badge)
    {
        return waitUntil([&] {
            MessageGroupCell* cell = cellOf(party);
            return cell && cell->lastMessage()->text() == summary && cell->badgeView()->badgeText() == badge;
        });
    }
    void bobSends(const std::string& command)
    {
        const std::string answer = bed.bob().command(command);
        ASSERT_EQ(answer.rfind("value call-id ", 0), 0u) << command << ": " << answer << "\n" << bed.bob().transcript();
    }
    /* A message stored as the engine stores a received one: the test bed has no server that
     * sends group or administrator messages. */
    void storeReceived(VelkMessage message, const char* callId)
    {
        message.setCallId(callId);
        message.setDate("Dec 24, 8:30:00");
        message.setFlags(VELK_MESSAGE_FLAG_UNREAD);
        VelkIm::im(bed.service()->core())->update(message);
    }
    void pickFilter(int segment) { QTest::mouseClick(list()->filterControl()->segmentAt(segment), Qt::LeftButton); }
    /* Right-click on the row, "Delete" in its menu, then the row's Delete button. */
    void deleteRowOf(const std::string& party)
    {
        MessageGroupCell* cell = cellOf(party);
        ASSERT_NE(cell, nullptr) << party;
        QContextMenuEvent menu(QContextMenuEvent::Mouse, QPoint(20, 20), cell->mapToGlobal(QPoint(20, 20)));
        QCoreApplication::sendEvent(cell, &menu);
        ASSERT_NE(list()->tableView()->rowMenu(), nullptr);
        auto* remove = list()->tableView()->rowMenu()->findChild<QAction*>("deleteAction");
        ASSERT_NE(remove, nullptr);
        remove->trigger();
        QPushButton* confirm = list()->tableView()->deleteConfirmationButton();
        ASSERT_NE(confirm, nullptr);
        QTest::mouseClick(confirm, Qt::LeftButton);
    }

    CallsTest::CallsWindowBed bed;
    UploadServer content;
    MessageService* im = nullptr;
};

TEST_F(ConversationListWindow, BobsMessagesAreRowsWithBadgesUntilReadAndDeletedConversationsLeaveTheStore)
{
    QMainWindow* window = bed.manager()->window();
    clickTab(AppManager::MessagesTab);
    ASSERT_TRUE(waitUntil([&] { return list() && list()->isVisible(); })) << "the messages tab shows no list";
    EXPECT_EQ(rows(), 0);

    const std::string team = "sip:team@" + bed.kamailio().domain;
    storeReceived(VelkTextMessage(VelkContact(aor("carol").c_str(), "Carol"),
                                  VelkGroup(team.c_str(), "The Team"), "Meeting at nine"),
                  "group-1@test");
    storeReceived(VelkGroupAdvert(VelkGroup(team.c_str(), "The Team")), "server-1@test");
    QTest::mouseClick(list()->refreshControl(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return rows() == 2; }));

    // Each message bob sends updates his row of the list that is shown: its summary and badge.
    LogLines log;
    const std::string photo = bed.home().path().toStdString() + "/photo.png";
    std::ofstream(photo, std::ios::binary) << std::string(2000, 'p');
    const std::string bob = aor("bob");
    const std::string alice = aor("alice");
    ASSERT_NO_FATAL_FAILURE(bobSends("send-text " + alice + " Hello Alice"));
    ASSERT_TRUE(rowShows(bob, "Hello Alice", "1"));
    ASSERT_NO_FATAL_FAILURE(bobSends("send-callback " + alice));
    ASSERT_TRUE(rowShows(bob, "Please call me back", "2"));
    ASSERT_NO_FATAL_FAILURE(bobSends("send-advert " + alice + " sip:radio@" + bed.kamailio().domain + " Radio"));
    ASSERT_TRUE(rowShows(bob, "Group advertisement", "3"));
    ASSERT_NO_FATAL_FAILURE(bobSends("send-media " + alice + " image/png " + photo));
    ASSERT_TRUE(rowShows(bob, "", "4")) << bed.bob().transcript();
    EXPECT_EQ(rows(), 3);
    EXPECT_EQ(cellOf(bob)->iconName(), "im-user");
    // Bob's MESSAGEs carry no display name: his row is named by his address, as his chat is.
    EXPECT_STREQ(list()->viewModel()->getSenderForIndex(rowOf(bob)).name(), "");
    EXPECT_EQ(cellOf(bob)->groupName()->text(), QString::fromStdString(bob));
    EXPECT_EQ(cellOf(team)->groupName()->text(), "The Team");
    EXPECT_EQ(cellOf(team)->badgeView()->badgeText(), "1");
    EXPECT_EQ(cellOf("")->groupName()->text(), "Administrator");
    // One registration with the message service: each message told once, loaded once.
    EXPECT_EQ(log.count("[MessageViewController] Received text message"), 1);
    EXPECT_EQ(log.count("[MessageViewController] Received callback request"), 1);
    EXPECT_EQ(log.count("[MessageViewController] Received groupad"), 1);
    EXPECT_EQ(log.count("[MessageViewController] Received media"), 1);

    // The tab's badge counts every unread message when the tab is chosen.
    clickTab(AppManager::CallsTab);
    clickTab(AppManager::MessagesTab);
    ASSERT_TRUE(waitUntil([&] { return tabs()->badgeValue(AppManager::MessagesTab) == "6"; }))
        << tabs()->badgeValue(AppManager::MessagesTab).toStdString();
    saveScreenshot(window, "conversation-list-window-badges");

    // The filters.
    pickFilter(MessagesViewModel::UserConversations);
    ASSERT_TRUE(waitUntil([&] { return rows() == 1 && rowOf(bob) == 0; }));
    saveScreenshot(window, "conversation-list-window-users");
    pickFilter(MessagesViewModel::GroupConversations);
    ASSERT_TRUE(waitUntil([&] { return rows() == 1 && rowOf(team) == 0; }));
    saveScreenshot(window, "conversation-list-window-groups");
    pickFilter(MessagesViewModel::AllConversations);
    ASSERT_TRUE(waitUntil([&] { return rows() == 3; }));

    // Opening bob's conversation reads it: his badge goes, and the tab's counts the rest.
    NavigationController* navigation = list()->navigationController();
    ASSERT_NE(navigation, nullptr);
    MessageGroupCell* bobRow = cellOf(bob);
    QTest::mouseClick(bobRow, Qt::LeftButton, {}, bobRow->rect().center());
    ASSERT_TRUE(log.contains(QString("Messages: Open conversations for: %1 <%2>")
                                 .arg(QString::fromUtf8(list()->viewModel()->getSenderForIndex(rowOf(bob)).name()),
                                      QString::fromStdString(bob))));
    // The chat screen comes above the list and loads the conversation, which reads it; back on
    // the list, bob's row has no badge any more.
    ASSERT_TRUE(waitUntil([&] { return navigation->viewControllers().size() == 2; }));
    EXPECT_EQ(navigation->topViewController()->objectName(), "ConversationViewController");
    ASSERT_TRUE(waitUntil([&] { return im->countUserUnreadMessagesFor(QString::fromStdString(bob)) == 0; }));
    QTest::mouseClick(navigation->backButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return navigation->topViewController() == list(); }));
    ASSERT_TRUE(rowShows(bob, "", ""));
    EXPECT_EQ(cellOf(team)->badgeView()->badgeText(), "1");
    clickTab(AppManager::CallsTab);
    clickTab(AppManager::MessagesTab);
    ASSERT_TRUE(waitUntil([&] { return tabs()->badgeValue(AppManager::MessagesTab) == "2"; }));

    // Deleting a row deletes its whole conversation from the store.
    ASSERT_NO_FATAL_FAILURE(deleteRowOf(team));
    ASSERT_TRUE(waitUntil([&] { return rows() == 2 && rowOf(team) < 0; }));
    EXPECT_EQ(im->countGroupUnreadMessagesFor(QString::fromStdString(team)), 0);
    int groupMessages = -1;
    im->loadGroupMessagesFor(QString::fromStdString(team), [&](const ChatMessageList& m) { groupMessages = int(m.size()); });
    EXPECT_EQ(groupMessages, 0);
    ASSERT_NO_FATAL_FAILURE(deleteRowOf(bob));
    ASSERT_NO_FATAL_FAILURE(deleteRowOf(""));
    ASSERT_TRUE(waitUntil([&] { return rows() == 0; }));
    EXPECT_TRUE(im->lastMessages().empty());
    saveScreenshot(window, "conversation-list-window-empty");
}

} // namespace
