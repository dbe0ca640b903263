// The conversations tab over a real engine core and its real SQLite message store: the model's
// filter, rows, unread counts and deletion, and the screen driven like a user (filter tabs,
// refresh, received messages, opening and deleting conversations).
#include <gtest/gtest.h>

#include <thread>

#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include "app_manager.h"
#include "badge_view.h"
#include "message_group_cell.h"
#include "message_service.h"
#include "message_store_fixture.h"
#include "messages_view_controller.h"
#include "messages_view_model.h"
#include "navigation_controller.h"
#include "qstring_print.h"
#include "screen_registry.h"
#include "segmented_control.h"
#include "services_support.h"
#include "shell_test_support.h"
#include "string_table.h"

using ServicesTest::LogLines;
using ServicesTest::waitUntil;
using ShellTest::saveScreenshot;

namespace {

const VelkContact& carol()
{
    static const VelkContact contact("sip:carol@poc.test", "Carol");
    return contact;
}

class ConversationListTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(StringTable::main().loadApplicationTexts()); }
    void SetUp() override
    {
        ASSERT_TRUE(store.isValid());
        service = MessageService::initWithVelk(store.core);
    }
    void TearDown() override { service.reset(); }

    /* The three kinds of conversation: bob (user), the team (group, from carol) and the
     * administrator (server). */
    void plantOneOfEach()
    {
        store.plant(VelkTextMessage(bob(), "hello alice"), VELK_MESSAGE_FLAG_UNREAD);
        store.plant(VelkTextMessage(carol(), team(), "team meeting"), VELK_MESSAGE_FLAG_UNREAD);
        store.plant(VelkGroupAdvert(team()), VELK_MESSAGE_FLAG_UNREAD);
    }

    /* The model's rows after a load. */
    void load(MessagesViewModel& model)
    {
        bool done = false;
        model.fetchData([&] { done = true; });
        ASSERT_TRUE(waitUntil([&] { return done; }));
    }

    /* The row whose party has that URI; -1 for none. */
    static int rowOf(const MessagesViewModel& model, const char* uri)
    {
        for (int row = 0; row < model.count(); ++row)
            if (QByteArray(model.getSenderForIndex(row).uri()) == uri)
                return row;
        return -1;
    }

    int storedCount(const QString& uri, bool group)
    {
        ChatMessageList loaded;
        if (group)
            service->loadGroupMessagesFor(uri, [&](const ChatMessageList& m) { loaded = m; });
        else
            service->loadUserMessagesFor(uri, [&](const ChatMessageList& m) { loaded = m; });
        return int(loaded.size());
    }

    MessageStoreCore store;
    std::unique_ptr<MessageService> service;
};

/* ---- the model ---- */

TEST(ConversationListFilter, KeepsTheContextsOfItsTab)
{
    struct Case {
        int filter;
        int context;
        bool kept;
    };
    const Case cases[] = {
        {0, 0, false}, {0, 1, true},  {0, 2, true},  {0, 3, true},  {1, 0, false}, {1, 1, true},
        {1, 2, false}, {1, 3, false}, {2, 1, false}, {2, 2, true},  {2, 3, false}, {7, 1, false},
        {7, 2, false}, {-1, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "filter " << c.filter << " context " << c.context);
        EXPECT_EQ(MessagesViewModel::filterKeeps(c.filter, c.context), c.kept);
    }
}

TEST_F(ConversationListTest, TheTabsFilterTheHeldRowsAtOnce)
{
    plantOneOfEach();
    MessagesViewModel model(nullptr, service.get());
    EXPECT_EQ(model.title(), "Messages");
    EXPECT_EQ(model.tabs(), (QStringList{"All", "Users", "Groups"}));
    EXPECT_EQ(model.count(), 0); // nothing before the first load
    ASSERT_NO_FATAL_FAILURE(load(model));
    ASSERT_EQ(model.count(), 3);

    // Re-filtered when set, before any load: a message stored meanwhile is not there yet.
    store.plant(VelkTextMessage(carol(), "from carol"), VELK_MESSAGE_FLAG_UNREAD);
    struct Case {
        int filter;
        std::vector<int> contexts;
    };
    const Case cases[] = {{1, {1}}, {2, {2}}, {0, {1, 2, 3}}, {5, {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter);
        model.setFilterType(c.filter);
        std::vector<int> contexts;
        for (int row = 0; row < model.count(); ++row)
            contexts.push_back(model.getMessageForIndex(row).context());
        std::sort(contexts.begin(), contexts.end());
        EXPECT_EQ(contexts, c.contexts);
    }
}

TEST_F(ConversationListTest, ARowShowsItsPartyKindDateAndSummary)
{
    const VelkContact dave("sip:dave@poc.test", "");
    const VelkContact erin("sip:erin@poc.test", "Erin");
    const VelkGroup nameless("sip:nameless@poc.test", "");
    const VelkContact frank("sip:frank@poc.test", "Frank");
    const VelkContact gina("sip:gina@poc.test", "Gina");
    const VelkContact hugo("sip:hugo@poc.test", "Hugo");
    store.plant(VelkTextMessage(bob(), "hello <b>alice</b>"), VELK_MESSAGE_FLAG_UNREAD, "Mar 7, 9:05:09");
    store.plant(VelkTextMessage(dave, "who am I"), VELK_MESSAGE_FLAG_UNREAD);
    store.plant(VelkTextMessage(erin, "sent to erin"), VELK_MESSAGE_FLAG_OUTGOING);
    store.plant(VelkTextMessage(carol(), team(), "in the team"), VELK_MESSAGE_FLAG_UNREAD);
    store.plant(VelkTextMessage(carol(), nameless, "no name"), VELK_MESSAGE_FLAG_UNREAD);
    store.plant(VelkGroupAdvert(team()), VELK_MESSAGE_FLAG_UNREAD, "not a date");
    store.plant(VelkCallbackRequest(frank), VELK_MESSAGE_FLAG_UNREAD);
    store.plant(VelkGroupAdvert(gina, team()), VELK_MESSAGE_FLAG_UNREAD);
    store.plant(VelkMediaMessage(hugo, "/nowhere/photo.png", "image/png"), VELK_MESSAGE_FLAG_UNREAD);

    MessagesViewModel model(nullptr, service.get());
    ASSERT_NO_FATAL_FAILURE(load(model));
    struct Case {
        const char* party;
        QString name;
        const char* icon;
        QString summary;
        QString date;
    };
    const Case cases[] = {
        {"sip:bob@poc.test", "Bob", "im-user", "hello <b>alice</b>", "Mar 7"},
        {"sip:dave@poc.test", "sip:dave@poc.test", "im-user", "who am I", "Jan 2"}, // no name: the address
        {"sip:erin@poc.test", "Erin", "im-user", "sent to erin", "Jan 2"},
        {"sip:team@poc.test", "Team", "im-group", "in the team", "Jan 2"},
        {"sip:nameless@poc.test", "sip:nameless@poc.test", "im-group", "no name", "Jan 2"},
        {"", "Administrator", "im-server", "Group advertisement", ""},
        {"sip:frank@poc.test", "Frank", "im-user", "Please call me back", "Jan 2"},
        {"sip:gina@poc.test", "Gina", "im-user", "Group advertisement", "Jan 2"},
        {"sip:hugo@poc.test", "Hugo", "im-user", "", "Jan 2"},
    };
    ASSERT_EQ(model.count(), int(std::size(cases)));
    MessageGroupCell cell;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.party);
        const int row = rowOf(model, c.party);
        ASSERT_GE(row, 0);
        cell.loadContentFrom(model.getMessageForIndex(row), long(model.getUnreadCountForIndex(row)));
        EXPECT_EQ(cell.groupName()->text(), c.name);
        EXPECT_EQ(cell.iconName(), c.icon);
        EXPECT_FALSE(cell.icon()->pixmap(Qt::ReturnByValue).isNull());
        EXPECT_EQ(cell.lastMessage()->text(), c.summary);
        EXPECT_EQ(cell.date()->text(), c.date);
        EXPECT_EQ(cell.lastMessage()->textFormat(), Qt::PlainText);
        EXPECT_EQ(cell.groupName()->textFormat(), Qt::PlainText);
    }
}

TEST_F(ConversationListTest, UnreadCountsAreThoseOfEachConversation)
{
    store.plant(VelkTextMessage(bob(), "one"), VELK_MESSAGE_FLAG_UNREAD);
    store.plant(VelkCallbackRequest(bob()), VELK_MESSAGE_FLAG_UNREAD);
    store.plant(VelkTextMessage(bob(), "my answer"), VELK_MESSAGE_FLAG_OUTGOING); // the row's last message
    store.plant(VelkTextMessage(carol(), team(), "meet"), VELK_MESSAGE_FLAG_UNREAD);
    store.plant(VelkTextMessage(carol(), "read already"), 0);
    store.plant(VelkGroupAdvert(team()), VELK_MESSAGE_FLAG_UNREAD);

    MessagesViewModel model(nullptr, service.get());
    ASSERT_NO_FATAL_FAILURE(load(model));
    struct Case {
        const char* party;
        unsigned unread;
        QString badge;
    };
    const Case cases[] = {{"sip:bob@poc.test", 2, "2"},
                          {"sip:team@poc.test", 1, "1"},
                          {"sip:carol@poc.test", 0, ""},
                          {"", 1, "1"}};
    MessageGroupCell cell;
    EXPECT_EQ(cell.badgeView(), nullptr); // made when first filled
    for (const Case& c : cases) {
        SCOPED_TRACE(c.party);
        const int row = rowOf(model, c.party);
        ASSERT_GE(row, 0);
        EXPECT_EQ(model.getUnreadCountForIndex(row), c.unread);
        cell.loadContentFrom(model.getMessageForIndex(row), long(model.getUnreadCountForIndex(row)));
        ASSERT_NE(cell.badgeView(), nullptr);
        EXPECT_EQ(cell.badgeView()->badgeText(), c.badge);
        EXPECT_EQ(cell.badgeView()->isVisibleTo(&cell), !c.badge.isEmpty());
        EXPECT_EQ(cell.badgeView()->parentWidget(), cell.icon());
        // Centred on the picture's bottom-right corner, inside the icon's box.
        const QPointF corner(MessageGroupCell::kIconSide, MessageGroupCell::kIconSide);
        EXPECT_LE((QRectF(cell.badgeView()->geometry()).center() - corner).manhattanLength(), 1.0);
        EXPECT_TRUE(cell.icon()->rect().contains(cell.badgeView()->geometry()));
    }

    // Reading a conversation clears its count, and only its count.
    ASSERT_EQ(storedCount("sip:bob@poc.test", false), 3);
    EXPECT_EQ(model.getUnreadCountForIndex(rowOf(model, "sip:bob@poc.test")), 0u);
    EXPECT_EQ(model.getUnreadCountForIndex(rowOf(model, "sip:team@poc.test")), 1u);
}

TEST_F(ConversationListTest, RowsOutsideTheListGiveNeutralAnswersAndDeleteNothing)
{
    plantOneOfEach();
    MessagesViewModel model(nullptr, service.get());
    ASSERT_NO_FATAL_FAILURE(load(model));
    LogLines log;
    EXPECT_EQ(model.getUnreadCountForIndex(3), 0u);
    EXPECT_TRUE(log.contains("[MessagesViewModel] getUnreadCountForIndex invalid index. Got: 3. Max: 3"));
    EXPECT_TRUE(model.getSenderForIndex(-1).isNull());
    EXPECT_TRUE(log.contains("[MessagesViewModel] getSenderForIndex invalid index. Got: -1. Max: 3"));
    EXPECT_TRUE(model.getMessageForIndex(9).isNull());
    EXPECT_FALSE(model.deleteMessageAtIndex(3));
    EXPECT_FALSE(model.deleteMessageAtIndex(-1));
    EXPECT_TRUE(log.contains("[MessagesViewModel] deleteMessageAtIndex invalid index. Got: 3. Max: 3"));
    EXPECT_EQ(model.count(), 3);
    EXPECT_EQ(service->lastMessages().size(), 3u);
}

TEST_F(ConversationListTest, DeletingARowDeletesTheWholeConversation)
{
    store.plant(VelkTextMessage(bob(), "one"), VELK_MESSAGE_FLAG_UNREAD);
    store.plant(VelkTextMessage(bob(), "two"), VELK_MESSAGE_FLAG_OUTGOING);
    store.plant(VelkCallbackRequest(bob()), VELK_MESSAGE_FLAG_UNREAD);
    store.plant(VelkTextMessage(carol(), team(), "stays"), VELK_MESSAGE_FLAG_UNREAD);
    MessagesViewModel model(nullptr, service.get());
    ASSERT_NO_FATAL_FAILURE(load(model));
    ASSERT_EQ(model.count(), 2);

    LogLines log;
    const int row = rowOf(model, "sip:bob@poc.test");
    ASSERT_TRUE(model.deleteMessageAtIndex(row));
    EXPECT_TRUE(log.contains(QString("[MessagesViewModel] Deleting message at position %1").arg(row)));
    EXPECT_EQ(model.count(), 1);
    EXPECT_EQ(rowOf(model, "sip:bob@poc.test"), -1);
    model.setFilterType(0); // gone from the held list too, not only from the rows
    EXPECT_EQ(model.count(), 1);
    EXPECT_EQ(storedCount("sip:bob@poc.test", false), 0);
    EXPECT_EQ(storedCount("sip:team@poc.test", true), 1);
}

/* ---- the screen ---- */

/* The list as the messages tab's root in a shown window. */
class ConversationListScreen : public ConversationListTest {
protected:
    void SetUp() override
    {
        ConversationListTest::SetUp();
        ScreenRegistry::shared().clear();
        screen = new MessagesViewController(nullptr, service.get());
        navigation = new NavigationController(screen, &window);
        window.resize(400, 600);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(navigation);
        navigation->beginAppearance(true, false);
        window.show();
        navigation->endAppearance(true, false);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    void TearDown() override
    {
        delete navigation;
        ScreenRegistry::shared().clear();
        ConversationListTest::TearDown();
    }

    /* Waits until the table shows `rows` rows. */
    bool showsRows(int rows)
    {
        return waitUntil([&] { return screen->tableView()->numberOfRows(0) == rows; });
    }
    MessageGroupCell* cellAt(int row) const
    {
        return static_cast<MessageGroupCell*>(screen->tableView()->cellForRow({0, row}));
    }
    /* The row showing that name; -1 for none. */
    int rowNamed(const QString& name) const
    {
        for (int row = 0; row < screen->tableView()->numberOfRows(0); ++row)
            if (MessageGroupCell* cell = cellAt(row))
                if (cell->groupName()->text() == name)
                    return row;
        return -1;
    }
    void clickRow(int row)
    {
        MessageGroupCell* cell = cellAt(row);
        ASSERT_NE(cell, nullptr) << row;
        QTest::mouseClick(cell, Qt::LeftButton, {}, QPoint(cell->width() / 2, cell->height() / 2));
    }
    void pickTab(int segment)
    {
        QTest::mouseClick(screen->filterControl()->segmentAt(segment), Qt::LeftButton);
    }
    /* A received message as the event bridge hands it over: on a thread of the engine's. */
    void receiveFromAnotherThread(const VelkMessage& stored)
    {
        std::thread engine([&] { service->notifyReceivedText(VelkTextMessage(stored)); });
        engine.join();
    }

    QWidget window;
    MessagesViewController* screen = nullptr;
    NavigationController* navigation = nullptr;
};

TEST_F(ConversationListScreen, TheTabsFilterAndEachPickLoadsFromTheStore)
{
    plantOneOfEach();
    ASSERT_TRUE(showsRows(0)); // shown before anything was planted
    QTest::keyClick(screen->tableView(), Qt::Key_F5);
    ASSERT_TRUE(showsRows(3));
    EXPECT_EQ(screen->title(), "Messages");
    EXPECT_EQ(screen->filterControl()->titleForSegmentAt(1), "Users");
    saveScreenshot(&window, "conversation-list-all");

    LogLines log;
    store.plant(VelkTextMessage(carol(), "new from carol"), VELK_MESSAGE_FLAG_UNREAD);
    pickTab(1);
    ASSERT_TRUE(showsRows(2)); // bob, and carol loaded by the pick
    EXPECT_TRUE(log.contains("Display Users only!"));
    EXPECT_GE(rowNamed("Carol"), 0);
    EXPECT_EQ(rowNamed("Team"), -1);
    EXPECT_EQ(rowNamed("Administrator"), -1);
    saveScreenshot(&window, "conversation-list-filtered-users");
    pickTab(2);
    ASSERT_TRUE(showsRows(1));
    EXPECT_TRUE(log.contains("Display Groups only!"));
    EXPECT_GE(rowNamed("Team"), 0);
    saveScreenshot(&window, "conversation-list-filtered-groups");
    pickTab(0);
    ASSERT_TRUE(showsRows(4));
    EXPECT_TRUE(log.contains("Display all!"));
    EXPECT_GE(rowNamed("Administrator"), 0);
    EXPECT_EQ(log.count("[messages] (Re)loaded"), 3);
}

TEST_F(ConversationListScreen, TheRefreshButtonAndEachAppearanceReload)
{
    store.plant(VelkTextMessage(bob(), "first"), VELK_MESSAGE_FLAG_UNREAD);
    ASSERT_TRUE(showsRows(0));
    QTest::mouseClick(screen->refreshControl(), Qt::LeftButton);
    EXPECT_TRUE(screen->isRefreshing());
    ASSERT_TRUE(showsRows(1));
    EXPECT_TRUE(waitUntil([&] { return !screen->isRefreshing(); }));

    // Off screen, the list follows nothing; back on screen it loads what came meanwhile.
    auto* other = new BaseViewController;
    navigation->pushViewController(other, false);
    EXPECT_FALSE(screen->isObservingMessages());
    LogLines log;
    const VelkMessage meanwhile = store.plant(VelkTextMessage(carol(), "while away"), VELK_MESSAGE_FLAG_UNREAD);
    receiveFromAnotherThread(meanwhile);
    EXPECT_EQ(log.count("[MessageViewController] Received text message"), 0);
    navigation->popViewController(false);
    EXPECT_TRUE(screen->isObservingMessages());
    ASSERT_TRUE(showsRows(2));
    EXPECT_GE(rowNamed("Carol"), 0);
}

TEST_F(ConversationListScreen, AReceivedMessageUpdatesOnlyItsRowOnce)
{
    ASSERT_TRUE(showsRows(0));
    // Loaded, then shown: registered with the message service once, not twice.
    LogLines log;
    const VelkMessage first = store.plant(VelkTextMessage(bob(), "one"), VELK_MESSAGE_FLAG_UNREAD);
    receiveFromAnotherThread(first);
    ASSERT_TRUE(showsRows(1));
    ASSERT_TRUE(waitUntil([&] { return cellAt(0) && cellAt(0)->badgeView()->badgeText() == "1"; }));
    ServicesTest::drainMainQueue(); // whatever the observer calls queued has run
    EXPECT_EQ(log.count("[MessageViewController] Received text message"), 1);
    EXPECT_EQ(log.count("[MessagesViewModel] Reloading the row of: sip:bob@poc.test"), 1);

    const VelkMessage second = store.plant(VelkTextMessage(bob(), "two"), VELK_MESSAGE_FLAG_UNREAD);
    receiveFromAnotherThread(second);
    ASSERT_TRUE(waitUntil([&] { return cellAt(0) && cellAt(0)->badgeView()->badgeText() == "2"; }));
    EXPECT_EQ(cellAt(0)->lastMessage()->text(), "two");
    ServicesTest::drainMainQueue();
    EXPECT_EQ(log.count("[MessageViewController] Received text message"), 2);
    EXPECT_EQ(log.count("[MessagesViewModel] Reloading the row of: sip:bob@poc.test"), 2);
    EXPECT_EQ(log.count("[messages] (Re)loaded"), 0); // no conversation but bob's was read again
    saveScreenshot(&window, "conversation-list-badges");
}

/* What a row shows. */
struct ShownRow {
    QString name;
    QString summary;
    QString badge;
    bool operator==(const ShownRow& other) const
    {
        return name == other.name && summary == other.summary && badge == other.badge;
    }
};

void PrintTo(const ShownRow& row, std::ostream* out)
{
    *out << "{" << row.name.toStdString() << " | " << row.summary.toStdString() << " | " << row.badge.toStdString()
         << "}";
}

/* After each received message the list shows what a load of the store would show: the
 * conversations written to last on top, each with its last message and its unread count. */
TEST_F(ConversationListScreen, RowsAfterEachReceivedMessageAreThoseALoadShows)
{
    const VelkContact carol("sip:carol@poc.test", "Carol");
    const VelkContact dave("sip:dave@poc.test", "");
    store.plant(VelkTextMessage(bob(), "from bob"), VELK_MESSAGE_FLAG_UNREAD);
    store.plant(VelkTextMessage(carol, "from carol"), 0);
    store.plant(VelkTextMessage(carol, team(), "in the team"), VELK_MESSAGE_FLAG_UNREAD);
    store.plant(VelkGroupAdvert(team()), VELK_MESSAGE_FLAG_UNREAD);
    QTest::keyClick(screen->tableView(), Qt::Key_F5);
    ASSERT_TRUE(showsRows(4));

    auto shown = [&] {
        std::vector<ShownRow> rows;
        for (int row = 0; row < screen->tableView()->numberOfRows(0); ++row) {
            MessageGroupCell* cell = cellAt(row);
            if (cell)
                rows.push_back({cell->groupName()->text(), cell->lastMessage()->text(), cell->badgeView()->badgeText()});
        }
        return rows;
    };
    auto loaded = [&] {
        MessagesViewModel fresh(nullptr, service.get());
        load(fresh);
        std::vector<ShownRow> rows;
        MessageGroupCell cell;
        for (int row = 0; row < fresh.count(); ++row) {
            cell.loadContentFrom(fresh.getMessageForIndex(row), long(fresh.getUnreadCountForIndex(row)));
            rows.push_back({cell.groupName()->text(), cell.lastMessage()->text(), cell.badgeView()->badgeText()});
        }
        return rows;
    };
    const ShownRow server{"Administrator", "Group advertisement", "1"};
    const ShownRow teamRow{"Team", "in the team", "1"};
    const ShownRow carolRow{"Carol", "from carol", ""};
    EXPECT_EQ(shown(), (std::vector<ShownRow>{server, teamRow, carolRow, {"Bob", "from bob", "1"}}));

    struct Turn {
        const char* what;
        VelkContact from;
        bool inTeam;
        const char* text;
        std::vector<ShownRow> rows;
    } turns[] = {
        {"the last conversation comes to the top", bob(), false, "bob again",
         {{"Bob", "bob again", "2"}, server, teamRow, carolRow}},
        {"the conversation on top stays there", bob(), false, "and again",
         {{"Bob", "and again", "3"}, server, teamRow, carolRow}},
        {"a conversation not listed yet, of an address only", dave, false, "new here",
         {{"sip:dave@poc.test", "new here", "1"}, {"Bob", "and again", "3"}, server, teamRow, carolRow}},
        {"a group's conversation, from a member listed on her own", carol, true, "team news",
         {{"Team", "team news", "2"}, {"sip:dave@poc.test", "new here", "1"}, {"Bob", "and again", "3"}, server, carolRow}},
    };
    LogLines log;
    for (const Turn& turn : turns) {
        SCOPED_TRACE(turn.what);
        const VelkMessage message = store.plant(
            turn.inTeam ? VelkTextMessage(turn.from, team(), turn.text) : VelkTextMessage(turn.from, turn.text),
            VELK_MESSAGE_FLAG_UNREAD);
        receiveFromAnotherThread(message);
        EXPECT_TRUE(waitUntil([&] { return shown() == turn.rows; })) << ::testing::PrintToString(shown());
        EXPECT_EQ(shown(), loaded());
    }
    saveScreenshot(&window, "conversation-list-after-updates");
    EXPECT_EQ(log.count("[messages] (Re)loaded"), int(std::size(turns))); // the comparisons' own loads only

    // Under the users tab a group's message changes no row shown; all of them show it on top.
    pickTab(1);
    ASSERT_TRUE(showsRows(3));
    const VelkMessage inTeam = store.plant(VelkTextMessage(bob(), team(), "hidden for now"), VELK_MESSAGE_FLAG_UNREAD);
    receiveFromAnotherThread(inTeam);
    ASSERT_TRUE(waitUntil([&] { return log.count("[MessagesViewModel] Reloading the row of: sip:team@poc.test") == 2; }));
    ServicesTest::drainMainQueue();
    EXPECT_EQ(shown(), (std::vector<ShownRow>{{"sip:dave@poc.test", "new here", "1"}, {"Bob", "and again", "3"}, carolRow}));
    pickTab(0);
    EXPECT_TRUE(waitUntil([&] { return !shown().empty() && shown().front() == ShownRow{"Team", "hidden for now", "3"}; }));
    EXPECT_EQ(shown(), loaded());
}

TEST_F(ConversationListScreen, AClickOpensTheConversationOfTheRowAboveTheList)
{
    struct Opened {
        QByteArray uri;
        QByteArray name;
        int context;
    };
    std::vector<Opened> opened;
    // What the list hands the chat screen: its peer and context.
    ScreenRegistry::shared().registerFactory("ConversationViewController", [&](const QVariantMap& arguments) {
        const VelkContact peer = arguments.value("peer").value<VelkContact>();
        opened.push_back({peer.uri(), peer.name(), arguments.value("context").toInt()});
        return new BaseViewController;
    });
    plantOneOfEach();
    QTest::keyClick(screen->tableView(), Qt::Key_F5);
    ASSERT_TRUE(showsRows(3));

    struct Case {
        QString row;
        Opened expected;
    };
    const Case cases[] = {{"Bob", {"sip:bob@poc.test", "Bob", 1}},
                          {"Team", {"sip:team@poc.test", "Team", 2}},
                          {"Administrator", {"", "", 3}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row.toStdString());
        navigation->popToRootViewController(false);
        ASSERT_TRUE(showsRows(3));
        const size_t before = opened.size();
        ASSERT_NO_FATAL_FAILURE(clickRow(rowNamed(c.row)));
        ASSERT_EQ(opened.size(), before + 1);
        EXPECT_EQ(opened.back().uri, c.expected.uri);
        EXPECT_EQ(opened.back().name, c.expected.name);
        EXPECT_EQ(opened.back().context, c.expected.context);
        EXPECT_EQ(navigation->viewControllers().size(), 2);
    }
    // With a chat above the list, another one replaces it: at most one is stacked.
    screen->openConversationWithUser(VelkUser(VelkContact("sip:zoe@poc.test", "Zoe")));
    EXPECT_EQ(navigation->viewControllers().size(), 2);
    EXPECT_EQ(opened.back().uri, "sip:zoe@poc.test");
}

TEST_F(ConversationListScreen, WithoutAChatScreenAClickOpensNothing)
{
    plantOneOfEach();
    QTest::keyClick(screen->tableView(), Qt::Key_F5);
    ASSERT_TRUE(showsRows(3));
    LogLines log;
    ASSERT_NO_FATAL_FAILURE(clickRow(rowNamed("Bob")));
    EXPECT_TRUE(log.contains("Messages: Open conversations for: Bob <sip:bob@poc.test>"));
    EXPECT_EQ(navigation->viewControllers().size(), 1);
}

TEST_F(ConversationListScreen, DeletingARowEmptiesItsConversationInTheStore)
{
    store.plant(VelkTextMessage(bob(), "one"), VELK_MESSAGE_FLAG_UNREAD);
    store.plant(VelkTextMessage(bob(), "two"), VELK_MESSAGE_FLAG_OUTGOING);
    store.plant(VelkTextMessage(carol(), team(), "meet"), VELK_MESSAGE_FLAG_UNREAD);
    QTest::keyClick(screen->tableView(), Qt::Key_F5);
    ASSERT_TRUE(showsRows(2));

    // Chosen with the keyboard, Delete, then the row's Delete button.
    screen->tableView()->setFocus();
    const int bobRow = rowNamed("Bob");
    screen->tableView()->selectRow({0, bobRow});
    QTest::keyClick(screen->tableView(), Qt::Key_Delete);
    QPushButton* confirm = screen->tableView()->deleteConfirmationButton();
    ASSERT_NE(confirm, nullptr);
    QTest::mouseClick(confirm, Qt::LeftButton);
    ASSERT_TRUE(showsRows(1));
    EXPECT_EQ(rowNamed("Bob"), -1);
    EXPECT_EQ(storedCount("sip:bob@poc.test", false), 0);
    EXPECT_EQ(storedCount("sip:team@poc.test", true), 1);

    // A row that has gone meanwhile takes no other row with it.
    screen->commitDelete(screen->tableView(), {0, 5});
    EXPECT_EQ(screen->tableView()->numberOfRows(0), 1);
    EXPECT_EQ(storedCount("sip:team@poc.test", true), 1);

    screen->tableView()->selectRow({0, 0});
    QTest::keyClick(screen->tableView(), Qt::Key_Delete);
    ASSERT_NE(screen->tableView()->deleteConfirmationButton(), nullptr);
    QTest::mouseClick(screen->tableView()->deleteConfirmationButton(), Qt::LeftButton);
    ASSERT_TRUE(showsRows(0));
    EXPECT_TRUE(service->lastMessages().empty());
    saveScreenshot(&window, "conversation-list-empty");
}

} // namespace
