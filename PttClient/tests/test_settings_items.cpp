// The settings trees, items and cells against a real core's settings store: titles, kinds
// and bindings row by row, the presence choice, blocked settings, edits and the picker.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QVariantAnimation>

#include "qstring_print.h"
#include "services_support.h"
#include "settings_cells.h"
#include "settings_option_sheet.h"
#include "settings_support.h"
#include "shake_animation.h"
#include "string_table.h"

using SettingsTest::Core;

namespace {

// Each test has a fresh core with its own settings trees, and at most one cell from show() at a
// time. The tests change a setting, an item or a widget and then check that the other ends of the
// binding followed.
class SettingsItems : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(StringTable::main().loadApplicationTexts()); }
    void SetUp() override { ASSERT_TRUE(core.isValid()); }

    /* The row, configured in a cell of its kind, in a shown window. */
    template <typename CellType>
    CellType* show(SettingsItem* item)
    {
        // Replaces the cell of the last call, so a pointer that an earlier show() returned must
        // not be used after this.
        cell.reset(makeSettingsCell(item));
        auto* typed = dynamic_cast<CellType*>(cell.get());
        // A fatal assertion cannot be used in a function that returns a value. The failure is
        // recorded here, and the caller gets null for a cell of the wrong kind.
        EXPECT_NE(typed, nullptr) << item->className().toStdString();
        if (!typed)
            return nullptr;
        cell->resize(360, 45);
        cell->show();
        // Loading is what binds the cell to the item and reads the current value, so a test stores
        // the setting before it calls show().
        cell->loadWithContent(item);
        return typed;
    }

    Core core;
    // Declared after the core, so it is destroyed before it.
    std::unique_ptr<SettingsCell> cell;
};

struct Row {
    const char* kind;
    const char* titleKey;
    int key; // the setting a switch or picker edits; -1 for none
};

struct Section {
    const char* titleKey;
    std::vector<Row> rows;
};

// Compares the headers, the kinds of row and the titles of one level of a tree. Deeper levels are
// not followed: a test passes each row's subItems in a call of its own. A fatal failure leaves
// only this function, and the calling test goes on.
void expectSections(const SettingsList& list, const std::vector<Section>& expected)
{
    ASSERT_NE(list, nullptr);
    // The sizes are compared before the loops, here and for each section's rows, so that the
    // indexing below stays in range.
    ASSERT_EQ(list->size(), expected.size());
    for (size_t s = 0; s < expected.size(); ++s) {
        // Names the section, and below it the row, in each failure message, as the checks
        // themselves would show only the two differing values.
        SCOPED_TRACE(expected[s].titleKey);
        const SettingsHeader& header = *(*list)[s];
        // The expected title is looked up in the same string table as the loaded texts, so the
        // checks hold whatever language is loaded.
        EXPECT_EQ(header.name, localized(expected[s].titleKey));
        ASSERT_EQ(header.items.size(), expected[s].rows.size());
        for (size_t r = 0; r < expected[s].rows.size(); ++r) {
            SCOPED_TRACE(expected[s].rows[r].titleKey);
            EXPECT_EQ(header.items[r]->className(), QString(expected[s].rows[r].kind));
            EXPECT_EQ(header.items[r]->name, localized(expected[s].rows[r].titleKey));
        }
    }
}

// Counts sections and rows from 0 and does not check them, so the tree's shape should be known
// first. The pointer is borrowed: it is valid only while something still holds the list.
SettingsItem* itemAt(const SettingsList& list, size_t section, size_t row)
{
    return (*list)[section]->items[row].get();
}

} // namespace

TEST_F(SettingsItems, TheMainTreeHasItsSectionsAndRowsInOrder)
{
    const SettingsList tree = core.appSettings()->appSettings();
    expectSections(tree, {{"Menu_Status",
                           {{"SettingsIconItem", "PTTService_Online", -1},
                            {"SettingsIconItem", "Settings_Location", -1},
                            {"SettingsIconItem", "SettingsOther_Logout", -1}}},
                          {"SettingsPoc_General",
                           {{"SettingsSwitchedItem", "SettingsPoc_PreemptFeature", 25},
                            {"SettingsSwitchedItem", "SettingsPoc_AutoConnect", 31},
                            {"SettingsSwitchedItem", "SettingsDevices_UseWired", 32}}},
                          {"MessagesViewerTabs_Audio",
                           {{"SettingsVolumeItem", "Menu_Volume", -1},
                            {"SettingsIconItem", "SettingsPoc_AudioAlerts", -1},
                            {"SettingsSwitchedItem", "SettingsDevices_BluetoothAudio", 53}}},
                          {"Menu_About",
                           {{"SettingsIconItem", "SettingsOther_Version", -1},
                            {"SettingsIconItem", "SettingsOther_ReportProblem", -1}}}});
    // Section 0 has two rows that lead to lists of their own: row 0 to the presence options, and
    // row 1 to the location settings.
    expectSections(itemAt(tree, 0, 0)->subItems, {{"SettingsPresence_Status",
                                                  {{"SettingsIconItem", "PTTService_Online", -1},
                                                   {"SettingsIconItem", "PTTService_DnD", -1},
                                                   {"SettingsIconItem", "Presence_Invisible", -1}}}});
    expectSections(itemAt(tree, 0, 1)->subItems,
                   {{"Settings_Location",
                     {{"SettingsSwitchedItem", "SettingsPresence_SendLocation", 13},
                      {"SettingsPickerItem", "SettingsProfile_Location_Name", 54}}}});
    expectSections(itemAt(tree, 2, 1)->subItems, {{"SettingsPoc_AudioAlerts",
                                                  {{"SettingsSwitchedItem", "SettingsPoc_FloorGranted", 16},
                                                   {"SettingsSwitchedItem", "SettingsPoc_FloorRelease", 17},
                                                   {"SettingsSwitchedItem", "SettingsPoc_FloorTaken", 18},
                                                   {"SettingsSwitchedItem", "SettingsPoc_FloorRevoke", 19}}}});

    // What a tap does: the log-out and report rows act, the version row opens its screen.
    EXPECT_TRUE(itemAt(tree, 0, 2)->clickable);
    // Section 3, row 1 is the report row.
    EXPECT_TRUE(itemAt(tree, 3, 1)->clickable);
    ASSERT_NE(itemAt(tree, 3, 0)->viewController(), nullptr);
    EXPECT_EQ(itemAt(tree, 3, 0)->viewController()->objectName(), QString("aboutScreen"));
    // The location row has a subtree to open instead, so it is not marked as clickable.
    EXPECT_FALSE(itemAt(tree, 0, 1)->clickable);
    // The two lists are compared by pointer, so a rebuilt tree with the same content would fail.
    EXPECT_EQ(core.appSettings()->appSettings(), tree) << "built once";

    // Created before the taps so that it catches the lines they log.
    ServicesTest::LogLines log;
    itemAt(tree, 0, 2)->clickAction();
    EXPECT_EQ(core.logouts, 1);
    itemAt(tree, 3, 1)->clickAction();
    // The report row has an action of its own: the count of log-outs stays at 1. Both taps log the
    // same line, which makes 2 below.
    EXPECT_EQ(core.logouts, 1);
    EXPECT_EQ(log.count("SettingsIconItem clicked"), 2);
}

TEST_F(SettingsItems, TheAccountTreeIsBuiltAnewAtEachCallAndEditsItsTexts)
{
    SettingsList first = core.appSettings()->startupSettings();
    expectSections(first, {{"SettingsHeader_UserSettings",
                            {{"SettingsEditableItem", "Account_Nickname", 5},
                             {"SettingsEditableItem", "Account_Domain", 23}}},
                           {"SettingsHeader_PTTServer",
                            {{"SettingsEditableItem", "Account_ProxyUri", 9},
                             {"SettingsEditableItem", "Account_XDMSURL", 11}}}});
    // A weak pointer shows whether the tree still exists without keeping it alive.
    std::weak_ptr<SettingsSections> kept = first;
    // In the order of the tree's rows, so the index runs on across the sections: section 1, row 0
    // is index 2, the proxy address.
    const int keys[] = {VELK_SETTINGS_POC_USER_NICKNAME, VELK_SETTINGS_POC_DOMAIN, VELK_SETTINGS_SIP_PROXY_ADDRESS,
                        VELK_SETTINGS_XCAP_ROOT_URI};
    int index = 0;
    for (size_t s = 0; s < 2; ++s) {
        for (size_t r = 0; r < 2; ++r, ++index) {
            auto* item = static_cast<SettingsEditableItem*>(itemAt(first, s, r));
            EXPECT_EQ(item->placeholder, item->name);
            // Each field gets a different text, so two rows bound to each other's setting would be
            // noticed. The text is read back from the store and through the item's own loader.
            const QString text = QString("value-%1").arg(index);
            item->inputSaver(text);
            EXPECT_EQ(core.settings()->string(keys[index]), text);
            EXPECT_EQ(item->inputLoader(), text);
        }
    }
    // Gives up the test's own reference, so that only the builder can still hold the first tree.
    first.reset();
    EXPECT_FALSE(kept.expired()) << "the builder keeps the tree it gave last";
    SettingsList second = core.appSettings()->startupSettings();
    EXPECT_TRUE(kept.expired()) << "the next call releases it";
    EXPECT_NE(second, nullptr);
}

TEST_F(SettingsItems, EverySwitchShowsAndWritesItsSetting)
{
    const SettingsList tree = core.appSettings()->appSettings();
    // The switches of the main tree and those one level down, each with the number of the setting
    // it must edit.
    const struct {
        SettingsItem* item;
        int key;
    } switches[] = {{itemAt(tree, 1, 0), 25},
                    {itemAt(tree, 1, 1), 31},
                    {itemAt(tree, 1, 2), 32},
                    {itemAt(tree, 2, 2), 53},
                    {itemAt(itemAt(tree, 0, 1)->subItems, 0, 0), 13},
                    {itemAt(itemAt(tree, 2, 1)->subItems, 0, 0), 16},
                    {itemAt(itemAt(tree, 2, 1)->subItems, 0, 1), 17},
                    {itemAt(itemAt(tree, 2, 1)->subItems, 0, 2), 18},
                    {itemAt(itemAt(tree, 2, 1)->subItems, 0, 3), 19}};
    ServicesTest::LogLines log;
    for (const auto& row : switches) {
        SCOPED_TRACE(row.key);
        for (bool stored : {true, false}) {
            // The state is stored before the cell is built, as the cell takes it over when it is
            // loaded. Starting from both states proves that the switch shows the setting and not a
            // fixed value.
            core.settings()->setBool(row.key, stored);
            auto* switched = show<SettingsSwitchedCell>(row.item);
            ASSERT_NE(switched, nullptr);
            EXPECT_EQ(switched->switchButton()->isChecked(), stored);
            EXPECT_TRUE(switched->switchButton()->isEnabled());
            QTest::mouseClick(switched->switchButton(), Qt::LeftButton);
            // The click must reach the store at once: from a stored true it leaves false, and the
            // other way round.
            EXPECT_EQ(core.settings()->isSet(row.key), !stored);
        }
    }
    // The rounds above take each switch through both states, so a line for ON and a line for OFF
    // are both expected.
    EXPECT_TRUE(log.contains(QString("Feature '%1' key: 25 state: ON").arg(localized("SettingsPoc_PreemptFeature"))));
    EXPECT_TRUE(log.contains("Switch value changed to: OFF"));
}

TEST_F(SettingsItems, ASwitchTheProviderBlocksShowsItsStateAndCannotBeChanged)
{
    // The document is in place before the tree and its cells are made. It names settings by the
    // provider's own names, not by the numeric keys.
    ASSERT_TRUE(core.blockInProviderDocument({"ptt_priority_button", "location_send_location"}));
    // Stored as on, so that a blocked switch that merely showed off would be noticed.
    core.settings()->setBool(VELK_SETTINGS_PREEMPT_FEATURE, true);
    const SettingsList tree = core.appSettings()->appSettings();
    auto* blocked = show<SettingsSwitchedCell>(itemAt(tree, 1, 0));
    ASSERT_NE(blocked, nullptr);
    EXPECT_TRUE(blocked->switchButton()->isChecked());
    EXPECT_FALSE(blocked->switchButton()->isEnabled());
    // A disabled button ignores the click, so the setting must still be on.
    QTest::mouseClick(blocked->switchButton(), Qt::LeftButton);
    EXPECT_TRUE(core.settings()->isSet(VELK_SETTINGS_PREEMPT_FEATURE));

    // This call destroys the blocked cell, so the pointer to it is not used from here on.
    auto* free = show<SettingsSwitchedCell>(itemAt(tree, 1, 1));
    EXPECT_TRUE(free->switchButton()->isEnabled()) << "the document blocks only what it names";
}

TEST_F(SettingsItems, ThePresenceRowShowsTheStoredStatusAndTheOptionsStoreTheirs)
{
    const SettingsList tree = core.appSettings()->appSettings();
    SettingsItem* presence = itemAt(tree, 0, 0);
    // The values 1 to 3 have a text and an icon each. The others tried, 0, 4 and 7, fall back to
    // online. The summary for 1 uses another text key than the option for it in the subtree,
    // "Presence_Invisible".
    const struct {
        int stored;
        const char* text;
        const char* icon;
    } summaries[] = {{3, "PTTService_Online", "settings-status-online"},
                     {2, "PTTService_DnD", "settings-status-dnd"},
                     {1, "PTTService_Invisible", "settings-status-invisible"},
                     {0, "PTTService_Online", "settings-status-online"},
                     {4, "PTTService_Online", "settings-status-online"},
                     {7, "PTTService_Online", "settings-status-online"}};
    for (const auto& summary : summaries) {
        SCOPED_TRACE(summary.stored);
        core.settings()->setInt(VELK_SETTINGS_PRESENCE_STATUS, summary.stored);
        auto* row = show<SettingsIconCell>(presence);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->name()->text(), localized(summary.text));
        // The expected picture is scaled in the same way as the cell is expected to scale it,
        // since the comparison is pixel by pixel.
        const QImage expected =
            QImage(QString(":/images/") + summary.icon).scaled(24, 24, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        // Images of different formats do not compare as equal even if they look the same, so both
        // sides are brought to one format.
        EXPECT_EQ(row->icon()->pixmap(Qt::ReturnByValue).toImage().convertToFormat(QImage::Format_ARGB32),
                  expected.convertToFormat(QImage::Format_ARGB32));
    }

    // The value each option stores, in row order: online 3, do not disturb 2, invisible 1.
    const int values[] = {3, 2, 1};
    for (size_t r = 0; r < 3; ++r) {
        SCOPED_TRACE(r);
        // Reset to 0, which none of the options stores, so that a tap without effect cannot pass
        // on the value of the round before.
        core.settings()->setInt(VELK_SETTINGS_PRESENCE_STATUS, 0);
        SettingsItem* option = itemAt(presence->subItems, 0, r);
        EXPECT_TRUE(option->clickable);
        option->clickAction();
        EXPECT_EQ(core.settings()->intValue(VELK_SETTINGS_PRESENCE_STATUS), values[r]);
    }
}

TEST_F(SettingsItems, IconItemsPassTheirValueAndKeepTheirNameWithoutLoadedText)
{
    SettingsIconItem plain("plain", QImage());
    EXPECT_EQ(plain.intValue, 0);
    EXPECT_FALSE(plain.clickable);
    EXPECT_TRUE(plain.enabled);
    EXPECT_EQ(plain.subItems, nullptr);
    EXPECT_EQ(plain.viewController(), nullptr);
    // Starts at -1 because the item's default value is 0: only a real call of the saver can bring
    // it to 0.
    int passed = -1;
    QString passedName;
    // Receives the item's own icon, name and value, so one saver could serve several options.
    plain.contentSaver = [&](const QImage&, const QString& name, int value) {
        passed = value;
        passedName = name;
    };
    plain.clickAction();
    EXPECT_EQ(passed, 0);
    EXPECT_EQ(passedName, QString("plain"));

    SettingsIconItem iconOnly("title", QImage());
    const QImage loaded(":/images/settings-about");
    // The loader gives an icon but no text. The cell must then keep the item's name as its title
    // and still show the icon.
    iconOnly.contentLoader = [&] { return QVariantMap{{"icon", loaded}}; };
    auto* row = show<SettingsIconCell>(&iconOnly);
    EXPECT_EQ(row->name()->text(), QString("title"));
    EXPECT_FALSE(row->icon()->pixmap(Qt::ReturnByValue).isNull());
}

TEST_F(SettingsItems, EditingSavesEachNonEmptyTextAndAnEmptiedFieldShowsTheStoredOneAgain)
{
    SettingsList tree = core.appSettings()->startupSettings();
    auto* nickname = static_cast<SettingsEditableItem*>(itemAt(tree, 0, 0));
    core.settings()->setString(VELK_SETTINGS_POC_USER_NICKNAME, "abc");
    QWidget window;
    window.resize(360, 60);
    // Not made through show(), because this test needs a real parent window that can become active
    // and hold the focus.
    auto* editable = static_cast<SettingsEditableCell*>(makeSettingsCell(nickname));
    // The cell must therefore not be given to the fixture's unique_ptr as well, or it would be
    // deleted twice. The window is declared after the tree and so goes before it, cell included.
    editable->setParent(&window); // the window owns it
    editable->resize(360, 55);
    window.show();
    // A field gets the keyboard focus only in an active window, and the checks on the focus below
    // depend on it.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    editable->loadWithContent(nickname);
    QLineEdit* input = editable->input();
    EXPECT_EQ(input->text(), QString("abc"));
    EXPECT_EQ(editable->label()->text(), localized("Account_Nickname"));

    input->setFocus();
    // Moves the cursor to the end without selecting anything, so each Backspace takes one letter:
    // "abc", "ab", "a". A selection would be deleted as a whole.
    input->end(false);
    QTest::keyClick(input, Qt::Key_Backspace);
    EXPECT_EQ(core.settings()->string(VELK_SETTINGS_POC_USER_NICKNAME), QString("ab"));
    QTest::keyClick(input, Qt::Key_Backspace);
    EXPECT_EQ(core.settings()->string(VELK_SETTINGS_POC_USER_NICKNAME), QString("a"));
    // Null means that no shake is running: the edits that were accepted must not start one.
    EXPECT_EQ(ShakeAnimation::running(input), nullptr);
    QTest::keyClick(input, Qt::Key_Backspace);
    EXPECT_EQ(core.settings()->string(VELK_SETTINGS_POC_USER_NICKNAME), QString("a")) << "the empty text is refused";
    // Kept to tell this shake from the one that Return starts.
    QVariantAnimation* shake = ShakeAnimation::running(input);
    ASSERT_NE(shake, nullptr);
    // While the user is still editing, the field stays empty, although the store holds "a". The
    // stored text is not put back under the cursor.
    EXPECT_EQ(input->text(), QString(""));

    // Return ends the editing: the field shakes again and shows the last text saved.
    QTest::keyClick(input, Qt::Key_Return);
    EXPECT_EQ(input->text(), QString("a"));
    ASSERT_NE(ShakeAnimation::running(input), nullptr);
    // Only the addresses are compared. The first animation is not accessed again, so it does not
    // matter here whether it still exists.
    EXPECT_NE(ShakeAnimation::running(input), shake);
    EXPECT_FALSE(input->hasFocus());

    // Typing into an emptied field saves the first letter, then both.
    core.settings()->setString(VELK_SETTINGS_POC_DOMAIN, "");
    // The same cell is loaded with another item, so what is typed next must go to the domain and
    // no longer to the nickname.
    editable->loadWithContent(itemAt(tree, 0, 1));
    EXPECT_EQ(input->text(), QString(""));
    // The letters are sent one at a time, so "x" is saved first and "xy" replaces it.
    QTest::keyClicks(input, "xy");
    EXPECT_EQ(core.settings()->string(VELK_SETTINGS_POC_DOMAIN), QString("xy"));

    // Leaving the field emptied restores it too.
    input->setFocus();
    input->clear();
    // The typed "a" replaces the stored "xy", and the Backspace after it leaves the field empty
    // again. The text that comes back below can thus only be the last one saved.
    QTest::keyClick(input, Qt::Key_A);
    QTest::keyClick(input, Qt::Key_Backspace);
    EXPECT_EQ(core.settings()->string(VELK_SETTINGS_POC_DOMAIN), QString("a"));
    // Takes the focus away without a Return, which also ends the editing of a line edit.
    input->clearFocus();
    EXPECT_EQ(input->text(), QString("a"));
}

TEST_F(SettingsItems, ThePickerOffersTheProfilesStoresTheRawNameAndShowsItsText)
{
    const SettingsList tree = core.appSettings()->appSettings();
    auto* picker = static_cast<SettingsPickerItem*>(itemAt(itemAt(tree, 0, 1)->subItems, 0, 1));
    // The setting holds the string-table key. The cell turns it into text only for display, so the
    // stored choice does not depend on the language.
    core.settings()->setString(VELK_SETTINGS_LOCATION_PROFILE, "SettingsProfile_Location_High");
    auto* row = show<SettingsPickerCell>(picker);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->value()->text(), localized("SettingsProfile_Location_High"));
    // The sheet is made while the cell is configured with the item, so it is asked for only after
    // show().
    auto* sheet = qobject_cast<SettingsOptionSheet*>(picker->viewController());
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->style(), SettingsOptionSheet::Style::ActionSheet);
    EXPECT_EQ(sheet->sheetTitle(), localized("SettingsProfile_Location_Name"));
    EXPECT_EQ(sheet->message(), localized("SettingsProfile_Location_Alert"));
    QStringList titles;
    for (QPushButton* button : sheet->buttons())
        titles << button->text();
    // The three profiles in the service's order, then the cancel button. The buttons are addressed
    // by these positions below.
    EXPECT_EQ(titles, (QStringList{localized("SettingsProfile_Location_High"),
                                   localized("SettingsProfile_Location_Medium"),
                                   localized("SettingsProfile_Location_Low"), localized("Messages_Cancel")}));

    // Index 2 is the low profile; index 3 would be the cancel button.
    sheet->buttons()[2]->click();
    EXPECT_EQ(core.settings()->string(VELK_SETTINGS_LOCATION_PROFILE), QString("SettingsProfile_Location_Low"));
    // The row shows the new choice at once, without being loaded again.
    EXPECT_EQ(row->value()->text(), localized("SettingsProfile_Location_Low"));

    row->loadWithContent(picker);
    EXPECT_NE(picker->viewController(), sheet) << "each configuration builds a new sheet";
}

TEST_F(SettingsItems, ABlockedPickerOffersOnlyTheDisabledNoticeAndAnEmptyOneOnlyCancel)
{
    struct Case {
        const char* name;
        bool enabled;
        QStringList options;
        SettingsOptionSheet::Style style;
        QString message;
    };
    // The blocked case does have an option, to show that it is held back. The empty case is
    // enabled and keeps its own message, so the two differ by more than the number of options.
    const Case cases[] = {
        {"blocked", false, {"SettingsProfile_Location_High"}, SettingsOptionSheet::Style::Alert,
         localized("Settings_Disabled")},
        {"empty", true, {}, SettingsOptionSheet::Style::ActionSheet, "message"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsPickerItem item("picker");
        item.alertMessage = "message";
        item.pickerEnabledLoader = [&] { return c.enabled; };
        item.pickerOptionsLoader = [&] { return c.options; };
        // A current value that the string table does not know is shown as it stands.
        item.pickerCurrentLoader = [] { return QString("not a key"); };
        auto* row = show<SettingsPickerCell>(&item);
        EXPECT_EQ(row->value()->text(), QString("not a key"));
        auto* sheet = qobject_cast<SettingsOptionSheet*>(item.viewController());
        ASSERT_NE(sheet, nullptr);
        EXPECT_EQ(sheet->style(), c.style);
        EXPECT_EQ(sheet->message(), c.message);
        // Fatal, because the next line takes the first button.
        ASSERT_EQ(sheet->buttons().size(), 1);
        EXPECT_EQ(sheet->buttons()[0]->text(), localized("Messages_Cancel"));
        // The item is a local of this round and the loaded cell refers to it, so the cell goes
        // first.
        cell.reset();
    }
}

TEST_F(SettingsItems, ASliderTitleShowsTheTruncatedValueWhereThePatternAsks)
{
    // The value is cut off towards zero and not rounded: 12.7 gives 12 and 37.9 gives 37, where
    // rounding would give 13 and 38. From -0.5 comes "0", without a minus sign. A percent sign on
    // its own stays in the text, and a pattern without the placeholder is left as it is.
    const struct {
        const char* pattern;
        double value;
        const char* title;
    } cases[] = {{"Volume %@ %", 12.7, "Volume 12 %"},
                 {"Level", 12.7, "Level"},
                 {"%@", 37.9, "37"},
                 {"%@", -0.5, "0"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(SettingsSlidedCell::stringFromPattern(c.pattern, c.value), QString(c.title));
    }

    SettingsSlidedItem item("Interval %@ min", 0, 60);
    // Outside the slider's range of 0 to 60, so it can only mean that nothing was saved yet.
    double saved = -1;
    bool enabled = true;
    item.sliderLoader = [] { return 12.7; };
    item.sliderSaver = [&](double value) { saved = value; };
    item.sliderEnabledState = [&] { return enabled; };
    auto* row = show<SettingsSlidedCell>(&item);
    // Retries while events are processed, so the title may also arrive shortly after the cell was
    // loaded.
    QTRY_COMPARE(row->name()->text(), QString("Interval 12 min"));
    EXPECT_EQ(saved, -1) << "loading is no change of the user's";
    EXPECT_EQ(row->slider()->maximum(), 60);
    // Setting the value from code stands for the user's drag: after loading, it must both save the
    // value and renew the title.
    row->slider()->setValue(30);
    EXPECT_EQ(saved, 30);
    EXPECT_EQ(row->name()->text(), QString("Interval 30 min"));
}
