// The group details screen driven like a user in the window: alice logged in against
// kamailio and the XCAP test server, the details of a group opened on the current tab, its
// cells and the members screens clicked and typed into; a second core on her account reads the
// directory back, and bob and carol, engine drivers, receive group advertisements.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "app_manager.h"
#include "contact_details_screens.h"
#include "contact_details_view_controller.h"
#include "driver_process.h"
#include "group_detail_cells.h"
#include "group_details_bed.h"
#include "group_details_view_model.h"
#include "navigation_controller.h"
#include "ptt_service.h"
#include "qstring_print.h"
#include "settings_service.h"
#include "shake_animation.h"
#include "string_table.h"
#include "tab_bar_controller.h"
#include "test_session_support.h"
#include "user_list_action_footer_view.h"
#include "uri_cell.h"
#include "user_list_view_controller.h"

using namespace ServicesTest;
using ShellTest::saveScreenshot;

namespace {

// The addresses are compared character for character, so pass the address in the same form the
// directory holds, such as the result of bed.aor(). An empty member list gives false.
bool hasMember(const VelkGroup& group, const std::string& uri)
{
    for (const VelkUser& user : group.members().elements())
        if (uri == user.uri())
            return true;
    return false;
}

// Clicks the centre of the widget. A failed ASSERT here returns from this helper alone: the test
// is marked failed but goes on to its next line, unless the call is wrapped in
// ASSERT_NO_FATAL_FAILURE.
void click(QWidget* widget)
{
    ASSERT_NE(widget, nullptr);
    ASSERT_TRUE(widget->isVisible()) << widget->objectName().toStdString();
    QTest::mouseClick(widget, Qt::LeftButton, {}, QPoint(widget->width() / 2, widget->height() / 2));
}

// Runs the whole program in one window per test. A test prepares users and groups through bed,
// then calls open(), which sets model and screen. The helpers that read cells, type or save go
// through those two pointers, so they must come after open(). Widgets are driven with real mouse
// and key events, and drainMainQueue() follows an edit before the model is checked, because values
// pass between cells and model through the queue.
class GroupDetailsScreen : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The manager comes first because the bed is started on it.
        manager.reset(new AppManager);
        std::string error;
        ASSERT_TRUE(bed.start(manager.get(), &error)) << error;
        ASSERT_TRUE(waitUntil([&] { return manager->isShowingApp(); })) << "the tabs did not show";
        // The height decides which table rows are in view, and cell() and clickRow() reach just
        // those rows. A smaller window can make them come back with null.
        manager->window()->resize(420, 760);
        manager->window()->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(manager->window()));
    }
    void TearDown() override
    {
        // Reverse order of SetUp: the bed was started with a pointer to the manager, so it stops
        // while the manager still exists.
        bed.stop();
        manager.reset();
        // Objects released with deleteLater() are destroyed when their deferred delete event is
        // handled. No event loop runs between tests, so the events are sent here and nothing
        // lingers into the next test.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    /* The details of `group`, pushed on the current tab as the contacts list opens them. */
    void open(const VelkGroup& group)
    {
        // The model goes to the screen and the screen to the navigation; the fixture deletes
        // neither. Each call overwrites both pointers, so after a second open() the helpers work
        // on the newer screen.
        model = new GroupDetailsViewModel(group);
        screen = new ContactDetailsViewController;
        screen->setViewModel(model);
        screen->setEditable(true);
        manager->showViewControllerInCurrentVC(screen);
        // Visibility alone is not enough: with no rows yet, cell() would find nothing and return
        // null.
        ASSERT_TRUE(waitUntil([&] { return screen->isVisible() && rowCount() > 0; }));
        drainMainQueue(); // the bound values arrive queued
    }

    // Asks the screen for its stack, so the screen must still be alive. The result can be null
    // once the screen has left the stack, which the delete test allows for.
    NavigationController* navigation() const { return screen->navigationController(); }
    int rowCount() const { return screen->tableView()->numberOfRows(0); }

    /* The visible cell of that class, or null. */
    template <typename Cell>
    Cell* cell() const
    {
        // Takes the first match among the rows in view. A row scrolled out of the window gives
        // null even though the table has it.
        for (TableViewCell* visible : screen->tableView()->visibleCells())
            if (auto* found = qobject_cast<Cell*>(visible))
                return found;
        return nullptr;
    }

    /* The user list on top of the navigation stack, once it shows. */
    UserListViewController* topList()
    {
        // The wait's own result is dropped. If time runs out, the caller gets what the last poll
        // saw: null when the top screen is not a user list. Callers therefore check the pointer
        // before using it.
        UserListViewController* list = nullptr;
        waitUntil([&] {
            list = qobject_cast<UserListViewController*>(navigation()->topViewController());
            return list && list->isVisible();
        });
        return list;
    }

    void clickRow(UserListViewController* list, int row)
    {
        // The index is section, then row; these lists are read from section 0.
        TableViewCell* rowCell = list->tableView()->cellForRow({0, row});
        ASSERT_NE(rowCell, nullptr) << "row " << row << " is out of view";
        QTest::mouseClick(rowCell, Qt::LeftButton, {}, QPoint(rowCell->width() / 2, rowCell->height() / 2));
    }

    void typeName(const QString& text)
    {
        // Selecting everything first makes the first key replace the old name instead of adding to
        // it. An empty text types no key and so leaves the old name in place. The name cell must
        // be in view, as the pointer is not checked.
        QLineEdit* input = cell<GroupInputsCell>()->nameInput();
        input->selectAll();
        QTest::keyClicks(input, text);
        drainMainQueue();
    }

    /* Done, and the save's outcome. */
    bool saveWithDone()
    {
        // Three states in one int: -1 while no signal has come, 0 for a failed save, 1 for a
        // successful one.
        int outcome = -1;
        // Context object for the connection. It is declared after outcome and so destroyed before
        // it, which cuts the connection: a signal arriving after a timeout cannot write to a local
        // that is gone.
        QObject scope;
        // Connected before the click, so an outcome reported during the click itself is caught
        // too.
        QObject::connect(model, &GroupDetailsViewModel::saveFinished, &scope, [&](bool saved) { outcome = saved; });
        QTest::mouseClick(screen->editButton(), Qt::LeftButton);
        // False covers both a save that failed and one that did not finish in time.
        return waitUntil([&] { return outcome >= 0; }) && outcome == 1;
    }

    void shoot(const char* name) { saveScreenshot(manager->window(), name); }

    /* The names the member list's rows show, whatever their order. */
    void expectMemberNames(UserListViewController* list, QStringList names)
    {
        // The names come from the labels of the cells, not from the view model, so this checks
        // what the user sees. Each row has to be in view for that.
        QStringList shown;
        for (int row = 0; row < list->tableView()->numberOfRows(0); ++row) {
            auto* rowCell = qobject_cast<UriCell*>(list->tableView()->cellForRow({0, row}));
            ASSERT_NE(rowCell, nullptr) << "row " << row << " is out of view";
            shown << rowCell->name()->text();
        }
        shown.sort();
        names.sort();
        EXPECT_EQ(shown, names);
    }

    // Members are destroyed in reverse order, so the log, declared first, outlives the bed and the
    // manager, and the bed goes before the manager.
    LogLines log;
    std::unique_ptr<AppManager> manager;
    GroupsTest::GroupDetailsBed bed;
    // Both are null until open() runs and then refer to the screen opened last.
    GroupDetailsViewModel* model = nullptr;
    ContactDetailsViewController* screen = nullptr;
};

TEST_F(GroupDetailsScreen, ANewGroupIsCreatedThenItsTypeOptionsAndMembersAreEdited)
{
    // Both users exist before the screen opens, as the choice of members further down must offer
    // exactly these two.
    ASSERT_TRUE(bed.addUser("bob", "Bob"));
    ASSERT_TRUE(bed.addUser("carol", "Carol"));
    open(VelkGroup());
    EXPECT_TRUE(screen->isEditing()) << "a new group opens in edit mode";
    // The row count tells the modes apart: six while editing an owned group, three when viewing
    // it, and four while adding an invited one, as a later test shows.
    EXPECT_EQ(rowCount(), 6);
    EXPECT_EQ(screen->title(), localized("Groups_CreateGroup"));
    GroupOwnershipCell* ownership = cell<GroupOwnershipCell>();
    ASSERT_NE(ownership, nullptr);
    // Segment 0 is owned and segment 1 is invited.
    EXPECT_TRUE(ownership->segment(0)->isChecked());
    EXPECT_TRUE(ownership->segment(0)->isEnabled()) << "ownership is chosen while adding";
    EXPECT_FALSE(cell<GroupInputsCell>()->uriInput()->isVisible()) << "the server names an owned group";
    EXPECT_FALSE(cell<GroupDeleteCell>()->deleteButton()->isVisible()) << "nothing to delete yet";
    // The count is 1 before anyone is picked because the creator is already a member.
    EXPECT_EQ(cell<GroupMembersCell>()->membersButton()->text(), localized("Group_ViewMembers") + " (1)");
    typeName("Crew");
    EXPECT_STREQ(model->group().name(), "Crew");
    shoot("group-details-new");

    ASSERT_TRUE(saveWithDone());
    // The address is read after the save, since an owned group has none of its own to show before
    // that.
    const std::string uri = model->storedGroup().uri();
    ASSERT_FALSE(uri.empty());
    EXPECT_FALSE(screen->isEditing());
    EXPECT_EQ(rowCount(), 3);
    EXPECT_EQ(screen->title(), "Crew");
    ASSERT_TRUE(bed.waitForGroup(uri));
    drainMainQueue();
    GroupHeaderCell* header = cell<GroupHeaderCell>();
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->typeLabel()->text(), localized("VelkGroupType_0"));
    EXPECT_EQ(header->ownershipLabel()->text(), localized("Groups_Owned"));
    EXPECT_FALSE(cell<GroupInputsCell>()->nameInput()->isEnabled());
    shoot("group-details-view");

    click(screen->editButton());
    drainMainQueue();
    EXPECT_TRUE(screen->isEditing());
    EXPECT_EQ(rowCount(), 6);
    EXPECT_FALSE(cell<GroupOwnershipCell>()->segment(1)->isEnabled()) << "an existing group keeps its ownership";
    // Segments 1 and 2 both give the prearranged type; what segment 2 adds is the key participant
    // flag. Type and flag therefore have to be checked together.
    click(cell<GroupTypeCell>()->segment(2));
    drainMainQueue();
    EXPECT_EQ(model->group().type(), VELK_GROUP_TYPE_PREARRANGED);
    EXPECT_TRUE(model->group().flag(VELK_GROUP_FLAG_KEY_PARTICIPANT));
    EXPECT_TRUE(log.contains("[GroupTypeCell] Setting to 1 to Many to 1"));
    click(cell<GroupOptionsCell>()->permanentSwitch());
    drainMainQueue();
    EXPECT_TRUE(model->group().flag(VELK_GROUP_FLAG_PERMANENT));
    EXPECT_TRUE(model->hasChanged());
    shoot("group-details-edit");

    // Members: the list of one, its footer opening the choice of the others.
    click(cell<GroupMembersCell>()->membersButton());
    // The same list class serves for viewing members and for choosing them. The footer button
    // opens the choice from the first list and confirms it on the second.
    UserListViewController* members = topList();
    ASSERT_NE(members, nullptr);
    EXPECT_EQ(members->title(), localized("Group_GroupMembers"));
    EXPECT_EQ(members->tableView()->numberOfRows(0), 1);
    shoot("group-members");
    click(members->footerView()->actionButton());
    UserListViewController* choice = topList();
    ASSERT_NE(choice, nullptr);
    // topList() accepts whichever user list is visible on top, so this makes sure the new list was
    // pushed and the old one was not returned again.
    ASSERT_NE(choice, members);
    ASSERT_EQ(choice->tableView()->numberOfRows(0), 2) << "alice is a member already";
    clickRow(choice, 0);
    clickRow(choice, 1);
    shoot("group-members-select");
    click(choice->footerView()->actionButton());
    // Confirming closes both lists at once and lands on the details screen, not on the member list
    // in between.
    ASSERT_TRUE(waitUntil([&] { return navigation()->topViewController() == screen && screen->isVisible(); }));
    EXPECT_TRUE(log.contains("Saving members: 2"));
    // Alice plus the two picked users make 3, while the log line counts just the 2 that were
    // picked.
    EXPECT_EQ(model->predefinedMembersCount(), 3);
    drainMainQueue();
    EXPECT_EQ(cell<GroupMembersCell>()->membersButton()->text(), localized("Group_ViewMembers") + " (3)");

    // Carol leaves again: Delete on her row, then its Delete button.
    click(cell<GroupMembersCell>()->membersButton());
    // Fetched anew: the earlier list has left the stack, so its pointer must not be used again.
    members = topList();
    ASSERT_NE(members, nullptr);
    int carolRow = -1;
    // The order of rows is not assumed. Carol's row is looked up by address, and -1 remains if she
    // is missing.
    for (int row = 0; row < members->tableView()->numberOfRows(0); ++row)
        if (bed.aor("carol") == members->userListViewModel()->userForRow(row).uri())
            carolRow = row;
    ASSERT_GE(carolRow, 0);
    clickRow(members, carolRow);
    // The Delete key acts on the table's selected row, so the row is clicked first and the table
    // given the focus. The key alone removes nobody; it brings up the confirmation button.
    members->tableView()->setFocus();
    QTest::keyClick(members->tableView(), Qt::Key_Delete);
    click(members->tableView()->deleteConfirmationButton());
    // The model changes as soon as the deletion is confirmed; the server learns of it with the
    // save below.
    EXPECT_EQ(model->predefinedMembersCount(), 2);
    navigation()->popViewController(false);
    ASSERT_TRUE(waitUntil([&] { return screen->isVisible(); }));

    ASSERT_TRUE(saveWithDone());
    EXPECT_FALSE(model->hasChanged());
    EXPECT_EQ(model->contactIcon(), "group-large-prearranged");

    std::string error;
    // The reader shares no state with the edited model, so the checks below show what the server
    // stored rather than what this screen remembers.
    PttService* reader = bed.readBack(&error);
    ASSERT_NE(reader, nullptr) << error;
    const VelkGroup read = reader->findGroup(uri.c_str());
    ASSERT_FALSE(read.isNull());
    EXPECT_STREQ(read.name(), "Crew");
    EXPECT_EQ(read.type(), VELK_GROUP_TYPE_PREARRANGED);
    EXPECT_TRUE(read.flag(VELK_GROUP_FLAG_KEY_PARTICIPANT));
    EXPECT_TRUE(read.flag(VELK_GROUP_FLAG_PERMANENT));
    // Alice and Bob: of the three members, Carol was removed before the save.
    EXPECT_EQ(read.members().size(), 2);
    EXPECT_TRUE(hasMember(read, bed.aor("alice")));
    EXPECT_TRUE(hasMember(read, bed.aor("bob")));
}

// The program shows the user to itself as "Me" in a group's members; the group's document, which
// every member's client reads, names the user as the others know it: the nickname, else the
// user part of the address.
TEST_F(GroupDetailsScreen, TheOwnerIsShownAsMeAndWrittenUnderItsOwnName)
{
    ASSERT_TRUE(bed.addUser("bob", "Bob"));
    const std::string alice = bed.aor("alice");
    const struct Case {
        const char* nickname;
        const char* group;
        const char* written;
    } cases[] = {{"Alice Liddell", "Crew", "Alice Liddell"}, {"", "Band", "alice"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.group);
        // Set before the group is opened. The setting carries over from one pass to the next, so
        // the second case has to write its empty nickname to clear "Alice Liddell".
        bed.service()->settings()->setString(VELK_SETTINGS_POC_USER_NICKNAME, c.nickname);
        open(VelkGroup());
        typeName(c.group);
        click(cell<GroupMembersCell>()->membersButton());
        UserListViewController* members = topList();
        ASSERT_NE(members, nullptr);
        // Without the wrapper a fatal failure inside the helper would end just the helper, and the
        // test would go on clicking.
        ASSERT_NO_FATAL_FAILURE(expectMemberNames(members, {localized("Group_Me")}));
        click(members->footerView()->actionButton());
        UserListViewController* choice = topList();
        ASSERT_NE(choice, nullptr);
        ASSERT_NE(choice, members);
        clickRow(choice, 0);
        click(choice->footerView()->actionButton());
        ASSERT_TRUE(waitUntil([&] { return navigation()->topViewController() == screen && screen->isVisible(); }));
        // Counted before the save. Requiring more documents afterwards proves that back() is a new
        // one and not a leftover of the previous pass.
        const size_t sent = bed.groupDocumentsReceived().size();
        ASSERT_TRUE(saveWithDone());
        const std::string uri = model->storedGroup().uri();

        // What the server was sent names alice as the others know her.
        const std::vector<std::string> documents = bed.groupDocumentsReceived();
        ASSERT_GT(documents.size(), sent);
        const std::string& document = documents.back();
        // This matches the exact text as written, including the single quotes and the lack of
        // space between the elements. A change of formatting in the writer fails here even if the
        // XML means the same.
        EXPECT_NE(document.find("<entry uri='" + alice + "'><rl:display-name>" + c.written + "</rl:display-name>"),
                  std::string::npos) << document;
        EXPECT_NE(document.find("<rl:display-name>Bob</rl:display-name>"), std::string::npos) << document;
        // The angle brackets limit the match to an element whose whole text is "Me", so a longer
        // name containing those letters does not count.
        EXPECT_EQ(document.find(">Me<"), std::string::npos) << document;

        // Read back from the server, the group still shows her as "Me" here.
        ASSERT_TRUE(bed.waitForGroup(uri));
        // Popped while screen still refers to the first details screen, because open() overwrites
        // the pointer navigation() relies on.
        navigation()->popViewController(false);
        open(bed.service()->findGroup(uri.c_str()));
        click(screen->editButton());
        drainMainQueue();
        click(cell<GroupMembersCell>()->membersButton());
        members = topList();
        ASSERT_NE(members, nullptr);
        ASSERT_NO_FATAL_FAILURE(expectMemberNames(members, {"Bob", localized("Group_Me")}));
        // An empty nickname starts with the terminating zero, so the screenshot is taken in the
        // first pass alone.
        if (*c.nickname)
            shoot("group-members-owner-as-me");
        navigation()->popViewController(false);
        ASSERT_TRUE(waitUntil([&] { return screen->isVisible(); }));
        // Leaves edit mode and then the stack, so the next pass does not pile its screen on top of
        // this one.
        click(screen->cancelButtonItem());
        navigation()->popViewController(false);
    }
}

TEST_F(GroupDetailsScreen, CancelPutsTheStoredGroupBackAndNamesArePlainText)
{
    // The name looks like markup on purpose: a label that guesses its format would show a bold
    // "Crew" and swallow the tags.
    const std::string uri = bed.createOwnedGroup("<b>Crew</b>");
    ASSERT_FALSE(uri.empty());
    open(bed.service()->findGroup(uri.c_str()));
    EXPECT_FALSE(screen->isEditing());
    auto* title = navigation()->findChild<QLabel*>("navigationTitle");
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->textFormat(), Qt::PlainText);
    EXPECT_EQ(title->text(), "<b>Crew</b>");

    click(screen->editButton());
    drainMainQueue();
    typeName("Night crew");
    click(cell<GroupTypeCell>()->segment(1));
    click(cell<GroupOptionsCell>()->autoconnectSwitch());
    drainMainQueue();
    // Proves the edit reached the model. Otherwise the checks after Cancel would also pass if the
    // clicks had done nothing.
    EXPECT_EQ(model->group().type(), VELK_GROUP_TYPE_PREARRANGED);
    click(screen->cancelButtonItem());
    drainMainQueue();
    EXPECT_FALSE(screen->isEditing());
    EXPECT_EQ(cell<GroupInputsCell>()->nameInput()->text(), "<b>Crew</b>");
    EXPECT_EQ(title->text(), "<b>Crew</b>");
    EXPECT_EQ(model->group().type(), VELK_GROUP_TYPE_CHAT);
    EXPECT_FALSE(model->group().flag(VELK_GROUP_FLAG_AUTO_CONNECT));
}

TEST_F(GroupDetailsScreen, AnInvitedGroupNeedsAValidUriAndItsNameIsCutBetweenCharacters)
{
    // A new group marked invited shows the URI input, starting at "sip:"; owned again, not.
    open(VelkGroup());
    click(cell<GroupOwnershipCell>()->segment(1));
    // Switching the ownership changes the set of rows, from six to four here and back to six
    // below, so cells are looked up again after the table has settled.
    ASSERT_TRUE(waitUntil([&] { return rowCount() == 4; }));
    drainMainQueue();
    EXPECT_TRUE(log.contains("[GroupOwnershipCell] Set owned: NO"));
    EXPECT_EQ(cell<GroupInputsCell>()->uriInput()->text(), "sip:");
    EXPECT_TRUE(cell<GroupInputsCell>()->uriInput()->isVisible());
    EXPECT_EQ(screen->title(), localized("Groups_AddGroup"));
    click(cell<GroupOwnershipCell>()->segment(0));
    ASSERT_TRUE(waitUntil([&] { return rowCount() == 6; }));
    navigation()->popViewController(false);

    const std::string uri = "sip:squad@" + bed.kamailio().domain;
    // An address that is not in the directory yet opens as a group to add: edit mode at once,
    // invited already ticked and the address filled in.
    open(VelkGroup(uri.c_str(), "Squad"));
    EXPECT_TRUE(screen->isEditing());
    EXPECT_EQ(rowCount(), 4);
    GroupInputsCell* inputs = cell<GroupInputsCell>();
    EXPECT_TRUE(cell<GroupOwnershipCell>()->segment(1)->isChecked());
    EXPECT_EQ(inputs->uriInput()->text().toStdString(), uri);
    EXPECT_TRUE(inputs->uriLabel()->isVisible());

    // A 41st character is refused with a shake; a pair of UTF-16 halves is never split.
    typeName(QString(39, 'a'));
    // The emoji comes as a keyboard's input method sends it: one commit of two UTF-16 units.
    QInputMethodEvent emoji;
    // The emoji is one character but two UTF-16 units, so 39 + 2 = 41 passes the limit of 40.
    // Taking just the first unit would fit but leave half a character, so the text must stay at
    // 39.
    emoji.setCommitString(QString::fromUtf8("\xF0\x9F\x98\x80"));
    QCoreApplication::sendEvent(inputs->nameInput(), &emoji);
    drainMainQueue();
    EXPECT_EQ(inputs->nameInput()->text(), QString(39, 'a'));
    // Checked right after the refusal, while the shake is still running.
    EXPECT_NE(ShakeAnimation::running(inputs->nameInput()), nullptr);
    typeName("Squad");
    EXPECT_STREQ(model->group().name(), "Squad");

    inputs->uriInput()->selectAll();
    QTest::keyClicks(inputs->uriInput(), "squad at the office");
    drainMainQueue();
    // Clicked directly because a refusal is expected: saveWithDone() would wait for a saveFinished
    // signal, and no save is started here.
    QTest::mouseClick(screen->editButton(), Qt::LeftButton);
    drainMainQueue();
    EXPECT_TRUE(screen->isEditing()) << "an invalid URI is not saved";
    EXPECT_NE(ShakeAnimation::running(inputs->uriInput()), nullptr);
    EXPECT_EQ(model->pendingSaves(), 0);
    shoot("group-details-invalid-uri");

    inputs->uriInput()->selectAll();
    QTest::keyClicks(inputs->uriInput(), QString::fromStdString(uri));
    drainMainQueue();
    ASSERT_TRUE(saveWithDone());
    EXPECT_TRUE(bed.waitForGroup(uri));
}

TEST_F(GroupDetailsScreen, DeleteRemovesTheGroupAsStoredAndLeaves)
{
    // Both groups get the name "Squad", so the address is the one thing that tells which of them
    // was deleted.
    const std::string first = "sip:squad@" + bed.kamailio().domain, second = "sip:team@" + bed.kamailio().domain;
    for (const std::string& uri : {first, second}) {
        // These groups are saved through a model without any screen; the helper returns 1 for a
        // successful save.
        GroupDetailsViewModel add(VelkGroup(uri.c_str(), "Squad"));
        ASSERT_EQ(GroupsTest::GroupDetailsBed::save(add), 1);
        ASSERT_TRUE(bed.waitForGroup(uri));
    }
    open(bed.service()->findGroup(first.c_str()));
    click(screen->editButton());
    drainMainQueue();
    // The URI edited into the other group's: delete still means the group shown.
    GroupInputsCell* inputs = cell<GroupInputsCell>();
    inputs->uriInput()->selectAll();
    QTest::keyClicks(inputs->uriInput(), QString::fromStdString(second));
    drainMainQueue();
    // Deleting may destroy the screen, and this pointer then turns null by itself. The wait tests
    // it first, so navigation() is not called through a screen that is gone.
    QPointer<ContactDetailsViewController> shown(screen);
    click(cell<GroupDeleteCell>()->deleteButton());
    ASSERT_TRUE(waitUntil([&] { return !shown || navigation() == nullptr || navigation()->topViewController() != shown; }));
    // The log names the stored address, not the one typed into the input.
    EXPECT_TRUE(log.contains(QString("[GroupDeleteCell] Remove Group: Squad <%1>").arg(QString::fromStdString(first))));
    // The second argument set to false waits for the group to disappear.
    EXPECT_TRUE(bed.waitForGroup(first, false));
    EXPECT_FALSE(bed.service()->findGroup(second.c_str()).isNull());
}

TEST_F(GroupDetailsScreen, AGroupAdvertisementGoesToTheUsersTickedOnTheRecipientList)
{
    std::string error;
    Testbed::DriverProcess bob, carol;
    ASSERT_TRUE(bed.startDriver(bob, "bob", &error)) << error;
    ASSERT_TRUE(bed.startDriver(carol, "carol", &error)) << error;
    ASSERT_TRUE(bed.addUser("bob", "Bob"));
    ASSERT_TRUE(bed.addUser("carol", "Carol"));
    const std::string uri = bed.createOwnedGroup("Crew");
    ASSERT_FALSE(uri.empty());
    open(bed.service()->findGroup(uri.c_str()));
    // The users reach the service some time after they are added, and the recipient list must
    // offer both.
    ASSERT_TRUE(waitUntil([&] { return bed.service()->localUsers().size() == 2; }));

    GroupButtonsCell* buttons = cell<GroupButtonsCell>();
    ASSERT_NE(buttons, nullptr);
    EXPECT_EQ(buttons->callLabel()->text(), localized("ContactDialog_Call"));
    EXPECT_TRUE(buttons->callButton()->isVisible());
    click(buttons->groupAdvertisementButton());
    UserListViewController* recipients = topList();
    ASSERT_NE(recipients, nullptr);
    EXPECT_EQ(recipients->title(), localized("Groups_SelectRecipients"));
    ASSERT_EQ(recipients->tableView()->numberOfRows(0), 2);
    clickRow(recipients, 0);
    clickRow(recipients, 1);
    shoot("group-advertisement-recipients");
    // Taken before the click, so the search covers lines written from here on and a quick delivery
    // is not missed.
    const size_t bobFrom = bob.lineCount(), carolFrom = carol.lineCount();
    click(recipients->footerView()->actionButton());
    ASSERT_TRUE(waitUntil([&] { return navigation()->topViewController() == screen; })) << "the list closes";
    const std::string line = "received advert " + bed.aor("alice") + " " + uri + " Crew";
    // The wait gives a negative value when the line does not turn up in time; the driver's
    // transcript is then printed.
    EXPECT_GE(bob.waitFor(line, 10000, bobFrom), 0) << bob.transcript();
    EXPECT_GE(carol.waitFor(line, 10000, carolFrom), 0) << carol.transcript();
    EXPECT_TRUE(log.contains("Sending group advertisement for selected members (count: 2):"));
}

TEST_F(GroupDetailsScreen, TheCallButtonCallsTheGroupAndAPermanentGroupInACallHidesIt)
{
    // The PoC test server as the focus at kamailio's focus port takes the group call.
    SessionTest::PocServer focus;
    // The focus has to be listening before the call button is clicked, or nothing would answer the
    // call.
    ASSERT_TRUE(focus.start(3, {"--sip-port", std::to_string(bed.kamailio().focusPort)}));
    // The braces matter: with round brackets C++ would read this line as the declaration of a
    // function.
    GroupDetailsViewModel add{VelkGroup()};
    add.group().setName("Crew");
    // The button is hidden when two things hold: the group is permanent and a call with it is on.
    // The check before the click shows that the flag alone does not hide it.
    add.group().enableFlag(VELK_GROUP_FLAG_PERMANENT);
    ASSERT_EQ(GroupsTest::GroupDetailsBed::save(add), 1);
    const std::string uri = add.storedGroup().uri();
    ASSERT_TRUE(bed.waitForGroup(uri));
    // open() pushes on the current tab, so the tab is chosen first. The call moves the program to
    // the calls tab, which is why the contacts tab is selected again later.
    manager->tabBarController()->setSelectedIndex(AppManager::ContactsTab);
    open(bed.service()->findGroup(uri.c_str()));
    GroupButtonsCell* buttons = cell<GroupButtonsCell>();
    ASSERT_NE(buttons, nullptr);
    EXPECT_FALSE(model->callButtonHidden()) << "no call yet";
    click(buttons->callButton());
    ASSERT_TRUE(waitUntil([&] { return manager->tabBarController()->selectedIndex() == AppManager::CallsTab; }));
    // Changing the tab and setting up the call are separate steps, so each has its own wait.
    ASSERT_TRUE(waitUntil([&] { return !bed.service()->callForContact(VelkGroup(uri.c_str(), "")).isNull(); }));

    // Shown again while the call is on: neither the call button nor its label.
    manager->tabBarController()->setSelectedIndex(AppManager::ContactsTab);
    // Pushes a second details screen for the same group; model and screen now refer to it, and the
    // cells have to be fetched again.
    open(bed.service()->findGroup(uri.c_str()));
    EXPECT_TRUE(model->callButtonHidden());
    buttons = cell<GroupButtonsCell>();
    ASSERT_NE(buttons, nullptr);
    EXPECT_FALSE(buttons->callButton()->isVisible());
    EXPECT_FALSE(buttons->callLabel()->isVisible());
    EXPECT_TRUE(buttons->imButton()->isVisible());
    EXPECT_TRUE(buttons->groupAdvertisementButton()->isVisible());
    // The model's text follows the call even though the button that would show it is hidden.
    EXPECT_EQ(model->callButtonText(), localized("ContactDialog_Hangup"));
    shoot("group-details-permanent-in-call");
    // Ends the call and waits until it is gone, so the test does not tear down with a call still
    // on.
    bed.service()->disconnectFromCall(bed.service()->callForContact(VelkGroup(uri.c_str(), "")));
    EXPECT_TRUE(waitUntil([&] { return bed.service()->callForContact(VelkGroup(uri.c_str(), "")).isNull(); }));
}

TEST_F(GroupDetailsScreen, AnAdvertisedGroupOpensAsAGroupToAdd)
{
    // The program builds this screen itself, so the screens are registered before it is asked to.
    // Since open() is not used, the fixture's model and screen stay null and the helpers relying
    // on them cannot be used here.
    registerContactDetailsScreens();
    const std::string uri = "sip:squad@" + bed.kamailio().domain;
    manager->showAddNewGroup(VelkGroup(uri.c_str(), "Squad"));
    ContactDetailsViewController* shown = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        // The stack may be missing or have another screen on top while the program switches. Both
        // cases leave shown null, and the poll goes on.
        NavigationController* nav = manager->activeTabViewController()->navigationController();
        shown = nav ? qobject_cast<ContactDetailsViewController*>(nav->topViewController()) : nullptr;
        return shown && shown->isVisible();
    }));
    // The cast succeeds for a group's view model alone, which shows that the screen was built for
    // a group and not for another kind of contact.
    auto* opened = qobject_cast<GroupDetailsViewModel*>(shown->viewModel());
    ASSERT_NE(opened, nullptr) << "the group case of the details screen";
    EXPECT_TRUE(opened->isAddingNewContact());
    EXPECT_TRUE(shown->isEditing());
    EXPECT_EQ(opened->uri().toStdString(), uri);
    EXPECT_EQ(shown->title(), localized("Groups_AddGroup"));
}

} // namespace
