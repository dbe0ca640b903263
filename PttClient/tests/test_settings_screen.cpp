// The settings screens driven like a user against a real core's settings store and file:
// nested lists, the presence choice, the picker sheet, the about row, writing the file when a
// screen goes away, the reload notification, and the screens made by name.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "about_view_controller.h"
#include "app_notifications.h"
#include "notification_center.h"
#include "partner_view_controller.h"
#include "qstring_print.h"
#include "screen_registry.h"
#include "settings_cells.h"
#include "settings_option_sheet.h"
#include "settings_screens.h"
#include "settings_support.h"
#include "settings_view_controller.h"
#include "string_table.h"

using SettingsTest::Core;
using SettingsTest::saveScreenshot;
using SettingsTest::Window;

namespace {

// Builds a root settings screen over a core's settings and shows it in a window with a navigation
// stack, then clicks rows found by section and row. Results are read from three places: the
// widgets, the store through core.settings(), and the file through core.fileValue(), so a change
// still in memory can be told from one already written. Expected texts pass through localized(),
// which is why the application texts are loaded before the tests run. Cells are mostly fetched
// anew after a reload instead of being kept. The last test stands apart from the fixture and makes
// its screens through the registry.
class SettingsScreen : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(StringTable::main().loadApplicationTexts()); }
    void SetUp() override
    {
        // A fatal failure here ends SetUp and makes GoogleTest skip the test body, so no test runs
        // with a null root or window.
        ASSERT_TRUE(core.isValid());
        // The first argument is the list of sections to show. With null the screen supplies the
        // main tree itself, which the tests then read through root->items().
        root = new SettingsViewController(nullptr, core.appSettings());
        root->setUsesOwnNavigation(true);
        window.reset(new Window(root));
    }
    // The window and its screens go while core is still alive, because the screens were built on
    // core's settings.
    void TearDown() override { window.reset(); }

    NavigationController* navigation() const { return window->navigation; }
    SettingsViewController* top() const
    {
        // Gives null when the top screen is of another type, so tests check the result against
        // null as well as against root.
        return qobject_cast<SettingsViewController*>(navigation()->topViewController());
    }
    static SettingsCell* cellAt(SettingsViewController* screen, int section, int row)
    {
        // The cast is unchecked: the row must hold a SettingsCell. A null cell stays null, and
        // clickRow tests for that.
        return static_cast<SettingsCell*>(screen->tableView()->cellForRow({section, row}));
    }
    /* A click on the row itself, beside its controls. */
    static void clickRow(SettingsViewController* screen, int section, int row)
    {
        SettingsCell* cell = cellAt(screen, section, row);
        // A failure here returns from clickRow alone; the calling test records it and runs on.
        ASSERT_NE(cell, nullptr) << section << "." << row;
        QTest::mouseClick(cell, Qt::LeftButton, {}, QPoint(5, cell->height() / 2));
    }

    Core core;
    SettingsViewController* root = nullptr;
    std::unique_ptr<Window> window;
};

} // namespace

TEST_F(SettingsScreen, TheRootShowsTheMainTreeWithItsHeadersAndRowHeights)
{
    EXPECT_EQ(root->title(), localized("Menu_Settings"));
    EXPECT_EQ(navigation()->titleLabel()->text(), localized("Menu_Settings"));
    TableView* table = root->tableView();
    ASSERT_EQ(table->numberOfSections(), 4);
    auto* header = qobject_cast<SettingsHeaderView*>(table->headerView(0));
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->text(), localized("Menu_Status"));
    EXPECT_EQ(table->rectForHeader(0).height(), 30);
    EXPECT_EQ(table->rectForRow({0, 0}).height(), 45);
    EXPECT_EQ(table->rectForRow({2, 0}).height(), 70) << "the volume row";
    EXPECT_EQ(cellAt(root, 2, 0)->description(), QString("SettingsVolumeItem"));
    EXPECT_EQ(cellAt(root, 2, 0)->name()->text(), localized("Menu_Volume"));
    saveScreenshot(window->navigation, "settings-root");
}

TEST_F(SettingsScreen, APresenceChoiceSavesReturnsAndTheRootShowsIt)
{
    // The start value differs from the one chosen below, so the later 1 can come only from the
    // click.
    core.settings()->setInt(VELK_SETTINGS_PRESENCE_STATUS, 3);
    clickRow(root, 0, 0);
    SettingsViewController* nested = top();
    ASSERT_NE(nested, root);
    ASSERT_NE(nested, nullptr);
    // Compares the lists by identity: the nested screen works on the item's own sections, not on a
    // copy.
    EXPECT_EQ(nested->items(), root->items()->at(0)->items[0]->subItems);
    EXPECT_EQ(nested->settingsNavController(), navigation());
    EXPECT_EQ(nested->title(), localized("Menu_Settings"));
    EXPECT_EQ(nested->tableView()->numberOfRows(0), 3);
    saveScreenshot(window->navigation, "settings-presence-status");

    // The row index is not the stored value: row 2, the last of three, stores 1.
    clickRow(nested, 0, 2);
    EXPECT_EQ(core.settings()->intValue(VELK_SETTINGS_PRESENCE_STATUS), 1);
    EXPECT_EQ(navigation()->topViewController(), root);
    EXPECT_EQ(cellAt(root, 0, 0)->name()->text(), localized("PTTService_Invisible"));
    EXPECT_EQ(core.fileValue("presence_status").toInt(), 1) << "the nested screen wrote the file as it went";

    // Opening the same row again gives a new screen over the same sections.
    QPointer<SettingsViewController> gone(nested);
    // The popped screen is deleted some time after the pop, so the event loop has to run first.
    // From here on nested dangles and must not be used.
    QTRY_VERIFY(gone.isNull());
    clickRow(root, 0, 0);
    ASSERT_NE(top(), root);
    EXPECT_EQ(top()->items(), root->items()->at(0)->items[0]->subItems);
}

TEST_F(SettingsScreen, ActionRowsActAndStayWhileValueRowsDoNothingOnATap)
{
    clickRow(root, 0, 2); // log out
    EXPECT_EQ(core.logouts, 1);
    EXPECT_EQ(navigation()->topViewController(), root) << "the pop finds nothing to pop";

    core.settings()->setBool(VELK_SETTINGS_PREEMPT_FEATURE, false);
    SettingsCell* switched = cellAt(root, 1, 0);
    // Press and release are sent apart, because the highlight can only be checked while the button
    // is down.
    QTest::mousePress(switched, Qt::LeftButton, {}, QPoint(5, 20));
    EXPECT_FALSE(switched->isHighlighted());
    QTest::mouseRelease(switched, Qt::LeftButton, {}, QPoint(5, 20));
    EXPECT_EQ(navigation()->topViewController(), root);
    EXPECT_FALSE(core.settings()->isSet(VELK_SETTINGS_PREEMPT_FEATURE)) << "only the switch itself changes it";

    // The version row pushes the screen its item keeps, which outlives the pop.
    clickRow(root, 3, 0);
    BaseViewController* about = navigation()->topViewController();
    ASSERT_NE(about, root);
    EXPECT_EQ(about->objectName(), QString("aboutScreen"));
    QTest::mouseClick(navigation()->backButton(), Qt::LeftButton);
    QCoreApplication::processEvents();
    // The item still holds the screen after the pop, unlike a nested list, whose screen is
    // deleted.
    EXPECT_EQ(root->items()->at(3)->items[0]->viewController(), about);
    clickRow(root, 3, 0);
    EXPECT_EQ(navigation()->topViewController(), about) << "the same screen each time";
}

TEST_F(SettingsScreen, ThePickerRowPresentsItsSheetAndAChoiceIsStored)
{
    // The store keeps the text key itself; the cell shows its localized form.
    core.settings()->setString(VELK_SETTINGS_LOCATION_PROFILE, "SettingsProfile_Location_Medium");
    clickRow(root, 0, 1);
    SettingsViewController* location = top();
    ASSERT_NE(location, root);
    auto* picker = static_cast<SettingsPickerCell*>(cellAt(location, 0, 1));
    EXPECT_EQ(picker->value()->text(), localized("SettingsProfile_Location_Medium"));
    SettingsItem* item = location->items()->at(0)->items[1].get();
    // Taken before the click, since the reload that follows gives the item a new sheet while this
    // one is still on display.
    BaseViewController* first = item->viewController();
    clickRow(location, 0, 1);
    auto* sheet = qobject_cast<SettingsOptionSheet*>(navigation()->presentedViewController());
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet, first);
    // Both halves matter: the item may hold no sheet for a moment, and null alone would also
    // differ from first.
    QTRY_VERIFY(item->viewController() && item->viewController() != first); // the reload behind it
    EXPECT_EQ(sheet->geometry(), window->window.rect());
    saveScreenshot(&window->window, "settings-picker-sheet");

    QTest::mouseClick(sheet->buttons()[0], Qt::LeftButton);
    EXPECT_EQ(core.settings()->string(VELK_SETTINGS_LOCATION_PROFILE), QString("SettingsProfile_Location_High"));
    QTRY_COMPARE(navigation()->presentedViewController(), nullptr);
    // Fetched again, because the reload may have replaced the cell read earlier.
    picker = static_cast<SettingsPickerCell*>(cellAt(location, 0, 1));
    EXPECT_EQ(picker->value()->text(), localized("SettingsProfile_Location_High"));

    // The next tap shows the new sheet.
    clickRow(location, 0, 1);
    EXPECT_NE(navigation()->presentedViewController(), nullptr);
    EXPECT_NE(navigation()->presentedViewController(), sheet);
}

TEST_F(SettingsScreen, LeavingAScreenWritesTheSettingsFile)
{
    // A switch changed on the root is on disk once the root goes off screen.
    core.settings()->setBool(VELK_SETTINGS_AUTOCONNECT, false);
    // Puts false on disk first, so a true found there later must have been written by leaving the
    // screen.
    ASSERT_TRUE(core.settings()->sync());
    // The store was changed behind the screen; without a reload the switch could still show the
    // old value and the click would toggle it the wrong way.
    root->receivedReloadSettings();
    auto* autoconnect = static_cast<SettingsSwitchedCell*>(cellAt(root, 1, 1));
    QTest::mouseClick(autoconnect->switchButton(), Qt::LeftButton);
    ASSERT_TRUE(core.settings()->isSet(VELK_SETTINGS_AUTOCONNECT));
    // Store and file differ at this point: the click reached the store at once, the file not yet.
    EXPECT_FALSE(core.fileValue("autoconnect").toBool());
    clickRow(root, 2, 1); // audio alerts
    EXPECT_TRUE(core.fileValue("autoconnect").toBool());

    // The account screen writes what was typed when it is left.
    auto* startup = new SettingsViewController(core.appSettings()->startupSettings(), core.appSettings());
    navigation()->pushViewController(startup, false);
    // setUsesOwnNavigation was not called on this screen, so it reports no navigation although it
    // sits in one.
    EXPECT_EQ(startup->settingsNavController(), nullptr);
    saveScreenshot(window->navigation, "settings-startup");
    auto* nickname = static_cast<SettingsEditableCell*>(cellAt(startup, 0, 0));
    // Selects the old nickname so that typing replaces it instead of adding to it.
    nickname->input()->selectAll();
    QTest::keyClicks(nickname->input(), "Dora");
    EXPECT_EQ(core.settings()->string(VELK_SETTINGS_POC_USER_NICKNAME), QString("Dora"));
    EXPECT_NE(core.fileValue("poc_user_nickname").toString(), QString("Dora"));
    navigation()->popViewController(false);
    // Read with no wait, so the write has to happen within the pop itself.
    EXPECT_EQ(core.fileValue("poc_user_nickname").toString(), QString("Dora"));
}

TEST_F(SettingsScreen, TheReloadNotificationReloadsEveryLiveSettingsScreen)
{
    core.settings()->setInt(VELK_SETTINGS_PRESENCE_STATUS, 3);
    core.settings()->setBool(VELK_SETTINGS_PRESENCE_LOCATION_ENABLED, false);
    clickRow(root, 0, 1);
    SettingsViewController* location = top();
    ASSERT_NE(location, root);
    EXPECT_FALSE(static_cast<SettingsSwitchedCell*>(cellAt(location, 0, 0))->switchButton()->isChecked());

    // Both values change in the store alone; the widgets keep the old ones until the notification
    // arrives.
    core.settings()->setInt(VELK_SETTINGS_PRESENCE_STATUS, 2);
    core.settings()->setBool(VELK_SETTINGS_PRESENCE_LOCATION_ENABLED, true);
    NotificationCenter::defaultCenter().post(AppNotifications::kSettingsReload);
    // The macro evaluates its whole expression on each try, so the cell is looked up afresh even
    // if the reload rebuilds the table.
    QTRY_VERIFY(static_cast<SettingsSwitchedCell*>(cellAt(location, 0, 0))->switchButton()->isChecked());
    QTRY_COMPARE(cellAt(root, 0, 0)->name()->text(), localized("PTTService_DnD")); // the root behind it too
}

TEST_F(SettingsScreen, AReleasedListShowsAsEmpty)
{
    auto list = std::make_shared<SettingsSections>();
    list->push_back(std::make_unique<SettingsHeader>("section"));
    list->back()->add(std::make_unique<SettingsVolumeItem>("row"));
    auto* screen = new SettingsViewController(list, core.appSettings());
    navigation()->pushViewController(screen, false);
    EXPECT_EQ(screen->tableView()->numberOfSections(), 1);
    // Drops the last owning reference. The count falling from 1 to 0 after the reload shows that
    // the screen does not keep the list alive.
    list.reset();
    screen->receivedReloadSettings();
    EXPECT_EQ(screen->tableView()->numberOfSections(), 0);
}

TEST(SettingsScreens, TheAreaRegistersItsScreensByName)
{
    // This test belongs to another suite without the fixture, so it loads the texts itself.
    ASSERT_TRUE(StringTable::main().loadApplicationTexts());
    registerSettingsScreens();
    ScreenRegistry& registry = ScreenRegistry::shared();
    std::unique_ptr<BaseViewController> settings(registry.make("SettingsViewController"));
    auto* tab = qobject_cast<SettingsViewController*>(settings.get());
    ASSERT_NE(tab, nullptr);
    // The tab's navigation is the one it sits in.
    auto* navigation = new NavigationController(settings.release());
    // The navigation controller took over the released screen, so tab stays valid as long as
    // holder lives.
    std::unique_ptr<NavigationController> holder(navigation);
    EXPECT_EQ(tab->settingsNavController(), navigation);

    std::unique_ptr<BaseViewController> startup(registry.make("StartupSettingsViewController"));
    auto* account = qobject_cast<SettingsViewController*>(startup.get());
    ASSERT_NE(account, nullptr);
    EXPECT_EQ(account->items()->size(), 2u);
    EXPECT_EQ(account->settingsNavController(), nullptr);
    std::unique_ptr<BaseViewController> about(registry.make("AboutViewController"));
    EXPECT_NE(qobject_cast<AboutViewController*>(about.get()), nullptr);
    std::unique_ptr<BaseViewController> partner(registry.make("PartnerViewController"));
    EXPECT_NE(qobject_cast<PartnerViewController*>(partner.get()), nullptr);
}
