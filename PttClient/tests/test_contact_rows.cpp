// The contact rows and the user list screen over lists of the engine's own values, without a
// server: presence and group marks, hostile names as plain text cut at whole characters, and
// the user list as an editable list and as a picker, driven by clicks and keys.
#include <gtest/gtest.h>

#include <memory>

#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "app_resources.h"
#include "contact_cells.h"
#include "group_cell.h"
#include "navigation_controller.h"
#include "services_support.h"
#include "string_table.h"
#include "table_view.h"
#include "user_cell.h"
#include "user_list_action_footer_view.h"
#include "user_list_view_controller.h"
#include "user_list_view_model.h"

using ServicesTest::LogLines;
using ServicesTest::waitUntil;

namespace {

// Checks contact rows and the user list by building engine values in place, loading them into
// cells or a screen, and reading back what the widgets hold. The ContactRows tests work on bare
// cells and a bare model. The UserListScreen tests put a controller on a navigation stack in a
// shown window and drive it with clicks and key presses. There show() has to run before clickRow()
// or markOf(), because both reach the rows through the screen it stores. An editable list stays
// shared with the caller, which is how the tests see a deletion.
const char* const kMarkup = "<b>Mallory</b> <img src='file:///etc/passwd'>";

// Mixes characters of one and two UTF-16 units so that a careless cut lands inside a pair. The 150
// rounds give 4 + 75 + 300 = 379 units, and the extra "a" of the even rounds shifts the pairs:
// they start at units 5 and 7, then at 10 and 12, so neither odd nor even cut positions are
// harmless throughout.
std::string longName()
{
    std::string name = "Zed ";
    for (int i = 0; i < 150; ++i)
        name += i % 2 ? "\xF0\x9F\x98\x80" : "a\xF0\x9F\x98\x83";
    return name;
}

const char* const kRightToLeft = "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xD7\xA2\xD7\x95\xD7\x9C\xD7\x9D";

VelkList<VelkUser> usersNamed(std::initializer_list<const char*> names)
{
    VelkList<VelkUser> list;
    for (const char* name : names)
        list.append(VelkUser(("sip:" + QString(name).toLower().toStdString() + "@poc.test").c_str(), name));
    return list;
}

// A character such as an emoji takes two units in a QString, the high surrogate first. A high one
// with no low one after it, or a low one with no high one before it, means that a cut went through
// the pair.
bool splitsACharacter(const QString& text)
{
    for (int i = 0; i < text.size(); ++i) {
        // The size is tested first, so a high surrogate in the last place counts as split without
        // a read past the end.
        if (text[i].isHighSurrogate() && (i + 1 == text.size() || !text[i + 1].isLowSurrogate()))
            return true;
        if (text[i].isLowSurrogate() && (i == 0 || !text[i - 1].isHighSurrogate()))
            return true;
    }
    return false;
}

void saveScreenshot(QWidget* widget, const QString& name)
{
    // save() does not create a missing folder and would fail, so the path is made first, parents
    // included.
    QDir().mkpath(PTT_SCREENSHOT_DIR);
    EXPECT_TRUE(widget->grab().save(QString(PTT_SCREENSHOT_DIR) + "/" + name + ".png"));
}

class ContactRows : public ::testing::Test {
protected:
    // Runs once before the first test of a suite. UserListScreen inherits it and is a suite of its
    // own, so both calls must also work a second time in one run.
    static void SetUpTestSuite()
    {
        initApplicationResources();
        ASSERT_TRUE(StringTable::main().loadApplicationTexts());
    }
};

// An open state is split by the other two values, and either of them alone is enough for dnd. For
// a closed or unknown state the contact list decides: (0, 1, 1) gives contact-offline for a
// contact and contact-unknown for anybody else.
TEST_F(ContactRows, PresenceImageOfAUser)
{
    // willingness 0 willing / 1 not; basic 0 open / 1 closed; barring 0 active / 1 not.
    const struct {
        const char* what;
        VelkPresencePoc presence;
        bool inContactList;
        const char* image;
    } cases[] = {
        {"online", VelkPresencePoc(0, 0, 1), true, "contact-online"},
        {"online and not willing counts as dnd", VelkPresencePoc(1, 0, 1), true, "contact-dnd"},
        {"online and barred counts as dnd", VelkPresencePoc(0, 0, 0), false, "contact-dnd"},
        {"closed, a known contact", VelkPresencePoc(0, 1, 1), true, "contact-offline"},
        {"closed, not a contact", VelkPresencePoc(0, 1, 1), false, "contact-unknown"},
        {"nothing known, a contact", VelkPresencePoc(), true, "contact-offline"},
        {"nothing known, not a contact", VelkPresencePoc(), false, "contact-unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(UserCell::presenceImageName(c.presence, c.inContactList).toStdString(), c.image);
    }
}

TEST_F(ContactRows, UserRowShowsItsLocationMarkOnlyForAValidLocation)
{
    const struct {
        const char* what;
        VelkPresenceLocation location;
        bool shown;
    } cases[] = {
        {"never set", VelkPresenceLocation(), false},
        {"a place with its radius", VelkPresenceLocation(52520000, 13405000, 10, 1000), true},
        {"latitude out of range", VelkPresenceLocation(91000000, 13405000, 10, 1000), false},
        {"negative radius", VelkPresenceLocation(52520000, 13405000, -1, 1000), false},
    };
    // One cell serves all the cases, so the third has to hide the mark that the second one showed.
    // With a new cell for each case a mark that is never reset would go unnoticed.
    UserCell cell;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VelkUser user("sip:bob@poc.test", "Bob");
        user.setLocation(c.location);
        cell.loadContentFromUser(user);
        // The cell is never shown, so isVisible() would be false for its children in any case;
        // isHidden() reads the icon's own flag.
        EXPECT_EQ(!cell.locationIcon()->isHidden(), c.shown);
        // Without the program's engine no call is held: one press would call.
        EXPECT_EQ(cell.callAction(), UriCell::CallAction::Call);
        EXPECT_EQ(cell.callButtonImage(), "button-call");
    }
}

// The key participant flag replaces the text of the type and leaves the icon alone: a pre-arranged
// group then reads Group_OneManyOne instead of VelkGroupType_1, still with group-prearranged. A
// new group shares the chat icon but has its own text.
TEST_F(ContactRows, GroupRowShowsItsKindAndIcon)
{
    const struct {
        const char* what;
        int type;
        bool keyParticipant;
        const char* text;
        const char* icon;
    } cases[] = {
        {"chat", VELK_GROUP_TYPE_CHAT, false, "VelkGroupType_0", "group-chat"},
        {"pre-arranged", VELK_GROUP_TYPE_PREARRANGED, false, "VelkGroupType_1", "group-prearranged"},
        {"new", VELK_GROUP_TYPE_NEW, false, "VelkGroupType_2", "group-chat"},
        {"pre-arranged, key participant", VELK_GROUP_TYPE_PREARRANGED, true, "Group_OneManyOne", "group-prearranged"},
    };
    GroupCell cell;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VelkGroup group(VelkContact("sip:team@poc.test", "Team"));
        group.setType(static_cast<VelkGroupType>(c.type));
        if (c.keyParticipant)
            group.enableFlag(VELK_GROUP_FLAG_KEY_PARTICIPANT);
        group.enableFlag(VELK_GROUP_FLAG_PERMANENT); // without a call its button stays
        // Unhidden before the load because the cell is reused. The last check then tells what this
        // load did to the button, not what an earlier case left behind.
        cell.callButton()->setHidden(false);
        cell.loadContentFromGroup(group);
        EXPECT_EQ(cell.groupType()->text(), localized(c.text));
        EXPECT_EQ(cell.iconName().toStdString(), c.icon);
        EXPECT_FALSE(cell.callButton()->isHidden());
    }
}

TEST_F(ContactRows, HostileNamesShowAsPlainTextCutAtWholeCharacters)
{
    const std::string longText = longName();
    const struct {
        const char* what;
        std::string name;
    } cases[] = {{"markup", kMarkup}, {"very long", longText}, {"right to left", kRightToLeft}};
    QWidget strip;
    strip.resize(360, 3 * ContactCells::kRowHeight);
    int top = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The strip owns the cells, so they last until the end of the test and can be found again
        // below by their type.
        auto* cell = new UserCell(&strip);
        // The size is set before the name is loaded, since the width decides where the name is
        // cut.
        cell->setGeometry(0, top, 360, ContactCells::kRowHeight);
        top += ContactCells::kRowHeight;
        cell->loadContentFromUser(VelkUser("sip:x@poc.test", c.name.c_str()));
        const QString full = QString::fromStdString(c.name);
        EXPECT_EQ(cell->name()->textFormat(), Qt::PlainText);
        EXPECT_EQ(cell->fullName(), full);
        EXPECT_EQ(cell->name()->toolTip(), full);
        const QString shown = cell->name()->text();
        EXPECT_FALSE(splitsACharacter(shown)) << shown.toStdString();
        if (shown != full) { // cut to the row: a whole-character prefix and the ellipsis
            EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
            // The ellipsis is one unit and is dropped before comparing: a shown text of 20 units
            // must match the first 19 of the full name.
            EXPECT_TRUE(full.startsWith(shown.left(shown.size() - 1)));
        }
    }
    strip.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&strip));
    // The long name cannot fit the row; the markup's own text is shown, not rendered.
    auto cells = strip.findChildren<UserCell*>();
    // findChildren() lists the cells in the order they were made: 0 is the markup, 1 the long
    // name, 2 the right-to-left one.
    ASSERT_EQ(cells.size(), 3);
    // Passes when the markup is too wide for the 360 pixel row: the label has to hold the raw
    // characters, tags included, up to the cut.
    EXPECT_EQ(cells[0]->name()->text(), QString(kMarkup).left(cells[0]->name()->text().size() - 1) + QChar(0x2026))
        << "or the markup fits whole: " << cells[0]->name()->text().toStdString();
    EXPECT_NE(cells[1]->name()->text(), cells[1]->fullName());
    EXPECT_TRUE(cells[2]->name()->text() == QString::fromUtf8(kRightToLeft));
    EXPECT_TRUE(cells[2]->name()->text().isRightToLeft());
    saveScreenshot(&strip, "contact-cells-hostile-names");
}

TEST_F(ContactRows, UserListModelServesTheGivenListAndDeletesInIt)
{
    VelkList<VelkUser> given = usersNamed({"Bob", "Carol", "Bob"});
    // The two flags are used in pairs here: true, false gives a list to delete from, and false,
    // true a picker with ticks.
    UserListViewModel model(given, "Members", true, false);
    EXPECT_EQ(model.title(), "Members");
    EXPECT_EQ(model.count(), 3); // the same user twice shows twice
    EXPECT_STREQ(model.userForRow(2).name(), "Bob");
    // Valid rows are 0 to 2. One past the end and a negative row both give an empty user, so a
    // caller tests isNull() instead of catching an exception.
    EXPECT_TRUE(model.userForRow(3).isNull());
    EXPECT_TRUE(model.userForRow(-1).isNull());
    EXPECT_TRUE(model.shouldHideCellButtons());
    EXPECT_EQ(model.detailsViewControllerForCellAtRow(0), nullptr);

    model.deleteContactAtRow(7); // outside: nothing
    EXPECT_EQ(given.size(), 3);
    // The row decides, not the address: Bob, Carol, Bob loses its first entry and becomes Carol,
    // Bob. Matching by address would have taken both Bobs.
    model.deleteContactAtRow(0);
    ASSERT_EQ(given.size(), 2) << "the caller's handle sees the removal";
    EXPECT_STREQ(given.at(0).name(), "Carol");
    EXPECT_STREQ(given.at(1).name(), "Bob") << "only the row's own entry went";

    TableView table;
    // The test owns the cell. It is declared after the table and so destroyed first; in the other
    // order a table that is its parent would delete it as well.
    std::unique_ptr<TableViewCell> cell(model.entityCellForRow(&table, 0));
    auto* userCell = qobject_cast<UserCell*>(cell.get());
    ASSERT_NE(userCell, nullptr);
    EXPECT_TRUE(userCell->callButton()->isHidden());
    EXPECT_TRUE(userCell->imButton()->isHidden());
    EXPECT_EQ(userCell->name()->text(), "Carol");
}

/* A user list on a navigation stack in a shown window. */
class UserListScreen : public ContactRows {
protected:
    // Brings the screen to the point where rows can be used. The window is shown, the appearance
    // is begun and then ended, and the wait lets the first fetch finish, since the rows depend on
    // its data.
    void show(UserListViewController* made)
    {
        screen = made;
        window.reset(new QWidget);
        window->resize(360, 480);
        navigation = new NavigationController(made, window.get());
        navigation->resize(360, 480);
        window->show();
        navigation->beginAppearance(true, false);
        navigation->endAppearance(true, false);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        ASSERT_TRUE(waitUntil([&] { return screen->fetchesCompleted() > 0; }));
    }

    void TearDown() override
    {
        // Deleting the window deletes the navigation controller, its child. Objects given to
        // deleteLater() would still wait for an event loop, so their events are sent by hand and
        // they do not live on into the next test.
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void clickRow(int row)
    {
        // A row that is scrolled out has no cell. The ASSERT then ends this method before the
        // click would use a null pointer.
        TableViewCell* cell = screen->tableView()->cellForRow({0, row});
        ASSERT_NE(cell, nullptr) << "row " << row << " is out of view";
        QTest::mouseClick(cell, Qt::LeftButton, {}, QPoint(cell->width() / 2, cell->height() / 2));
    }

    // Null means that the row has no cell or one of another kind. An unticked row gives a mark
    // that is not checked, so the two must be told apart.
    QCheckBox* markOf(int row)
    {
        auto* cell = qobject_cast<UriCell*>(screen->tableView()->cellForRow({0, row}));
        return cell ? cell->selectionMark() : nullptr;
    }

    // Not owned by the fixture: it may be used from show() until the window is deleted.
    UserListViewController* screen = nullptr;
    std::unique_ptr<QWidget> window;
    NavigationController* navigation = nullptr;
};

TEST_F(UserListScreen, PickerHandsTheTickedUsersToItsAction)
{
    show(new UserListViewController(usersNamed({"Bob", "Carol", "Dave", "Erin"}), "Pick", false, true));
    EXPECT_EQ(navigation->titleLabel()->text(), "Pick");
    EXPECT_TRUE(screen->addButton()->isHidden());
    // Without an action the footer takes no room. setAction() below brings it in on a screen that
    // is already shown.
    EXPECT_TRUE(screen->footerView()->isHidden());
    EXPECT_EQ(screen->heightForFooter(), 0);

    std::vector<std::string> handed;
    int handlerCalls = 0, listChanged = 0;
    screen->setAction(std::make_shared<UserListAction>("Call them", QIcon(":/images/button-call"),
                                                       [&](const VelkList<VelkUser>& users) {
                                                           ++handlerCalls;
                                                           // Cleared on each press, so that it holds the users
                                                           // of the last press and not a running sum.
                                                           handed.clear();
                                                           for (const VelkUser& user : users.elements())
                                                               handed.push_back(user.name());
                                                       }));
    screen->setListChangedHandler([&] { ++listChanged; });
    ASSERT_TRUE(waitUntil([&] { return screen->footerView()->isVisible(); }));
    EXPECT_EQ(screen->heightForFooter(), UserListViewController::kFooterHeight);
    EXPECT_EQ(screen->footerView()->height(), UserListViewController::kFooterHeight);
    EXPECT_EQ(screen->footerView()->actionLabel()->text(), "Call them");

    // Every row shows its tick, none ticked; nothing picked hands an empty list.
    for (int row = 0; row < 4; ++row) {
        ASSERT_NE(markOf(row), nullptr);
        EXPECT_TRUE(markOf(row)->isVisible());
        EXPECT_FALSE(markOf(row)->isChecked());
    }
    LogLines log;
    QTest::mouseClick(screen->footerView()->actionButton(), Qt::LeftButton);
    EXPECT_EQ(handlerCalls, 1);
    EXPECT_TRUE(handed.empty());
    EXPECT_TRUE(log.contains("[UserListViewController] Selected users: 0"));
    // Pressing the action also reports a list change, even with nothing picked and the list as it
    // was.
    EXPECT_EQ(listChanged, 1);

    // Three ticked, one unticked again: the two still ticked are handed on.
    for (int row : {0, 2, 3})
        clickRow(row);
    // A second click takes the tick off again: rows 0, 2 and 3 are ticked, 2 is cleared, and rows
    // 0 and 3 are handed on as Bob and Erin, in row order.
    clickRow(2);
    EXPECT_TRUE(markOf(0)->isChecked());
    EXPECT_FALSE(markOf(2)->isChecked());
    EXPECT_TRUE(markOf(3)->isChecked());
    saveScreenshot(window.get(), "user-list-picker");
    QTest::mouseClick(screen->footerView()->actionButton(), Qt::LeftButton);
    EXPECT_EQ(handlerCalls, 2);
    EXPECT_EQ(handed, (std::vector<std::string>{"Bob", "Erin"}));
    EXPECT_TRUE(log.contains("[UserListViewController] Selected users: 2"));
    EXPECT_EQ(listChanged, 2);
    // The screen stays, ticks and all: the handler decides what follows.
    EXPECT_EQ(navigation->topViewController(), screen);
    EXPECT_EQ(screen->selectedIndices().size(), 2u);
}

TEST_F(UserListScreen, EditableListDeletesRowsAndOpensNothing)
{
    VelkList<VelkUser> members = usersNamed({"Bob"});
    show(new UserListViewController(members, "Members", true, false));
    int listChanged = 0;
    screen->setListChangedHandler([&] { ++listChanged; });
    EXPECT_FALSE(markOf(0)->isVisible()) << "no ticks without multiple selection";
    auto* cell = qobject_cast<UserCell*>(screen->tableView()->cellForRow({0, 0}));
    ASSERT_NE(cell, nullptr);
    EXPECT_FALSE(cell->callButton()->isVisible());
    EXPECT_FALSE(cell->imButton()->isVisible());

    // The click also leaves the row selected, which the Delete key further down needs.
    clickRow(0); // opens nothing
    EXPECT_EQ(navigation->topViewController(), screen);
    saveScreenshot(window.get(), "user-list-editable");

    // The desktop's swipe: Delete on the selected row, then the row's Delete button.
    screen->tableView()->setFocus();
    QTest::keyClick(screen->tableView(), Qt::Key_Delete);
    QPushButton* confirm = screen->tableView()->deleteConfirmationButton();
    ASSERT_NE(confirm, nullptr);
    saveScreenshot(window.get(), "user-list-editable-delete");
    // The key brought up the button and removed nothing; the member goes with this click. The
    // checks follow without a wait, so the removal has to be done when the click returns.
    QTest::mouseClick(confirm, Qt::LeftButton);
    EXPECT_EQ(listChanged, 1);
    EXPECT_EQ(members.size(), 0) << "the caller's list lost the member";
    EXPECT_EQ(screen->tableView()->numberOfRows(0), 0);
    EXPECT_EQ(screen->tableView()->cellForRow({0, 0}), nullptr);
}

TEST_F(UserListScreen, PickerRowsAreNotDeletable)
{
    show(new UserListViewController(usersNamed({"Bob", "Carol"}), "Pick", false, true));
    clickRow(1);
    // The row is selected explicitly, so a missing button cannot be put down to the key having no
    // row to act on.
    screen->tableView()->selectRow({0, 1});
    QTest::keyClick(screen->tableView(), Qt::Key_Delete);
    EXPECT_EQ(screen->tableView()->deleteConfirmationButton(), nullptr);
    EXPECT_EQ(screen->userListViewModel()->count(), 2);
}

} // namespace
