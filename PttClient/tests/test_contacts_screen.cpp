// The contacts tab against the engine: alice logged in through the window, her directory on
// the XCAP test server, kamailio as the registrar. The tab is driven like a user (tab clicks,
// Refresh, Add, row clicks, Delete), the data source's sections and order are checked over
// what the engine fetched, and the tab's states are saved as screenshots.
#include <gtest/gtest.h>

#include <thread>

#include <QCoreApplication>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <QToolButton>

#include "app_manager.h"
#include "app_resources.h"
#include "contact_details_screens.h"
#include "contact_details_view_controller.h"
#include "contact_details_view_model.h"
#include "contacts_bed.h"
#include "contacts_view_controller.h"
#include "contacts_view_model.h"
#include "group_cell.h"
#include "navigation_controller.h"
#include "progress_hud.h"
#include "qstring_print.h"
#include "ptt_service.h"
#include "screen_registry.h"
#include "string_table.h"
#include "tab_bar_controller.h"
#include "toast_banner.h"
#include "user_cell.h"

using ContactsTest::ContactsBed;
using ContactsTest::DirectoryEntry;
using ServicesTest::LogLines;
using ServicesTest::waitUntil;

namespace {

// Runs the contacts tab inside the whole client, with a login and a directory held by a server.
// SetUp() starts the bed, logs in and opens the tab, so a test body begins with a visible screen
// and at least one finished fetch. Contacts go from the server to the engine, from there to the
// view model at a fetch, and then into the table's rows. A changed filter or contact therefore
// shows after the next fetch, which showKind() and switchTabAwayAndBack() start and wait for.
// ContactsTabWithCalls adds a call server for the test of the call button.
class ContactsTab : public ::testing::Test {
protected:
    // ContactsTabWithCalls inherits this as a suite of its own, so both calls have to work again
    // in the same run.
    static void SetUpTestSuite()
    {
        initApplicationResources();
        ASSERT_TRUE(StringTable::main().loadApplicationTexts());
    }

    void SetUp() override
    {
        // The steps build on each other: the servers, then the login, then the tab. 6 and 2 are
        // the users and groups of the default directory, and the row counts in the tests depend on
        // them. A failed ASSERT ends SetUp(), and the test body is then skipped.
        std::string error;
        ASSERT_TRUE(bed.start(&error, withDrivers())) << error;
        ASSERT_TRUE(bed.logInAlice(&error)) << error;
        ASSERT_TRUE(bed.showContactsTab(6, 2, &error)) << error;
        bed.manager()->window()->resize(400, 640);
        ASSERT_TRUE(waitUntil([&] { return screen()->isVisible() && screen()->fetchesCompleted() > 0; }));
    }

    // Runs even when SetUp() gave up at one of its steps, so stop() has to cope with a bed that is
    // only partly up.
    void TearDown() override { bed.stop(); }
    // Lets a derived fixture choose the drivers without writing SetUp() again; the value goes
    // straight to bed.start().
    virtual bool withDrivers() const { return false; }

    ContactsViewController* screen() const { return bed.screen(); }
    ContactsViewModel* model() const { return bed.model(); }
    TableView* table() const { return screen()->tableView(); }
    /* The table's rows: the users/groups filter row first, then the contacts. */
    int tableRowsFor(int contacts) const { return 1 + contacts; }

    /* Sets the filter type as the filter control will, and waits for the reload it asks. */
    void showKind(int type)
    {
        // Read before the reload is asked for. Read later, the count could already include the new
        // fetch, and the wait would run out for nothing. A failed ASSERT leaves just this method,
        // which is why the tests wrap the call in ASSERT_NO_FATAL_FAILURE.
        const int before = screen()->fetchesCompleted();
        model()->setFilterType(type);
        screen()->reloadViewModel();
        ASSERT_TRUE(waitUntil([&] { return screen()->fetchesCompleted() > before; }));
    }

    /* The names the rows in view show, whole, top to bottom. */
    std::vector<std::string> rowNames() const
    {
        // An index in the result is a table row, so a row without a contact cell still gets a
        // placeholder. The filter row takes index 0 this way, and the first contact stands at
        // index 1.
        std::vector<std::string> names;
        for (int row = 0; row < table()->numberOfRows(0); ++row) {
            auto* cell = qobject_cast<UriCell*>(table()->cellForRow({0, row}));
            names.push_back(cell ? cell->fullName().toStdString() : "(out of view)");
        }
        return names;
    }

    // Null when the row has no cell or one of another class, so a test for null also checks the
    // kind of the row.
    template <typename Cell>
    Cell* cellAt(int row) const
    {
        return qobject_cast<Cell*>(table()->cellForRow({0, row}));
    }

    int rowOf(const std::string& name) const
    {
        // The result is a table row, with the filter row counted, or -1. A contact scrolled out of
        // view gives -1 too, so -1 alone does not prove that the contact is gone. Of two equal
        // names the upper one is found.
        const std::vector<std::string> names = rowNames();
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i] == name)
                return static_cast<int>(i);
        return -1;
    }

    void switchTabAwayAndBack()
    {
        // Clicks the tabs themselves, so the screen goes and comes back as it does for a user. The
        // count is taken while the tab is hidden, and the return has to finish a further fetch, so
        // the rows read afterwards are up to date.
        QTabBar* tabs = bed.manager()->tabBarController()->tabBar();
        QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(AppManager::CallsTab).center());
        ASSERT_TRUE(waitUntil([&] { return !screen()->isVisible(); }));
        const int before = screen()->fetchesCompleted();
        QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(AppManager::ContactsTab).center());
        ASSERT_TRUE(waitUntil([&] { return screen()->isVisible() && screen()->fetchesCompleted() > before; }));
    }

    void saveScreenshot(const QString& name) { ShellTest::saveScreenshot(bed.manager()->window(), name); }

    ContactsBed bed;
};

TEST_F(ContactsTab, ListsTheDirectorysGroupsAndUsersWithTheirMarks)
{
    EXPECT_EQ(screen()->title(), localized("MainCall_Contacts"));
    // A new data source shows the groups first.
    EXPECT_EQ(model()->filterType(), ContactsViewModel::GroupsOnly);
    ASSERT_EQ(table()->numberOfRows(0), tableRowsFor(2));
    for (const auto& expected : {std::make_pair("Team", "group-prearranged"), std::make_pair("Chat", "group-chat")}) {
        SCOPED_TRACE(expected.first);
        const int row = rowOf(expected.first);
        ASSERT_GE(row, 0);
        auto* cell = cellAt<GroupCell>(row);
        ASSERT_NE(cell, nullptr);
        EXPECT_EQ(cell->iconName().toStdString(), expected.second);
        // Compared as std::string because == on two C strings compares addresses. The icon chooses
        // the expected text: VelkGroupType_0 for Chat, VelkGroupType_1 for Team.
        EXPECT_EQ(cell->groupType()->text(), localized(std::string(expected.second) == "group-chat" ? "VelkGroupType_0" : "VelkGroupType_1"));
        EXPECT_EQ(cell->callButtonImage(), "button-call");
        EXPECT_TRUE(cell->callButton()->isVisible());
    }
    saveScreenshot("contacts-tab-groups");

    // What the engine holds of the users' presence and places shows at the next fetch, which
    // coming back to the tab starts.
    VelkUser bob = bed.service()->findUser(bed.aor("bob").c_str());
    VelkUser carol = bed.service()->findUser(bed.aor("carol").c_str());
    ASSERT_FALSE(bob.isNull());
    ASSERT_FALSE(carol.isNull());
    // Both variables are handles to the engine's own users, not copies, so what is set here
    // reaches the rows. Carol's first value, 1, means not willing and makes her contact-dnd
    // although her state is open.
    bob.setPresence(VelkPresencePoc(0, 0, 1));
    bob.setLocation(VelkPresenceLocation(52520000, 13405000, 10, 1000));
    carol.setPresence(VelkPresencePoc(1, 0, 1));
    ASSERT_NO_FATAL_FAILURE(showKind(ContactsViewModel::UsersOnly));
    ASSERT_NO_FATAL_FAILURE(switchTabAwayAndBack());
    ASSERT_EQ(table()->numberOfRows(0), tableRowsFor(6));
    // Five of the six users are looked up by name; the one with the long name is covered by the
    // row count alone. Dave and the two unusual names were given no presence and show as offline
    // contacts.
    const struct {
        std::string name;
        const char* icon;
        bool location;
    } users[] = {{"Bob", "contact-online", true},
                 {"Carol", "contact-dnd", false},
                 {"Dave", "contact-offline", false},
                 {ContactsTest::markupName(), "contact-offline", false},
                 {ContactsTest::rightToLeftName(), "contact-offline", false}};
    for (const auto& user : users) {
        SCOPED_TRACE(user.name);
        const int row = rowOf(user.name);
        ASSERT_GE(row, 0);
        auto* cell = cellAt<UserCell>(row);
        EXPECT_EQ(cell->iconName().toStdString(), user.icon);
        EXPECT_EQ(cell->locationIcon()->isVisible(), user.location);
        EXPECT_EQ(cell->name()->textFormat(), Qt::PlainText);
        EXPECT_TRUE(cell->imButton()->isVisible());
    }
    saveScreenshot("contacts-tab-users");
}

TEST_F(ContactsTab, RefreshReloadsTheDirectoryFromTheServer)
{
    ASSERT_NO_FATAL_FAILURE(showKind(ContactsViewModel::UsersOnly));
    std::vector<DirectoryEntry> users = ContactsBed::defaultUsers(bed.domain());
    // The six default users and Erin make the 7 in the log line at the end. The change is made on
    // the server, so the client learns of it when it pulls.
    users.push_back({bed.aor("erin"), "Erin", ""});
    std::string error;
    ASSERT_TRUE(bed.putBuddyList(users, &error)) << error;

    LogLines log;
    QTest::mouseClick(screen()->refreshButton(), Qt::LeftButton);
    // Read straight after the click, without a wait: the refresh has to begin inside the click,
    // and the disabled button keeps a second click from starting another one meanwhile.
    EXPECT_TRUE(screen()->isRefreshing());
    EXPECT_FALSE(screen()->refreshButton()->isEnabled());
    // The pull's own fetch may still see the old lists; the directory's status fetches again.
    ASSERT_TRUE(waitUntil([&] { return rowOf("Erin") >= 0; })) << "rows: " << rowNames().size();
    EXPECT_FALSE(screen()->isRefreshing());
    EXPECT_TRUE(screen()->refreshButton()->isEnabled());
    // One reload belongs to the pull and one to the directory's status. It is a lower bound, so a
    // further reload does no harm.
    EXPECT_GE(log.count("[ContactsViewController] Reloading viewModel"), 2);
    EXPECT_TRUE(log.contains("[contacts] Loaded data to contact list (users: 7, groups: 2)"));
}

TEST_F(ContactsTab, DataSourceSectionsFollowTheFilterType)
{
    // Both counts are full although a new data source lists groups alone: the filter type chooses
    // the rows, not what the model holds.
    const int users = model()->countUsers();
    const int groups = model()->countGroups();
    ASSERT_EQ(users, 6);
    ASSERT_EQ(groups, 2);
    const struct {
        int type;
        int count;
        bool canDelete;
        std::vector<std::string> kinds; // "user i" / "group i" of each row
    } cases[] = {
        {ContactsViewModel::All, 8, false, {"user 0", "user 1", "user 2", "user 3", "user 4", "user 5", "group 0", "group 1"}},
        {ContactsViewModel::UsersOnly, 6, true, {"user 0", "user 1", "user 2", "user 3", "user 4", "user 5"}},
        {ContactsViewModel::GroupsOnly, 2, true, {"group 0", "group 1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        ASSERT_NO_FATAL_FAILURE(showKind(c.type));
        EXPECT_EQ(model()->count(), c.count);
        EXPECT_EQ(model()->canDeleteContact(), c.canDelete);
        ASSERT_EQ(table()->numberOfRows(0), tableRowsFor(c.count));
        // These are rows of the model, without the table's filter row. When both kinds are listed
        // the users come first, so row 6 is group 0 and row 7 is group 1.
        for (int row = 0; row < c.count; ++row) {
            const std::string& kind = c.kinds[row];
            // Takes the number after the space: "group 1" gives 1, which is the index within its
            // own kind and not the row.
            const int index = std::stoi(kind.substr(kind.find(' ') + 1));
            const std::string expected =
                kind[0] == 'u' ? model()->userForRow(index).name() : model()->groupForRow(index).name();
            SCOPED_TRACE(row);
            EXPECT_EQ(model()->isUserRow(row), kind[0] == 'u');
            // The cell is made without a table, so the test owns it and deletes it at the end of
            // the round.
            std::unique_ptr<TableViewCell> cell(model()->entityCellForRow(nullptr, row));
            EXPECT_EQ(qobject_cast<UriCell*>(cell.get())->fullName().toStdString(), expected);
        }
    }
    // The users come in the engine's order: by state, then by name without regard to case.
    std::vector<QString> names;
    // Names alone can be compared because this test sets no presence. A user in another state
    // could rightly stand outside the order of names.
    for (int i = 0; i < users; ++i)
        names.push_back(QString::fromUtf8(model()->userForRow(i).name()));
    // The comparison has to be strict: with <= in place of <, two equal names side by side would
    // count as unsorted.
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end(), [](const QString& a, const QString& b) {
        return a.compare(b, Qt::CaseInsensitive) < 0;
    }));
    // Outside the lists: empty entities, an empty row, never the list's exception.
    EXPECT_TRUE(model()->userForRow(users).isNull());
    EXPECT_TRUE(model()->groupForRow(-1).isNull());
    std::unique_ptr<TableViewCell> beyond(model()->entityCellForRow(nullptr, 99));
    EXPECT_EQ(qobject_cast<UriCell*>(beyond.get())->name()->text(), "");
}

TEST_F(ContactsTab, NameTextFetchesMatchingContactsCaseTold)
{
    // The text may stand anywhere in a name: "a" finds Carol, Dave, Chat and Team, which all have
    // it inside. "C" finds Carol among the users and Chat among the groups.
    const struct {
        const char* text;
        std::vector<std::string> users;
        std::vector<std::string> groups;
    } cases[] = {
        {"C", {"Carol"}, {"Chat"}},
        {"a", {"Carol", "Dave", ContactsTest::markupName(), ContactsTest::longName()}, {"Chat", "Team"}},
        {"", {"Bob", "Carol", "Dave"}, {"Chat", "Team"}}, // "" is no filter: everybody
    };
    // The model keeps its filter text from one case to the next, so the last case also checks that
    // "" undoes the "a" before it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        LogLines log;
        // Set before showKind(), so that the fetch it waits for already uses the new text.
        model()->setFilterString(c.text);
        ASSERT_NO_FATAL_FAILURE(showKind(ContactsViewModel::All));
        std::vector<std::string> users, groups;
        for (int i = 0; i < model()->countUsers(); ++i)
            users.push_back(model()->userForRow(i).name());
        for (int i = 0; i < model()->countGroups(); ++i)
            groups.push_back(model()->groupForRow(i).name());
        // Sorted so that the engine's order does not matter; the expected groups above are written
        // in sorted order.
        std::sort(groups.begin(), groups.end());
        for (const std::string& name : c.users)
            EXPECT_NE(std::find(users.begin(), users.end(), name), users.end()) << name;
        EXPECT_EQ(groups, c.groups);
        // With a text, the case names all the users that match, and the count rules out extra
        // ones. For "" it names three of the six, so the total is checked instead.
        if (*c.text) {
            EXPECT_EQ(users.size(), c.users.size());
            EXPECT_TRUE(log.contains(QString("[contacts] Loaded contacts matching: %1(Users: %2, Groups: %3, FT: 0)")
                                         .arg(c.text).arg(c.users.size()).arg(c.groups.size())));
        } else {
            EXPECT_EQ(users.size(), 6u);
            EXPECT_TRUE(log.contains("[contacts] Loaded data to contact list (users: 6, groups: 2)"));
        }
    }
}

TEST_F(ContactsTab, DirectoryStatusSetsTheTextsAgainWithOneRegistration)
{
    model()->setTitle("stale");
    model()->configure(); // as a load from an interface file would, a second time
    // Set once more after configure(), so that the wait below can see "stale" even if configure()
    // has put the proper title back.
    model()->setTitle("stale");
    ASSERT_TRUE(waitUntil([&] { return screen()->title() == "stale"; })) << "the title follows the data source";
    // join() makes sure that the call is over before the test goes on. The screen may take the
    // title over later, on its own thread, so it is waited for and not read at once.
    std::thread([&] { model()->setTitle("set on another thread"); }).join();
    ASSERT_TRUE(waitUntil([&] { return screen()->title() == "set on another thread"; }));
    // A second configure() must not register again, or one status report would be handled twice.
    EXPECT_EQ(model()->directoryStatusRegistrations(), 1);
    // The title is still the one set from the other thread, so the localized text can come back
    // only if the status report sets it. The model is waited for first, then the screen that
    // follows it.
    bed.service()->reloadContacts(); // the directory client reports its status when done
    ASSERT_TRUE(waitUntil([&] { return model()->title() == localized("MainCall_Contacts"); }));
    ASSERT_TRUE(waitUntil([&] { return screen()->title() == localized("MainCall_Contacts"); }));
    EXPECT_EQ(model()->tabs(), QStringList({localized("MainCall_Users"), localized("MainCall_Groups")}));
    EXPECT_EQ(model()->searchPlaceholder(), localized("ContactList_Search"));
}

TEST_F(ContactsTab, AddAndRowsOpenTheDetailsOfTheirKind)
{
    // Registered before the first click asks for a details screen.
    registerContactDetailsScreens();
    NavigationController* navigation = screen()->navigationController();
    ASSERT_NE(navigation, nullptr);
    /* The details screen on top once it shows, and its title (whole: the bar cuts a long one). */
    auto shownDetails = [&](QString* title) -> ContactDetailsViewController* {
        // The cast gives null while the list is still on top, so the wait lasts until a details
        // screen is on top and visible. If none ever comes up, the result is null and the title
        // empty, and the ASSERT in the caller ends the test.
        ContactDetailsViewController* details = nullptr;
        waitUntil([&] {
            details = qobject_cast<ContactDetailsViewController*>(navigation->topViewController());
            return details && details->isVisible();
        });
        *title = details ? details->title() : QString();
        return details;
    };
    // A failed ASSERT inside a lambda leaves the lambda and not the test, so the caller wraps it
    // in ASSERT_NO_FATAL_FAILURE.
    auto goBack = [&] {
        QTest::mouseClick(navigation->backButton(), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return navigation->topViewController() == screen(); }));
    };
    const struct {
        int type;
        const char* addTitle;
    } cases[] = {{ContactsViewModel::UsersOnly, "ContactList_AddContact"},
                 {ContactsViewModel::GroupsOnly, "Groups_CreateGroup"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addTitle);
        ASSERT_NO_FATAL_FAILURE(showKind(c.type));
        QTest::mouseClick(screen()->addButton(), Qt::LeftButton);
        QString title;
        ContactDetailsViewController* details = shownDetails(&title);
        ASSERT_NE(details, nullptr);
        EXPECT_EQ(title, localized(c.addTitle));
        EXPECT_TRUE(details->isEditing()) << "a new contact opens to be typed in";
        // Cancel on a new contact leads straight back to the list, with no step through a
        // read-only view, so the loop over the rows can start from there.
        QTest::mouseClick(details->cancelButtonItem(), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return navigation->topViewController() == screen(); }));

        // Each row opens the details of the contact it shows, editable.
        for (int row = 1; row < table()->numberOfRows(0); ++row) {
            auto* cell = qobject_cast<UriCell*>(table()->cellForRow({0, row}));
            if (!cell)
                break; // out of view
            // Read before the click: a reload of the hidden list may give the cell another row.
            const QString shown = cell->fullName();
            SCOPED_TRACE(shown.toStdString());
            QTest::mouseClick(cell, Qt::LeftButton, {}, QPoint(cell->width() / 3, cell->height() / 2));
            details = shownDetails(&title);
            ASSERT_NE(details, nullptr);
            EXPECT_EQ(title, shown);
            // A contact that exists opens for reading, with the edit button on offer, unlike the
            // new one above.
            EXPECT_FALSE(details->isEditing());
            EXPECT_TRUE(details->editButton()->isVisible());
            ASSERT_NO_FATAL_FAILURE(goBack());
        }
    }
}

TEST_F(ContactsTab, DeletingAUserAsksTheServerAndTheRowGoesWithALaterFetch)
{
    // With both kinds listed nothing is deleted: no row offers it.
    ASSERT_NO_FATAL_FAILURE(showKind(ContactsViewModel::All));
    LogLines log;
    table()->selectRow({0, 0});
    QTest::keyClick(table(), Qt::Key_Delete);
    EXPECT_EQ(table()->deleteConfirmationButton(), nullptr);
    // Calls the model directly, past the table, to check that it refuses by itself: no removal is
    // logged and no progress display comes up.
    model()->deleteContactAtRow(0);
    EXPECT_FALSE(log.contains("[ContactsViewModel] Remove"));
    EXPECT_FALSE(bed.manager()->connectionHud()->isVisible());

    ASSERT_NO_FATAL_FAILURE(showKind(ContactsViewModel::UsersOnly));
    const int dave = rowOf("Dave");
    ASSERT_GE(dave, 0);
    table()->setFocus();
    // Selected through the table and not with a click, because a click on a row opens the details
    // screen.
    table()->selectRow({0, dave});
    QTest::keyClick(table(), Qt::Key_Delete);
    QPushButton* confirm = table()->deleteConfirmationButton();
    ASSERT_NE(confirm, nullptr);
    saveScreenshot("contacts-tab-delete");
    QTest::mouseClick(confirm, Qt::LeftButton);
    // The log line and the progress text are checked without a wait, so both have to be in place
    // when the click returns. The server's answer comes later and is awaited through the toast.
    EXPECT_TRUE(log.contains(QString("[ContactsViewModel] Remove User: Dave <%1>").arg(QString::fromStdString(bed.aor("dave")))));
    EXPECT_EQ(bed.manager()->connectionHud()->caption(), localized("ContactList_DeletingContact"));
    ASSERT_TRUE(waitUntil([&] {
        // Looks through all the banners in the window, since another one may be up at the same
        // time.
        for (ToastBanner* toast : bed.manager()->window()->findChildren<ToastBanner*>())
            if (toast->text() == localized("ContactList_ContactDeleted"))
                return true;
        return false;
    }));
    EXPECT_FALSE(bed.manager()->connectionHud()->isVisible());
    // Both conditions are needed: rowOf() also gives -1 for a row out of view, while 1 + 5 = 6
    // table rows show that one contact has really left the list.
    ASSERT_TRUE(waitUntil([&] { return rowOf("Dave") < 0 && table()->numberOfRows(0) == tableRowsFor(5); }));
}

} // namespace

namespace {

/* With the PoC test server as the focus, so that alice's group call comes up. */
class ContactsTabWithCalls : public ContactsTab {
protected:
    // Replaces the base SetUp() without calling it, because the focus is started between the bed
    // and the login. The drivers are off here whatever withDrivers() returns.
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(bed.start(&error, false)) << error;
        ASSERT_TRUE(bed.startFocus(&error)) << error;
        ASSERT_TRUE(bed.logInAlice(&error)) << error;
        ASSERT_TRUE(bed.showContactsTab(6, 2, &error)) << error;
        ASSERT_TRUE(waitUntil([&] { return screen()->isVisible() && screen()->fetchesCompleted() > 0; }));
    }

    GroupCell* groupCell(const char* name) const
    {
        // Looks the row up on each call. A reload may give a cell to another row, so the tests ask
        // again after a tab switch and do not keep an old pointer.
        const int row = rowOf(name);
        return row < 0 ? nullptr : cellAt<GroupCell>(row);
    }
};

TEST_F(ContactsTabWithCalls, CallButtonFollowsTheContactsCall)
{
    // A handle to the engine's own group, so the flag changed through it here and further down is
    // what the row reads at its next load.
    VelkGroup team = bed.service()->findGroup(bed.aor("team").c_str());
    ASSERT_FALSE(team.isNull());
    team.enableFlag(VELK_GROUP_FLAG_PERMANENT);
    // The call is given a copy of the group, yet callForContact(team) has to find it, so the
    // lookup must go by the contact and not by the object.
    ASSERT_TRUE(bed.service()->call(VelkGroup::copyOf(team)));
    ASSERT_TRUE(waitUntil([&] { return !bed.service()->callForContact(team).isNull(); }));
    // The row takes its button from the call at the time it is loaded, so a fresh fetch is needed
    // after the call has come up.
    ASSERT_NO_FATAL_FAILURE(switchTabAwayAndBack());

    // A permanent group's call is not hung up from the list; the other group can be called.
    ASSERT_NE(groupCell("Team"), nullptr);
    EXPECT_TRUE(groupCell("Team")->callButton()->isHidden());
    EXPECT_EQ(groupCell("Chat")->callButtonImage(), "button-call");
    EXPECT_FALSE(groupCell("Chat")->callButton()->isHidden());
    saveScreenshot("contacts-tab-group-in-call");

    // Not permanent: the button hangs the call up.
    team.disableFlag(VELK_GROUP_FLAG_PERMANENT);
    ASSERT_NO_FATAL_FAILURE(switchTabAwayAndBack());
    GroupCell* cell = groupCell("Team");
    ASSERT_NE(cell, nullptr);
    EXPECT_FALSE(cell->callButton()->isHidden());
    EXPECT_EQ(cell->callButtonImage(), "button-hangup");
    EXPECT_EQ(cell->callAction(), UriCell::CallAction::Hangup);

    // The same row loaded with a group without a call again only calls.
    cell->loadContentFromGroup(bed.service()->findGroup(bed.aor("chat").c_str()));
    EXPECT_EQ(cell->callButtonImage(), "button-call");
    LogLines log;
    // Press and release are sent separately, and together they have to give exactly one call.
    QTest::mousePress(cell->callButton(), Qt::LeftButton);
    QTest::mouseRelease(cell->callButton(), Qt::LeftButton);
    EXPECT_EQ(log.count("[CallableCell] Call"), 1);
    EXPECT_FALSE(log.contains("[CallableCell] Hangup"));
    // Starting a call brings the calls tab to the front, which may happen after the release, hence
    // the wait.
    EXPECT_TRUE(waitUntil([&] { return bed.manager()->tabBarController()->selectedIndex() == AppManager::CallsTab; }));
}

} // namespace

namespace {

TEST_F(ContactsTab, FetchesStartedOneAfterTheOtherBothStoreAndTheLastWins)
{
    int completed = 0;
    model()->setFilterType(ContactsViewModel::All);
    model()->setFilterString("C");
    // Started with "C" and not waited for, so the second fetch is asked for while this one may
    // still be running.
    model()->fetchData([&] { ++completed; });
    model()->setFilterString("B");
    model()->fetchData([&] { ++completed; });
    // Waits for both callbacks, since the order of the results is the point here. It also keeps
    // completed, which they hold by reference, alive until they have run.
    ASSERT_TRUE(waitUntil([&] { return completed == 2; }));
    ASSERT_EQ(model()->countUsers(), 1);
    // The count alone would not tell the fetches apart, as "C" also finds one user, Carol. The
    // name Bob and the missing group Chat show that the results of "B" were stored last.
    EXPECT_STREQ(model()->userForRow(0).name(), "Bob");
    EXPECT_EQ(model()->countGroups(), 0);
}

} // namespace
