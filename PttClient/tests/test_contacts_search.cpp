// The contacts tab's search and filter, driven like a user in the window of the test against
// real directory data: alice logged in, her users and groups written to the XCAP server through
// the service, then typing into the search field, picking scopes and the filter row.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDir>
#include <QLineEdit>
#include <QMainWindow>
#include <QTabBar>
#include <QTest>
#include <QToolButton>

#include "app_manager.h"
#include "app_resources.h"
#include "calls_window_bed.h"
#include "contacts_filter_behavior.h"
#include "contacts_filter_cell.h"
#include "contacts_screens.h"
#include "contacts_search_behavior.h"
#include "contacts_view_controller.h"
#include "contacts_view_model.h"
#include "navigation_controller.h"
#include "ptt_service.h"
#include "screen_registry.h"
#include "services_support.h"
#include "string_table.h"
#include "tab_bar_controller.h"

using ServicesTest::LogLines;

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

void saveScreenshot(QWidget* widget, const QString& name)
{
    QDir().mkpath(PTT_SCREENSHOT_DIR);
    EXPECT_TRUE(widget->grab().save(QString(PTT_SCREENSHOT_DIR) + "/" + name + ".png"));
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
        ASSERT_TRUE(QTest::qWaitFor([&] { return mainRows() == 1 + int(std::size(kGroups)); }, kWaitMs));
    }

    SearchBar* bar() const { return search->searchDisplayController()->searchBar(); }
    TableView* results() const { return search->searchDisplayController()->searchResultsTableView(); }
    int mainRows() const { return screen->tableView()->numberOfRows(0); }

    /* The names the data source lists now, in row order. */
    QStringList listedNames() const
    {
        QStringList names;
        for (int row = 0; row < model->count(); ++row)
            names << QString::fromUtf8(model->isUserRow(row) ? model->userForRow(row).name()
                                                             : model->groupForRow(model->groupIndex(row)).name());
        return names;
    }

    /* Waits until the results table lists exactly `names`. */
    bool resultsAre(const QStringList& names)
    {
        return QTest::qWaitFor([&] { return listedNames() == names && results()->numberOfRows(0) == names.size(); },
                               kWaitMs);
    }

    void typeSearch(const QString& text)
    {
        QLineEdit* field = bar()->searchField();
        QTest::mouseClick(field, Qt::LeftButton);
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyClicks(field, text);
    }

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
        {"", 0, {"Bob Smith", "Carol Bobson", "Dave", "Bobsled Team", "Choir"}},
        {"", 1, {"Bob Smith", "Carol Bobson", "Dave"}},
        {"Nobody", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\" in scope " + std::to_string(c.scope));
        QTest::mouseClick(bar()->searchField(), Qt::LeftButton);
        ASSERT_TRUE(bar()->scopeButton(c.scope)->isVisible()); // the scope bar shows while searching
        QTest::mouseClick(bar()->scopeButton(c.scope), Qt::LeftButton);
        typeSearch(c.text);
        ASSERT_TRUE(search->searchDisplayController()->isActive());
        EXPECT_TRUE(results()->isVisible());
        EXPECT_FALSE(screen->tableView()->isVisible());
        EXPECT_EQ(model->filterType(), c.scope);
        EXPECT_TRUE(resultsAre(c.names)) << listedNames().join(", ").toStdString();
    }
    EXPECT_TRUE(log.contains("Change filter type: 1"));
    typeSearch("Bob");
    ASSERT_TRUE(resultsAre({"Bob Smith", "Carol Bobson", "Bobsled Team"}));
    saveScreenshot(bed.manager()->window(), "contacts-search-results");
}

// The search ends on "All", which the main list does not serve: it returns to the filter row's
// kind, and its rows may be deleted again.
TEST_F(ContactsSearch, EndingASearchReturnsTheMainListToTheKindItsFilterRowShows)
{
    const struct Case {
        int segment;
        int endingScope;
        int filterType;
        int rows;
    } cases[] = {
        {0, 0, ContactsViewModel::UsersOnly, 1 + int(std::size(kUsers))},
        {1, 0, ContactsViewModel::GroupsOnly, 1 + int(std::size(kGroups))},
        {0, 2, ContactsViewModel::UsersOnly, 1 + int(std::size(kUsers))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("segment " + std::to_string(c.segment) + ", search ending in scope " +
                     std::to_string(c.endingScope));
        QTest::mouseClick(filter->filterCell()->segment(c.segment), Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return mainRows() == c.rows; }, kWaitMs));
        typeSearch("o");
        QTest::mouseClick(bar()->scopeButton(c.endingScope), Qt::LeftButton);
        ASSERT_EQ(model->filterType(), c.endingScope);
        QTest::mouseClick(bar()->cancelButton(), Qt::LeftButton);
        EXPECT_FALSE(search->searchDisplayController()->isActive());
        EXPECT_TRUE(bar()->searchField()->text().isEmpty());
        EXPECT_EQ(model->filterString(), "");
        EXPECT_EQ(model->filterType(), c.filterType);
        EXPECT_TRUE(model->canDeleteContact());
        ASSERT_TRUE(QTest::qWaitFor([&] { return mainRows() == c.rows && screen->tableView()->isVisible(); }, kWaitMs));
        EXPECT_TRUE(QTest::qWaitFor([&] { return !bar()->showsScopeBar(); }, kWaitMs));
    }
    saveScreenshot(bed.manager()->window(), "contacts-filter-after-search");
}

TEST_F(ContactsSearch, TheFilterRowPicksTheKindAndIsNeitherSelectableNorDeletable)
{
    LogLines log;
    TableView* table = screen->tableView();
    QTest::mouseClick(filter->filterCell()->segment(0), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return mainRows() == 1 + int(std::size(kUsers)); }, kWaitMs));
    EXPECT_TRUE(log.contains("Display Users only!"));
    EXPECT_EQ(model->filterType(), ContactsViewModel::UsersOnly);
    EXPECT_EQ(table->rectForRow({0, 0}).height(), ContactsFilterBehavior::kFilterRowHeight);
    EXPECT_EQ(table->rectForRow({0, 1}).height(), ContactsFilterBehavior::kEntityRowHeight);
    EXPECT_EQ(filter->filterCell()->segment(0)->text(), localized("MainCall_Users"));
    EXPECT_EQ(filter->filterCell()->segment(1)->text(), localized("MainCall_Groups"));
    saveScreenshot(bed.manager()->window(), "contacts-filter-users");

    // The filter row offers no delete; an entity row does, through the Delete key's button.
    table->beginDeleteConfirmation({0, 0});
    EXPECT_FALSE(table->deleteConfirmationRow().isValid());
    table->beginDeleteConfirmation({0, 1});
    EXPECT_EQ(table->deleteConfirmationRow(), (IndexPath{0, 1}));
    // Confirming removes the user on the server; the row goes with a later fetch.
    ASSERT_NE(table->deleteConfirmationButton(), nullptr);
    QTest::mouseClick(table->deleteConfirmationButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return bed.service()->findUser("sip:bob@poc.test").isNull(); }, kWaitMs));
    QTest::mouseClick(screen->refreshButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return listedNames() == QStringList({"Carol Bobson", "Dave"}); }, kWaitMs));
    EXPECT_TRUE(QTest::qWaitFor([&] { return mainRows() == 3; }, kWaitMs));
    // Selecting the filter row does nothing.
    const int depth = screen->navigationController()->viewControllers().size();
    table->selectRow({0, 0});
    filter->didSelectRow(table, {0, 0});
    EXPECT_EQ(screen->navigationController()->viewControllers().size(), depth);

    QTest::mouseClick(filter->filterCell()->segment(1), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return mainRows() == 1 + int(std::size(kGroups)); }, kWaitMs));
    EXPECT_TRUE(log.contains("Display Groups only!"));
}

} // namespace
