// The contacts tab's search and filter, driven like a user in the window of the test against
// real directory data: alice logged in, her users and groups written to the XCAP server through
// the service, then typing into the search field, picking scopes and the filter row.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <QToolButton>

#include "app_manager.h"
#include "app_resources.h"
#include "calls_window_bed.h"
#include "contact_details_screens.h"
#include "contact_details_view_controller.h"
#include "contact_details_view_model.h"
#include "contacts_filter_behavior.h"
#include "contacts_filter_cell.h"
#include "contacts_screens.h"
#include "contacts_search_behavior.h"
#include "contacts_view_controller.h"
#include "contacts_view_model.h"
#include "navigation_controller.h"
#include "ptt_service.h"
#include "qstring_print.h"
#include "screen_registry.h"
#include "services_support.h"
#include "string_table.h"
#include "shell_test_support.h"
#include "tab_bar_controller.h"
#include "uri_cell.h"

using ServicesTest::LogLines;
using ShellTest::saveScreenshot;

// Qt's libraries have no frame pointers, so a fast unwind cuts the leak checker's allocation
// stacks short and the suppression of the offscreen platform (the tests' main) misses what Qt
// allocated below it: measured, this program reported Qt's own animation objects as leaked in
// 6 of 9 runs at ctest -j 4 on a loaded machine, and in none of 8 with the full unwind.
extern "C" const char* __asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}

namespace {

constexpr int kWaitMs = 60000;

struct Contact {
    const char* uri;
    const char* name;
};
const Contact kUsers[] = {{"sip:bob@poc.test", "Bob Smith"}, {"sip:carol@poc.test", "Carol Bobson"},
                          {"sip:dave@poc.test", "Dave"}};
const Contact kGroups[] = {{"sip:bobsled@poc.test", "Bobsled Team"}, {"sip:choir@poc.test", "Choir"}};

const QStringList kUserNames = {"Bob Smith", "Carol Bobson", "Dave"};
const QStringList kGroupNames = {"Bobsled Team", "Choir"};

/* The names the rows of `table` show from row `first` on, top to bottom. */
QStringList shownNames(TableView* table, int first = 0)
{
    QStringList names;
    for (int row = first; row < table->numberOfRows(0); ++row) {
        auto* cell = qobject_cast<UriCell*>(table->cellForRow({0, row}));
        names << (cell ? cell->name()->text() : QString("(out of view)"));
    }
    return names;
}

/* What rows showing `names` open when each opens the contact it shows. */
QStringList eachOpeningItself(const QStringList& names)
{
    QStringList opened;
    for (const QString& name : names)
        opened << name + " -> " + name;
    return opened;
}

/* The window with a popup menu over it, as the user sees them: the popup is a window of its own,
 * which a grab of the main window leaves out. */
void saveScreenshotWithMenu(QWidget* window, QMenu* menu, const QString& name)
{
    QDir().mkpath(PTT_SCREENSHOT_DIR);
    QPixmap shot = window->grab();
    QPainter painter(&shot);
    painter.drawPixmap(window->mapFromGlobal(menu->mapToGlobal(QPoint(0, 0))), menu->grab());
    painter.end();
    shot.save(QString(PTT_SCREENSHOT_DIR) + "/" + name + ".png");
}

class ContactsSearch : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        initApplicationResources();
        ASSERT_TRUE(StringTable::main().loadApplicationTexts());
        std::string error;
        ASSERT_TRUE(CallsTest::CallsWindowBed::startDesktop(&error, false)) << error;
    }
    static void TearDownTestSuite() { CallsTest::CallsWindowBed::stopDesktop(); }

    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(bed.start(&error)) << error;
        registerContactsScreens();
        registerContactDetailsScreens();
        ASSERT_TRUE(bed.logInAlice(&error)) << error;
        for (const Contact& user : kUsers)
            ASSERT_NO_FATAL_FAILURE(settle([&](auto ok, auto fail) {
                bed.service()->addUser(VelkUser(user.uri, user.name), ok, fail);
            }));
        for (const Contact& group : kGroups)
            ASSERT_NO_FATAL_FAILURE(settle([&](auto ok, auto fail) {
                bed.service()->addGroup(VelkGroup(VelkContact(group.uri, group.name)), ok, fail);
            }));
        ASSERT_NO_FATAL_FAILURE(showContactsTab());
    }

    void TearDown() override
    {
        bed.stop();
        ScreenRegistry::shared().clear();
    }

    template <typename Edit>
    void settle(Edit edit)
    {
        bool done = false, failed = false;
        edit([&] { done = true; }, [&](int) { failed = true; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return done || failed; }, kWaitMs));
        ASSERT_TRUE(done);
    }

    void showContactsTab()
    {
        AppManager* manager = bed.manager();
        manager->window()->resize(480, 700);
        QTabBar* tabs = manager->tabBarController()->tabBar();
        QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(AppManager::ContactsTab).center());
        screen = qobject_cast<ContactsViewController*>(
            manager->tabBarController()->navigationControllerAt(AppManager::ContactsTab)->rootViewController());
        ASSERT_NE(screen, nullptr);
        model = qobject_cast<ContactsViewModel*>(screen->viewModel());
        search = screen->findChild<ContactsSearchBehavior*>();
        filter = screen->findChild<ContactsFilterBehavior*>();
        ASSERT_TRUE(model && search && filter);
        ASSERT_TRUE(QTest::qWaitFor([&] { return filter->filterCell() && screen->tableView()->dataSource() == filter; },
                                    kWaitMs));
        // The contacts tab starts on groups, as its data source does.
        ASSERT_TRUE(mainShows(kGroupNames));
    }

    SearchBar* bar() const { return search->searchDisplayController()->searchBar(); }
    TableView* results() const { return search->searchDisplayController()->searchResultsTableView(); }
    TableView* mainTable() const { return screen->tableView(); }
    NavigationController* navigation() const { return screen->navigationController(); }

    /* Waits until the main table shows, below its filter row, exactly `names`. */
    bool mainShows(const QStringList& names)
    {
        return QTest::qWaitFor([&] { return mainTable()->isVisible() && shownNames(mainTable(), 1) == names; }, kWaitMs);
    }
    /* Waits until the results table shows exactly `names`. */
    bool resultsShow(const QStringList& names)
    {
        return QTest::qWaitFor([&] { return results()->isVisible() && shownNames(results()) == names; }, kWaitMs);
    }

    void clickRow(TableView* table, int row)
    {
        TableViewCell* cell = table->cellForRow({0, row});
        ASSERT_NE(cell, nullptr) << "row " << row << " is out of view";
        QTest::mouseClick(cell, Qt::LeftButton, {}, QPoint(cell->width() / 3, cell->height() / 2));
    }

    /* Clicks the row, and gives the title of the details screen it opened ("" for none) once
     * the user went back. */
    QString titleOpenedBy(TableView* table, int row)
    {
        BaseViewController* before = navigation()->topViewController();
        clickRow(table, row);
        ContactDetailsViewController* details = nullptr;
        if (!QTest::qWaitFor([&] {
                details = qobject_cast<ContactDetailsViewController*>(navigation()->topViewController());
                return details && details != before && details->isVisible();
            }, kWaitMs))
            return "";
        const QString title = navigation()->titleLabel()->text();
        QTest::mouseClick(navigation()->backButton(), Qt::LeftButton);
        EXPECT_TRUE(QTest::qWaitFor([&] { return navigation()->topViewController() == before; }, kWaitMs));
        return title;
    }

    /* "shown -> opened" for each row of `table` from row `first` on: the name the row shows
     * as it is clicked, and the title of the details screen the click opens. */
    QStringList whatEachRowOpens(TableView* table, int first = 0)
    {
        QStringList opened;
        for (int row = first; row < table->numberOfRows(0); ++row) {
            auto* cell = qobject_cast<UriCell*>(table->cellForRow({0, row}));
            const QString shown = cell ? cell->name()->text() : QString("(out of view)");
            opened << shown + " -> " + titleOpenedBy(table, row);
        }
        return opened;
    }

    /* Right-click on the row, "Delete" in its menu, then the row's Delete button. */
    void deleteRow(TableView* table, int row)
    {
        TableViewCell* cell = table->cellForRow({0, row});
        ASSERT_NE(cell, nullptr) << "row " << row << " is out of view";
        QContextMenuEvent menu(QContextMenuEvent::Mouse, QPoint(20, 20), cell->mapToGlobal(QPoint(20, 20)));
        QCoreApplication::sendEvent(cell, &menu);
        ASSERT_NE(table->rowMenu(), nullptr) << "row " << row << " offers no delete";
        auto* remove = table->rowMenu()->findChild<QAction*>("deleteAction");
        ASSERT_NE(remove, nullptr);
        remove->trigger();
        ASSERT_NE(table->deleteConfirmationButton(), nullptr);
        QTest::mouseClick(table->deleteConfirmationButton(), Qt::LeftButton);
    }

    void typeSearch(const QString& text)
    {
        QLineEdit* field = bar()->searchField();
        QTest::mouseClick(field, Qt::LeftButton);
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyClicks(field, text);
    }

    void pickSegment(int segment, const QStringList& names)
    {
        QTest::mouseClick(filter->filterCell()->segment(segment), Qt::LeftButton);
        ASSERT_TRUE(mainShows(names)) << shownNames(mainTable(), 1).join(", ").toStdString();
    }

    void shoot(const char* name) { saveScreenshot(bed.manager()->window(), name); }

    CallsTest::CallsWindowBed bed;
    ContactsViewController* screen = nullptr;
    ContactsViewModel* model = nullptr;
    ContactsSearchBehavior* search = nullptr;
    ContactsFilterBehavior* filter = nullptr;
};

TEST_F(ContactsSearch, TypedTextAndScopeListTheMatchingUsersAndGroups)
{
    LogLines log;
    const struct Case {
        const char* text;
        int scope;
        QStringList names;
    } cases[] = {
        {"Bob", 0, {"Bob Smith", "Carol Bobson", "Bobsled Team"}},
        {"Bob", 1, {"Bob Smith", "Carol Bobson"}},
        {"Bob", 2, {"Bobsled Team"}},
        {"bob", 0, {}}, // upper and lower case told apart
        {"o", 2, {"Bobsled Team", "Choir"}},
        {"", 0, kUserNames + kGroupNames},
        {"", 1, kUserNames},
        {"Nobody", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\" in scope " + std::to_string(c.scope));
        QTest::mouseClick(bar()->searchField(), Qt::LeftButton);
        ASSERT_TRUE(bar()->scopeButton(c.scope)->isVisible()); // the scope bar shows while searching
        QTest::mouseClick(bar()->scopeButton(c.scope), Qt::LeftButton);
        typeSearch(c.text);
        ASSERT_TRUE(search->searchDisplayController()->isActive());
        EXPECT_FALSE(mainTable()->isVisible());
        EXPECT_EQ(model->filterType(), c.scope);
        EXPECT_TRUE(resultsShow(c.names)) << shownNames(results()).join(", ").toStdString();
        // Each row opens the contact it shows.
        EXPECT_EQ(whatEachRowOpens(results()), eachOpeningItself(c.names));
    }
    EXPECT_TRUE(log.contains("Change filter type: 1"));
    typeSearch("Bob");
    ASSERT_TRUE(resultsShow({"Bob Smith", "Carol Bobson", "Bobsled Team"}));
    shoot("contacts-search-results");
}

// The search ends on a scope that may or may not be the main list's kind; "All" the main list
// does not serve. It returns to the whole list of its filter row's kind, whose rows open and may
// be deleted again.
TEST_F(ContactsSearch, EndingASearchShowsTheWholeListOfTheKindTheFilterRowShows)
{
    const QStringList withO = {"Bob Smith", "Carol Bobson", "Bobsled Team", "Choir"};
    const struct Case {
        int segment;
        const char* text;
        int endingScope;
        QStringList found;
        QStringList names;
    } cases[] = {
        {0, "o", 0, withO, kUserNames},
        {1, "o", 0, withO, kGroupNames},
        {0, "o", 2, {"Bobsled Team", "Choir"}, kUserNames},
        // The search's kind is the list's: nothing changes kind at the end.
        {0, "a", 1, {"Carol Bobson", "Dave"}, kUserNames},
        {1, "C", 2, {"Choir"}, kGroupNames},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("segment " + std::to_string(c.segment) + ", \"" + c.text + "\" ending in scope " +
                     std::to_string(c.endingScope));
        ASSERT_NO_FATAL_FAILURE(pickSegment(c.segment, c.names));
        typeSearch(c.text);
        QTest::mouseClick(bar()->scopeButton(c.endingScope), Qt::LeftButton);
        ASSERT_EQ(model->filterType(), c.endingScope);
        ASSERT_TRUE(resultsShow(c.found)) << shownNames(results()).join(", ").toStdString();
        QTest::mouseClick(bar()->cancelButton(), Qt::LeftButton);
        EXPECT_FALSE(search->searchDisplayController()->isActive());
        EXPECT_TRUE(bar()->searchField()->text().isEmpty());
        EXPECT_EQ(model->filterString(), "");
        // Whatever the list shows at any moment, each row opens the contact it shows.
        EXPECT_EQ(whatEachRowOpens(mainTable(), 1), eachOpeningItself(shownNames(mainTable(), 1)));
        EXPECT_TRUE(mainShows(c.names)) << shownNames(mainTable(), 1).join(", ").toStdString();
        EXPECT_EQ(whatEachRowOpens(mainTable(), 1), eachOpeningItself(c.names));
        EXPECT_TRUE(QTest::qWaitFor([&] { return !bar()->showsScopeBar(); }, kWaitMs));
    }
    // Every row of the list may be deleted again.
    mainTable()->beginDeleteConfirmation({0, 1});
    EXPECT_EQ(mainTable()->deleteConfirmationRow(), (IndexPath{0, 1}));
    mainTable()->endDeleteConfirmation();
    shoot("contacts-filter-after-search");
}

// A search whose scope was changed back to the list's kind left the main list showing the
// matches, its rows opening and deleting the contacts of the whole list at the same places.
TEST_F(ContactsSearch, AfterASearchEveryRowOpensAndDeletesTheContactItShows)
{
    ASSERT_NO_FATAL_FAILURE(pickSegment(0, kUserNames));
    typeSearch("a");
    QTest::mouseClick(bar()->scopeButton(0), Qt::LeftButton);
    QTest::mouseClick(bar()->scopeButton(1), Qt::LeftButton);
    ASSERT_TRUE(resultsShow({"Carol Bobson", "Dave"}));
    QTest::mouseClick(bar()->cancelButton(), Qt::LeftButton);
    ASSERT_TRUE(mainTable()->isVisible());

    // Dave's row, wherever the list shows it, deletes Dave on the server, and only him.
    LogLines log;
    const int dave = int(shownNames(mainTable(), 1).indexOf("Dave"));
    ASSERT_GE(dave, 0) << shownNames(mainTable(), 1).join(", ").toStdString();
    ASSERT_NO_FATAL_FAILURE(deleteRow(mainTable(), 1 + dave));
    EXPECT_TRUE(log.contains("[ContactsViewModel] Remove User: Dave <sip:dave@poc.test>"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return bed.service()->findUser("sip:dave@poc.test").isNull(); }, kWaitMs));
    EXPECT_FALSE(bed.service()->findUser("sip:carol@poc.test").isNull());
    EXPECT_FALSE(bed.service()->findUser("sip:bob@poc.test").isNull());

    // The whole list of users again, every row opening its own.
    EXPECT_TRUE(mainShows({"Bob Smith", "Carol Bobson"})) << shownNames(mainTable(), 1).join(", ").toStdString();
    EXPECT_EQ(whatEachRowOpens(mainTable(), 1), eachOpeningItself({"Bob Smith", "Carol Bobson"}));
    shoot("contacts-users-after-search");
}

// A new search shows its scope's list at once, never the rows a past search left; clicking the
// field again after a search ended begins one; and "+" while both kinds are listed asks which
// kind to add.
TEST_F(ContactsSearch, ASearchBeginsAfreshAndAddAsksWhichKindWhileBothAreListed)
{
    QTest::mouseClick(bar()->searchField(), Qt::LeftButton);
    QTest::mouseClick(bar()->scopeButton(0), Qt::LeftButton);
    typeSearch("Choir");
    ASSERT_TRUE(resultsShow({"Choir"}));
    QTest::mouseClick(bar()->cancelButton(), Qt::LeftButton);
    ASSERT_TRUE(mainShows(kGroupNames));

    // Begun from elsewhere in the window: the whole list, in the scope still picked.
    // A click below the rows: nothing opens, the focus leaves the field.
    QTest::mouseClick(mainTable()->viewport(), Qt::LeftButton, {}, QPoint(10, mainTable()->contentHeight() + 20));
    ASSERT_FALSE(bar()->searchField()->hasFocus());
    QTest::mouseClick(bar()->searchField(), Qt::LeftButton);
    ASSERT_TRUE(search->searchDisplayController()->isActive());
    EXPECT_TRUE(resultsShow(kUserNames + kGroupNames)) << shownNames(results()).join(", ").toStdString();
    EXPECT_EQ(whatEachRowOpens(results()), eachOpeningItself(kUserNames + kGroupNames));
    shoot("contacts-search-begun");

    // The field keeps the focus when the search ends: a click into it begins the next one.
    typeSearch("o");
    ASSERT_TRUE(resultsShow({"Bob Smith", "Carol Bobson", "Bobsled Team", "Choir"}));
    QTest::mouseClick(bar()->cancelButton(), Qt::LeftButton);
    ASSERT_TRUE(mainShows(kGroupNames));
    ASSERT_TRUE(bar()->searchField()->hasFocus());
    QTest::mouseClick(bar()->searchField(), Qt::LeftButton);
    EXPECT_TRUE(search->searchDisplayController()->isActive());
    EXPECT_TRUE(bar()->showsScopeBar());
    EXPECT_TRUE(resultsShow(kUserNames + kGroupNames)) << shownNames(results()).join(", ").toStdString();

    // "+" over users and groups: a menu of the two kinds, each opening its new contact.
    const char* const kinds[] = {"ContactList_AddContact", "Groups_CreateGroup"};
    for (int kind = 0; kind < 2; ++kind) {
        SCOPED_TRACE(kinds[kind]);
        QTest::mouseClick(screen->addButton(), Qt::LeftButton);
        QMenu* menu = nullptr;
        ASSERT_TRUE(QTest::qWaitFor([&] {
            menu = screen->findChild<QMenu*>("newContactKinds");
            return menu && menu->isVisible();
        }, kWaitMs)) << "the add button asked nothing";
        ASSERT_EQ(menu->actions().size(), 2);
        EXPECT_EQ(menu->actions().at(0)->text(), localized("ContactList_AddContact"));
        EXPECT_EQ(menu->actions().at(1)->text(), localized("Groups_CreateGroup"));
        if (kind == 0)
            saveScreenshotWithMenu(bed.manager()->window(), menu, "contacts-search-add-kind");
        QAction* pick = menu->actions().at(kind);
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(pick).center());
        ContactDetailsViewController* details = nullptr;
        ASSERT_TRUE(QTest::qWaitFor([&] {
            details = qobject_cast<ContactDetailsViewController*>(navigation()->topViewController());
            return details && details->isVisible();
        }, kWaitMs));
        EXPECT_EQ(navigation()->titleLabel()->text(), localized(kinds[kind]));
        EXPECT_TRUE(details->isEditing()) << "a new contact opens to be typed in";
        QTest::mouseClick(details->cancelButtonItem(), Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return navigation()->topViewController() == screen; }, kWaitMs));
    }

    // In the users' scope "+" adds a user straight away.
    QTest::mouseClick(bar()->scopeButton(1), Qt::LeftButton);
    QTest::mouseClick(screen->addButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return qobject_cast<ContactDetailsViewController*>(navigation()->topViewController()) != nullptr;
    }, kWaitMs));
    EXPECT_EQ(navigation()->titleLabel()->text(), localized("ContactList_AddContact"));
}

TEST_F(ContactsSearch, TheFilterRowPicksTheKindAndIsNeitherSelectableNorDeletable)
{
    LogLines log;
    TableView* table = mainTable();
    ASSERT_NO_FATAL_FAILURE(pickSegment(0, kUserNames));
    EXPECT_TRUE(log.contains("Display Users only!"));
    EXPECT_EQ(model->filterType(), ContactsViewModel::UsersOnly);
    EXPECT_EQ(table->rectForRow({0, 0}).height(), ContactsFilterBehavior::kFilterRowHeight);
    EXPECT_EQ(table->rectForRow({0, 1}).height(), ContactsFilterBehavior::kEntityRowHeight);
    EXPECT_EQ(filter->filterCell()->segment(0)->text(), localized("MainCall_Users"));
    EXPECT_EQ(filter->filterCell()->segment(1)->text(), localized("MainCall_Groups"));
    shoot("contacts-filter-users");

    // The filter row offers no delete; an entity row does, through the Delete key's button.
    table->beginDeleteConfirmation({0, 0});
    EXPECT_FALSE(table->deleteConfirmationRow().isValid());
    // Confirming removes the user on the server; the row goes with a later fetch.
    ASSERT_NO_FATAL_FAILURE(deleteRow(table, 1));
    ASSERT_TRUE(QTest::qWaitFor([&] { return bed.service()->findUser("sip:bob@poc.test").isNull(); }, kWaitMs));
    QTest::mouseClick(screen->refreshButton(), Qt::LeftButton);
    EXPECT_TRUE(mainShows({"Carol Bobson", "Dave"}));
    // Selecting the filter row does nothing.
    const int depth = navigation()->viewControllers().size();
    clickRow(table, 0);
    EXPECT_EQ(navigation()->viewControllers().size(), depth);

    ASSERT_NO_FATAL_FAILURE(pickSegment(1, kGroupNames));
    EXPECT_TRUE(log.contains("Display Groups only!"));
}

} // namespace
