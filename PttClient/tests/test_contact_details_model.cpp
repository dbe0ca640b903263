// The details models and cells of a user over a real engine core of this process (not logged
// in): rows, checks, titles, the call button's state, the cut of over-long input, the header's
// map preview, and a presence change while a new contact is typed.
#include <gtest/gtest.h>

#include <thread>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include "app_manager.h"
#include "app_notifications.h"
#include "app_resources.h"
#include "contact_details_view_model.h"
#include "location_service.h"
#include "map_preview.h"
#include "notification_center.h"
#include "ptt_service.h"
#include "qstring_print.h"
#include "services_support.h"
#include "settings_service.h"
#include "shell_test_support.h"
#include "string_table.h"
#include "text_limits.h"
#include "user_detail_cells.h"
#include "user_details_view_model.h"

using namespace ServicesTest;

// QVector::contains, used in ViewRowsFollowTheAccessRule, needs an equality for rows. It stands
// outside the anonymous namespace because a library template finds it by argument-dependent
// lookup, which does not look into an unnamed namespace.
bool operator==(const DetailsRow& a, const DetailsRow& b)
{
    // The height counts as well as the id: a UserAclPreview row of height 60 would not equal one
    // of height 50.
    return a.id == b.id && a.height == b.height;
}

namespace {

// Notes the faults the model reports, in order, so that a test can compare both which handler ran
// and how often. It is a QObject too because setValidatorDelegate takes the object twice, once as
// the delegate and once as a QObject.
class RecordingValidator : public QObject, public InputValidatorDelegate {
public:
    void handleInvalidName() override { calls << "name"; }
    void handleInvalidUri() override { calls << "uri"; }
    QStringList calls;
};

// Turns rows into strings such as "UserInputs 150", so one comparison checks order, ids and
// heights together and a failure prints readable text.
QStringList ids(const QVector<DetailsRow>& rows)
{
    QStringList list;
    for (const DetailsRow& row : rows)
        list << QString("%1 %2").arg(row.id).arg(row.height);
    return list;
}

// Gives each test its own home folder and a fresh service. The models and cells are locals of the
// test bodies, so they are destroyed before TearDown disposes of the service they work with.
class UserDetailsModel : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite. The texts must be loaded here because the
    // expected titles and labels are looked up with localized() in the same string table.
    static void SetUpTestSuite()
    {
        initApplicationResources();
        ASSERT_TRUE(StringTable::main().loadApplicationTexts());
    }
    // The order matters: the home folder is checked first, and the location factory and the shell
    // are in place before the first sharedInstance() call creates the service. The domain is
    // stored last, and it is the one a new contact starts with. A failed ASSERT here keeps the
    // test body from running.
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        // A factory that returns null leaves the location service without a position source, so
        // the machine's own position plays no part in the tests.
        LocationService::setSourceFactory([](QObject*) { return nullptr; });
        setAppShell(&shell);
        service = PttService::sharedInstance();
        ASSERT_NE(service->core(), nullptr);
        service->settings()->setString(VELK_SETTINGS_POC_DOMAIN, "poc.test");
    }
    // The queue is drained last, after both services and the shell pointer are gone but while the
    // fixture's members still exist, so work left in the queue does not run into the next test.
    void TearDown() override
    {
        LocationService::disposeSharedInstance();
        PttService::disposeSharedInstance();
        setAppShell(nullptr);
        drainMainQueue();
    }

    // Members are built in this order and destroyed in reverse, after TearDown. The home folder,
    // the log and the shell therefore outlast the service that was set up while they were there.
    ShellTest::WorkFolderReady workFolder;
    PrivateHome home;
    LogLines log;
    RecordingShell shell;
    PttService* service = nullptr;
};

} // namespace

// The limits count characters as a reader sees them, not QString::size(). No fixture is needed,
// since the functions work on the text alone.
TEST(TextLimits, CutsWholeCharactersOnly)
{
    const QString emoji = QString::fromUtf8("\U0001F600"); // two UTF-16 halves
    const QString accented = QString::fromUtf8("e\u0301");  // a letter and its combining mark
    // In "pair at the cut", 14 letters and two emoji are 16 characters but 18 UTF-16 units. The
    // first 15 characters are the letters and one whole emoji, 16 units; a cut after 15 units
    // would leave half a pair. In the same way 16 accented letters take 32 units, and 15 of them
    // keep their marks.
    struct Case {
        const char* what;
        QString text;
        int count;
        QString first15;
    } cases[] = {
        {"short", "abc", 3, "abc"},
        {"exactly fifteen", QString(15, 'a'), 15, QString(15, 'a')},
        {"sixteen", QString(16, 'a'), 16, QString(15, 'a')},
        {"pair at the cut", QString(14, 'a') + emoji + emoji, 16, QString(14, 'a') + emoji},
        {"pairs only", emoji.repeated(20), 20, emoji.repeated(15)},
        {"combining marks", accented.repeated(16), 16, accented.repeated(15)},
        {"empty", "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(TextLimits::characterCount(c.text), c.count);
        EXPECT_EQ(TextLimits::firstCharacters(c.text, 15), c.first15);
    }
}

// An empty user makes the model start in adding mode. The user part stays empty while the domain
// comes from the setting stored in SetUp.
TEST_F(UserDetailsModel, NewContactStartsEmptyInTheOwnDomain)
{
    UserDetailsViewModel model{VelkUser()};
    EXPECT_TRUE(model.isAddingNewContact());
    EXPECT_FALSE(model.hasChanged());
    EXPECT_EQ(model.name(), "");
    EXPECT_EQ(model.username(), "");
    EXPECT_EQ(model.domain(), "poc.test");
    EXPECT_EQ(model.user().accessRule(), 0);
    EXPECT_FALSE(model.user().isNull()); // the cells edit it
    EXPECT_EQ(model.title(), localized("ContactList_AddContact"));
    // The delete row belongs to the edit rows even for a new contact, for whom the screen hides
    // the button inside the row.
    EXPECT_EQ(ids(model.editItems()), QStringList({"UserInputs 150", "UserAcl 110", "UserDelete 80"}));
    // Rule 0 is not "neither": the view rows (seen after a failed add) hold the preview.
    EXPECT_EQ(ids(model.normalItems()),
              QStringList({"UserHeader 100", "UserInputs 150", "UserAclPreview 50", "UserButtons 140"}));
    EXPECT_EQ(model.namePlaceholder(), localized("Contact_Nickname"));
    EXPECT_EQ(model.domainPlaceholder(), localized("Contact_Domain"));
}

TEST_F(UserDetailsModel, ASenderNotInTheListIsNewWithItsOwnAddress)
{
    UserDetailsViewModel model{VelkUser("sip:carol@other.test", "Carol")};
    EXPECT_TRUE(model.isAddingNewContact());
    EXPECT_EQ(model.name(), "Carol");
    EXPECT_EQ(model.username(), "carol");
    // Its own host, not the user's domain: the inputs show the address that would be saved.
    EXPECT_EQ(model.domain(), "other.test");
    EXPECT_STREQ(model.user().uri(), "sip:carol@other.test");
}

// Rule 1 is accepted, 2 is blocked and 3 is neither. Rule 3 alone drops the preview row, which
// leaves three rows; rule 0, that of a new contact, keeps it. The edit rows stay the same under
// all four.
TEST_F(UserDetailsModel, ViewRowsFollowTheAccessRule)
{
    struct Case {
        int rule;
        int rows;
    } cases[] = {{1, 4}, {2, 4}, {3, 3}, {0, 4}};
    UserDetailsViewModel model{VelkUser("sip:dave@poc.test", "Dave")};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        model.user().setAccessRule(c.rule);
        // Changing the rule on the user does not by itself promise new rows, so they are built
        // again before they are counted.
        model.loadCellItems();
        EXPECT_EQ(model.normalItems().size(), c.rows);
        // Four rows must mean that the preview is among them, and three that it is missing, so a
        // wrong row in its place would fail even with the right count.
        EXPECT_EQ(model.normalItems().contains(DetailsRow{"UserAclPreview", 50}) ? 1 : 0, c.rows == 4 ? 1 : 0);
        EXPECT_EQ(model.editItems().size(), 3);
    }
}

// The name is checked before the address and the check stops at the first fault: with both empty
// only "name" is told. An address needs both parts, so "sip:@poc.test" fails for its missing user
// and "sip:erin@" for its missing host.
TEST_F(UserDetailsModel, ValidateNamesTheFirstFaultyInput)
{
    struct Case {
        const char* name;
        const char* uri;
        bool valid;
        QStringList told;
    } cases[] = {
        {"", "sip:erin@poc.test", false, {"name"}},
        {"", "", false, {"name"}},
        {"Erin", "", false, {"uri"}},
        {"Erin", "sip:@poc.test", false, {"uri"}},
        {"Erin", "sip:erin@", false, {"uri"}},
        {"Erin", "sip:erin@poc.test", true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " <" + c.uri + ">");
        UserDetailsViewModel model{VelkUser()};
        RecordingValidator validator;
        // The validator is declared after the model and so is destroyed before it, which means the
        // model must cope with a delegate that goes first. The block at the end of this test
        // checks that case.
        model.setValidatorDelegate(&validator, &validator);
        model.user().setName(c.name);
        model.user().setUri(c.uri);
        EXPECT_EQ(model.validate(), c.valid);
        EXPECT_EQ(validator.calls, c.told);
    }
    // A delegate that has gone is not called.
    UserDetailsViewModel model{VelkUser()};
    {
        // This object dies at the inner closing brace while the model lives on.
        RecordingValidator gone;
        model.setValidatorDelegate(&gone, &gone);
    }
    EXPECT_EQ(model.validatorDelegate(), nullptr);
    // The result is still false because the name is empty; the lost delegate changes who is told,
    // not the outcome.
    EXPECT_FALSE(model.validate());
}

// The button has one command slot that switches between two command objects. The test runs
// whatever callButtonCommand() returns, so the first execute calls and the second hangs up.
TEST_F(UserDetailsModel, CallButtonFollowsThePendingCall)
{
    UserDetailsViewModel model{VelkUser("sip:frank@poc.test", "Frank")};
    EXPECT_FALSE(model.isCallPending());
    EXPECT_EQ(model.callButtonImage(), "button-call-large");
    EXPECT_EQ(model.callButtonCommand(), model.callCommand());
    EXPECT_EQ(model.callButtonText(), localized("ContactDialog_Call"));
    EXPECT_EQ(model.imButtonText(), localized("ContactDialog_Text"));
    EXPECT_EQ(model.callbackButtonText(), localized("ContactDialog_Callback"));

    // Right after a call the image and command turn to hang-up; the text waits for a reload.
    model.callButtonCommand()->execute();
    EXPECT_TRUE(log.contains("ContactDetailsViewModel: call: (Frank <sip:frank@poc.test>)"));
    EXPECT_TRUE(model.isCallPending());
    EXPECT_EQ(model.callButtonImage(), "button-hangup-large");
    EXPECT_EQ(model.callButtonCommand(), model.hangupCommand());
    EXPECT_EQ(model.callButtonText(), localized("ContactDialog_Call"));

    // Hanging up with no call to end only clears the pending state.
    model.callButtonCommand()->execute();
    EXPECT_FALSE(model.isCallPending());
    EXPECT_EQ(model.callButtonImage(), "button-call-large");
    EXPECT_EQ(model.callButtonCommand(), model.callCommand());
}

// Gina is not in the contact list, so the model would start as adding a new contact. Clearing that
// flag and the edit mode first gives the title of a stored contact, her name.
TEST_F(UserDetailsModel, EditModeRetitlesAndReloads)
{
    UserDetailsViewModel model{VelkUser("sip:gina@poc.test", "Gina")};
    model.setAddingNewContact(false);
    model.setEditMode(false);
    EXPECT_EQ(model.title(), "Gina");
    model.setEditMode(true);
    EXPECT_EQ(model.title(), localized("ContactDialog_Edit"));
    EXPECT_TRUE(log.contains("[ContactDetailsViewModel] Edit mode: YES"));
    EXPECT_EQ(model.cellsCount(), 3);
    // The index path is section and then row, both from zero: {0, 2} is the third of the three
    // edit rows.
    EXPECT_EQ(model.cellIdentifierForIndexPath({0, 2}), "UserDelete");
    EXPECT_EQ(model.cellHeightForIndexPath({0, 1}), 110);
    EXPECT_EQ(model.cellIdentifierForIndexPath({0, 7}), ""); // out of range: nothing
    model.setEditMode(false);
    EXPECT_EQ(model.title(), "Gina");
}

// The model edits one copy of the user and keeps another with the stored values. Cancelling copies
// the stored one back and clears the changed flag.
TEST_F(UserDetailsModel, CancelPutsTheStoredValuesBack)
{
    VelkUser given("sip:hank@poc.test", "Hank");
    given.setAccessRule(3);
    UserDetailsViewModel model{given};
    model.user().setName("Henry");
    model.user().setUri("sip:henry@poc.test");
    model.user().setAccessRule(2);
    model.setChanged(true);
    // Rule 2 brings the preview row in, so there are four rows here. After the cancel the rule is
    // 3 again and three rows remain, without another loadCellItems() call from the test.
    model.loadCellItems();
    EXPECT_EQ(model.normalItems().size(), 4);
    model.cancelEditing();
    EXPECT_STREQ(model.user().name(), "Hank");
    EXPECT_STREQ(model.user().uri(), "sip:hank@poc.test");
    EXPECT_EQ(model.user().accessRule(), 3);
    EXPECT_EQ(model.normalItems().size(), 3);
    EXPECT_FALSE(model.hasChanged());
    // The given user was never touched by the edit.
    EXPECT_STREQ(given.name(), "Hank");
}

// The typed values are in the model's user and not yet in the contact list. A handler that
// reloaded the user from the list on a presence change would lose them.
TEST_F(UserDetailsModel, PresenceChangeKeepsWhatIsBeingTyped)
{
    UserDetailsViewModel model{VelkUser()};
    model.user().setName("Ivy");
    model.user().setUri("sip:ivy@poc.test");
    // The count is taken before the post, so a line logged earlier cannot satisfy the wait below.
    const int before = log.count("[UserDetailsViewModel] Update Contact Detail after presence updated");
    // Posted from an engine thread, as the engine's callback does.
    std::thread([] {
        NotificationCenter::defaultCenter().post(AppNotifications::kDidUpdatePresenceStatus);
    }).join();
    // The join only ends the posting; the model's reaction comes later on this thread, hence the
    // wait.
    ASSERT_TRUE(waitUntil([&] {
        return log.count("[UserDetailsViewModel] Update Contact Detail after presence updated") == before + 1;
    }));
    EXPECT_STREQ(model.user().name(), "Ivy");
    EXPECT_STREQ(model.user().uri(), "sip:ivy@poc.test");
    EXPECT_EQ(model.contactIcon(), "contact-large-offline");
}

// Follows one header through three states of the same user: a valid location, none, and another
// valid one. The header must pick up each change from the model without being bound again.
TEST_F(UserDetailsModel, PresenceIconAndMapPreview)
{
    VelkUser located("sip:jack@poc.test", "Jack");
    located.setPresence(VelkPresencePoc(VelkPresencePoc::ONLINE));
    // Latitude and longitude are given in millionths of a degree: 52520008 is 52.520008 degrees.
    located.setLocation(VelkPresenceLocation(52520008, 13404954, 20, 1000));
    UserDetailsViewModel model{located};
    EXPECT_EQ(model.contactIcon(), "contact-large-online");
    EXPECT_FALSE(model.isMapHidden());

    // The header is declared after the model it points to, so it is destroyed first.
    UserHeaderCell header;
    header.resize(360, 100);
    header.setViewModel(&model);
    header.show();
    drainMainQueue();
    EXPECT_FALSE(header.mapView()->isHidden());
    // An assertion that ends the test, because the coordinates checked next mean nothing without a
    // centre.
    ASSERT_TRUE(header.mapView()->hasCenter());
    EXPECT_DOUBLE_EQ(header.mapView()->latitude(), 52.520008);
    EXPECT_DOUBLE_EQ(header.mapView()->longitude(), 13.404954);
    // The text rounds to five decimals: 52.520008 becomes 52.52001 and 13.404954 becomes 13.40495.
    EXPECT_EQ(header.mapView()->coordinatesText(), QString::fromUtf8("52.52001\u00b0 N, 13.40495\u00b0 E"));
    EXPECT_FALSE(header.userIcon()->pixmap(Qt::ReturnByValue).isNull());
    ShellTest::saveScreenshot(&header, "user-details-header-map");
    {
        // A click on the preview asks the shell for the one-user map of this user.
        AppManager manager;
        setAppShell(&manager);
        QTest::mouseClick(header.mapView(), Qt::LeftButton);
        EXPECT_TRUE(log.contains("[AppManager] No screen 'MapViewController' in this build yet"));
        // The fixture's shell goes back in before the manager is destroyed at the closing brace;
        // otherwise the global shell pointer would be left pointing at a dead object.
        setAppShell(&shell);
    }

    // A location that becomes invalid hides the preview, and do-not-disturb shows its icon.
    model.user().setLocation(VelkPresenceLocation());
    model.user().setPresence(VelkPresencePoc(VelkPresencePoc::DO_NOT_DISTURB));
    // Setting values on the user does not notify the header; this call does.
    model.updatePresence();
    drainMainQueue();
    EXPECT_TRUE(model.isMapHidden());
    EXPECT_TRUE(header.mapView()->isHidden());
    EXPECT_EQ(model.contactIcon(), "contact-large-dnd");

    // One that becomes valid while the header shows reveals the preview, centred on it.
    model.user().setLocation(VelkPresenceLocation(-33868800, 151209300, 10, 2000));
    model.updatePresence();
    ASSERT_TRUE(waitUntil([&] { return !header.mapView()->isHidden(); }));
    EXPECT_DOUBLE_EQ(header.mapView()->latitude(), -33.8688);
    // The sign turns into a letter: -33868800 is -33.8688 degrees, shown as 33.86880 S.
    EXPECT_EQ(header.mapView()->coordinatesText(), QString::fromUtf8("33.86880\u00b0 S, 151.20930\u00b0 E"));
}

// Checks the limit from the key press through the cell to the model's user: the field and the
// saved value must be cut alike, and a shake tells the user about the cut.
TEST_F(UserDetailsModel, TypedNameAndUserPartAreCutToFifteenCharacters)
{
    UserDetailsViewModel model{VelkUser()};
    model.setEditMode(true);
    UserInputsCell cell;
    cell.resize(360, 150);
    cell.setViewModel(&model);
    cell.show();
    drainMainQueue();
    EXPECT_EQ(cell.domainInput()->text(), "poc.test");
    EXPECT_TRUE(cell.nameInput()->isEnabled());
    ShellTest::ShakeWatcher nameShakes(cell.nameInput());
    const QString emoji = QString::fromUtf8("\U0001F600");
    cell.nameInput()->setFocus();
    QTest::keyClicks(cell.nameInput(), QString(14, 'n'));
    // The fifteenth character is a pair of UTF-16 halves; a sixteenth is cut.
    cell.nameInput()->insert(emoji);
    // Hands the field's text to the cell's handler for typed input, now with the emoji in it.
    Q_EMIT cell.nameInput()->textEdited(cell.nameInput()->text());
    drainMainQueue();
    // 14 letters and one emoji are 15 characters, though 16 UTF-16 units, so nothing is cut and
    // nothing shakes.
    EXPECT_EQ(nameShakes.shakes(), 0);
    QTest::keyClicks(cell.nameInput(), "x");
    ASSERT_TRUE(waitUntil([&] { return nameShakes.shakes() > 0; }));
    EXPECT_EQ(cell.nameInput()->text(), QString(14, 'n') + emoji);
    EXPECT_EQ(QString::fromUtf8(model.user().name()), QString(14, 'n') + emoji);

    ShellTest::ShakeWatcher userShakes(cell.userInput());
    QTest::keyClicks(cell.userInput(), "abcdefghijklmnop"); // sixteen
    ASSERT_TRUE(waitUntil([&] { return userShakes.shakes() > 0; }));
    EXPECT_EQ(cell.userInput()->text(), "abcdefghijklmno");
    // The cell joins the user part and the domain into one address. The sixteenth letter, "p", has
    // not reached it.
    EXPECT_STREQ(model.user().uri(), "sip:abcdefghijklmno@poc.test");
    EXPECT_TRUE(model.hasChanged());
    // The domain takes any length.
    ShellTest::ShakeWatcher domainShakes(cell.domainInput());
    cell.domainInput()->clear();
    QTest::keyClicks(cell.domainInput(), "a-very-long-domain-name.example");
    drainMainQueue();
    // The domain has 31 characters, about twice the limit of the other two inputs.
    EXPECT_EQ(domainShakes.shakes(), 0);
    EXPECT_STREQ(model.user().uri(), "sip:abcdefghijklmno@a-very-long-domain-name.example");
    // The model's texts keep what was loaded.
    EXPECT_EQ(model.name(), "");
}

// The model reports just "uri" for a bad address, so the cell has to work out which of its two
// inputs is at fault. An empty part and a part with a space both count, and "k m" with "poc test"
// shakes both.
TEST_F(UserDetailsModel, FailedUriCheckShakesTheInputsConcerned)
{
    struct Case {
        const char* user;
        const char* domain;
        bool userShakes;
        bool domainShakes;
    } cases[] = {{"kim", "", false, true}, {"", "poc.test", true, false}, {"k m", "poc test", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + "@" + c.domain);
        UserDetailsViewModel model{VelkUser()};
        UserInputsCell cell;
        cell.setViewModel(&model);
        cell.show();
        drainMainQueue();
        cell.userInput()->setText(c.user);
        cell.domainInput()->setText(c.domain);
        ShellTest::ShakeWatcher user(cell.userInput());
        ShellTest::ShakeWatcher domain(cell.domainInput());
        // Called directly rather than through validate(), which would stop at the empty name and
        // report that instead.
        cell.handleInvalidUri();
        ASSERT_TRUE(waitUntil([&] { return user.shakes() + domain.shakes() > 0; }));
        // The wait ends at the first shake. Draining the queue gives the other input time to shake
        // too, before both are compared with the table.
        drainMainQueue();
        EXPECT_EQ(user.shakes() > 0, c.userShakes);
        EXPECT_EQ(domain.shakes() > 0, c.domainShakes);
    }
}

// The two switches exclude each other: turning one on turns the other off, as in 2 to 1 for
// "accept while blocked". Turning off the one that is on gives rule 3, not the 0 of a new contact.
TEST_F(UserDetailsModel, AccessRuleSwitchesAndPreview)
{
    struct Case {
        const char* what;
        int startRule;
        const char* touch; // "accepted" or "blocked"
        int rule;
        bool accepted;
        bool blocked;
    } cases[] = {
        {"accept while blocked", 2, "accepted", 1, true, false},
        {"block while accepted", 1, "blocked", 2, false, true},
        {"accepted off", 1, "accepted", 3, false, false},
        {"blocked off", 2, "blocked", 3, false, false},
        {"accept a new contact", 0, "accepted", 1, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VelkUser given("sip:lou@poc.test", "Lou");
        given.setAccessRule(c.startRule);
        UserDetailsViewModel model{given};
        UserAclCell cell;
        cell.setViewModel(&model);
        cell.show();
        EXPECT_EQ(cell.acceptedSwitch()->isChecked(), c.startRule == 1);
        EXPECT_EQ(cell.blockedSwitch()->isChecked(), c.startRule == 2);
        // The table names the switch by text because the widget exists only once the loop has
        // built the cell.
        QCheckBox* touched = QString(c.touch) == "accepted" ? cell.acceptedSwitch() : cell.blockedSwitch();
        QTest::mouseClick(touched, Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return model.hasChanged(); }));
        EXPECT_EQ(model.user().accessRule(), c.rule);
        EXPECT_EQ(cell.acceptedSwitch()->isChecked(), c.accepted);
        EXPECT_EQ(cell.blockedSwitch()->isChecked(), c.blocked);
        EXPECT_EQ(given.accessRule(), c.startRule); // only the edited copy changes

        UserAclPreviewCell preview;
        preview.setViewModel(&model);
        // isVisible() is true only when the parents are shown as well, so the preview cell must be
        // shown before its label is checked.
        preview.show();
        EXPECT_EQ(preview.label()->isVisible(), c.rule != 3);
        // For rule 3 the text is compared with itself, so the hidden label is judged by its
        // visibility alone.
        EXPECT_EQ(preview.label()->text(),
                  c.rule == 1 ? localized("ContactList_Accepted")
                              : c.rule == 2 ? localized("ContactList_Blocked") : preview.label()->text());
    }
}
