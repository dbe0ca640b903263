// A user's details screen driven like a user against the real engine: alice logged in through
// the window of this program (kamailio, the XCAP and PoC test servers), bob the engine's test
// driver, and a second core on alice's account (the driver again) that synchronises with the
// directory server and reads the contact list back after each edit.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "app_manager.h"
#include "calls_screen_fixture.h"
#include "chat_message_actions.h"
#include "message_service.h"
#include "contact_details_screens.h"
#include "contact_details_view_controller.h"
#include "driver_process.h"
#include "navigation_controller.h"
#include "qstring_print.h"
#include "screen_registry.h"
#include "services_support.h"
#include "shell_test_support.h"
#include "string_table.h"
#include "tab_bar_controller.h"
#include "table_view.h"
#include "user_detail_cells.h"
#include "user_details_view_model.h"

using namespace ServicesTest;

namespace {

// Starts the desktop once for the whole program, before the first test, and stops it after the
// last. A fatal failure in SetUp keeps googletest from running the tests.
class DesktopEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(CallsTest::CallsWindowBed::startDesktop(&error, false)) << error;
    }
    void TearDown() override { CallsTest::CallsWindowBed::stopDesktop(); }
};

// The global's initialiser registers the environment before main runs. Googletest takes ownership
// of the object, so it must not be deleted here.
const ::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);

// The write callback for libcurl, which may call it several times for one reply, hence the append.
// It must return the number of bytes it was given, since a different number makes the transfer
// fail.
size_t collect(char* data, size_t size, size_t count, void* target)
{
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

// Drives alice's window and checks the outcome through a second core. What directory() returns has
// therefore gone through the server and does not come from the contact list this program holds in
// memory.
class ContactDetailsScreen : public CallsTest::CallsScreenFixture {
protected:
    ContactDetailsScreen() : CallsScreenFixture(false) {}

    // The base class comes first because it provides the bed, the service and the manager. The
    // domain and the directory root must be read before the reader starts, since its settings are
    // made from them.
    void SetUp() override
    {
        CallsScreenFixture::SetUp();
        // An ASSERT that fails in the base class returns only from the base class's SetUp, so the
        // failure has to be looked up here before its objects are used.
        if (HasFatalFailure())
            return;
        registerContactDetailsScreens();
        domain = bed.kamailio().domain;
        xcapRoot = service->settings()->string(VELK_SETTINGS_XCAP_ROOT_URI).toStdString();
        ASSERT_NO_FATAL_FAILURE(startAliceReader());
        // A screen opened later goes onto the navigation of the current tab, and details() looks
        // at the contacts tab, so that tab must be selected.
        manager->tabBarController()->setSelectedIndex(AppManager::ContactsTab);
    }

    void TearDown() override
    {
        // The flag keeps a reader that did not start from being told to quit. The reader goes
        // before the base class because its files lie in the bed's home folder.
        if (readerStarted) {
            reader.quit();
            readerStarted = false;
        }
        CallsScreenFixture::TearDown();
    }

    /* The second core: alice's account, her directory, no SIP. */
    void startAliceReader()
    {
        std::string error;
        const std::string base = bed.home().path().toStdString() + "/alice-reader";
        ASSERT_TRUE(reader.start(VELK_DRIVER_PATH, base + ".ini", base + ".log", &error)) << error;
        // Set directly after the start, so TearDown stops the process even when one of the
        // settings below is refused.
        readerStarted = true;
        const std::vector<std::pair<int, std::string>> settings = {
            {VELK_SETTINGS_POC_USER, "alice"},
            {VELK_SETTINGS_POC_DOMAIN, domain},
            {VELK_SETTINGS_POC_USER_PASSWORD, bed.kamailio().account("alice")->password},
            {VELK_SETTINGS_XCAP_ROOT_URI, xcapRoot},
        };
        // A setting travels as "set", its key as a number and its value, separated by spaces.
        for (const auto& setting : settings)
            ASSERT_EQ(reader.command("set " + std::to_string(setting.first) + " " + setting.second), "ok");
    }

    /* The users of alice's directory as the second core reads them now: "RULE URI NAME". */
    QStringList directory()
    {
        // The line count is taken before the command, so the wait looks at this synchronisation's
        // output and not at that of an earlier one.
        size_t from = reader.lineCount();
        if (reader.command("xdm-sync") != "ok" || reader.waitFor("code=29", 20000, from) < 0) {
            // This method returns a value, so the ASSERT macros cannot be used in it. The failure
            // is recorded and an empty list returned; a later check that a contact is missing then
            // passes, but the test has already failed.
            ADD_FAILURE() << "the reader did not synchronise: " << reader.transcript();
            return {};
        }
        // Counted again after the synchronisation, so the loop below reads only what came out
        // since the directory command.
        from = reader.lineCount();
        EXPECT_EQ(reader.command("directory"), "ok");
        QStringList users;
        const std::vector<std::string> lines = reader.lines();
        // Keeps the lines that start with "user " and drops those five characters: "user 3
        // sip:erin@host Erin" becomes "3 sip:erin@host Erin".
        for (size_t i = from; i < lines.size(); ++i)
            if (lines[i].rfind("user ", 0) == 0)
                users << QString::fromStdString(lines[i].substr(5));
        return users;
    }
    // Synchronises anew on each call. The entry must match as a whole, so a right address with an
    // old name or another rule does not count.
    bool directoryHas(const QString& entry) { return directory().contains(entry); }
    QString uri(const char* user) const { return QString("sip:%1@%2").arg(user).arg(QString::fromStdString(domain)); }
    // Builds a line in the form directory() returns. The default rule is 3 because a new contact
    // saved without touching a switch is stored with 3, although the model starts it with 0.
    QString entry(const char* user, const char* name, int rule = 3) const
    {
        return QString("%1 %2 %3").arg(rule).arg(uri(user), name);
    }

    /* The XCAP test server's control: the next request of the method for the auid gets
     * `status`. */
    void failNext(const char* method, const char* auid, int status)
    {
        // The JSON is put together without escaping, so the arguments must be plain words. The
        // count of 1 spends the failure on one request, and a retry then gets through.
        control("fail", std::string("{\"method\":\"") + method + "\",\"auid\":\"" + auid +
                            "\",\"status\":" + std::to_string(status) + ",\"count\":1}");
    }
    /* ... or is held that many seconds first. */
    void stallNext(const char* method, const char* auid, int seconds)
    {
        // As above, a single request is affected: a second PUT sent in the meantime is not held by
        // this order.
        control("stall", std::string("{\"method\":\"") + method + "\",\"auid\":\"" + auid +
                             "\",\"seconds\":" + std::to_string(seconds) + ",\"count\":1}");
    }
    void control(const char* name, const std::string& body)
    {
        // The control address lies beside the directory root: the root's last path segment is cut
        // off and "/_control/" with the name is put in its place. The root must therefore end in a
        // segment, not in a slash.
        const std::string base = xcapRoot.substr(0, xcapRoot.rfind('/'));
        std::string reply;
        CURL* easy = curl_easy_init();
        curl_easy_setopt(easy, CURLOPT_URL, (base + "/_control/" + name).c_str());
        // This makes the request a POST. libcurl does not copy the body but reads it during the
        // transfer, so the string must live until curl_easy_perform returns.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
        // Keeps libcurl from using signals, which do not go well with a program that runs several
        // threads.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
        // Stays 0 when the transfer itself fails, so the one check at the end covers both an
        // unreachable server and a refused order.
        long answer = 0;
        if (curl_easy_perform(easy) == CURLE_OK)
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answer);
        // Comes before the ASSERT, which would leave the method and leak the handle. That ASSERT
        // leaves only this method, so the tests wrap their calls in ASSERT_NO_FATAL_FAILURE.
        curl_easy_cleanup(easy);
        ASSERT_EQ(answer, 200) << reply;
    }

    NavigationController* contactsNavigation() { return manager->tabBarController()->navigationControllerAt(AppManager::ContactsTab); }
    // Null when another screen is on top of the contacts tab. The tests use this to see that the
    // details have closed.
    ContactDetailsViewController* details()
    {
        return qobject_cast<ContactDetailsViewController*>(contactsNavigation()->topViewController());
    }
    UserDetailsViewModel* model() { return details() ? qobject_cast<UserDetailsViewModel*>(details()->viewModel()) : nullptr; }

    /* Opens a user's details as the contact list does. */
    void openDetails(const VelkUser& user)
    {
        // The registry builds the screen by name, which needs the registration done in SetUp. The
        // user goes in as a copy inside a QVariant, so the screen does not hold on to the caller's
        // object.
        BaseViewController* screen = ScreenRegistry::shared().make(
            "ContactDetailsViewController", {{"user", QVariant::fromValue(VelkUser::copyOf(user))}, {"editable", true}});
        ASSERT_NE(screen, nullptr);
        manager->showViewControllerInCurrentVC(screen);
        // Waits for this very screen, not just for a details screen, so one still open from before
        // cannot end the wait.
        ASSERT_TRUE(waitUntil([&] { return details() == screen && screen->isVisible(); }));
    }

    // Looks among the rows now visible and returns null when the current mode has no such row. The
    // cast is unchecked, so the type must be the one that belongs to the identifier. Rows change
    // between view and edit mode, which is why the tests fetch a cell again after a switch.
    template <typename Cell>
    Cell* cell(const char* identifier)
    {
        TableView* table = details()->tableView();
        for (TableViewCell* visible : table->visibleCells())
            if (visible->reuseIdentifier() == identifier)
                return static_cast<Cell*>(visible);
        return nullptr;
    }
    UserInputsCell* inputs() { return cell<UserInputsCell>("UserInputs"); }

    // Selecting the old text first makes the first key replace it. The keys go through the field
    // as from a keyboard, so the cell's handling of typed input takes part.
    void type(QLineEdit* field, const QString& text, bool replace = true)
    {
        field->setFocus();
        if (replace)
            field->selectAll();
        QTest::keyClicks(field, text);
        drainMainQueue();
    }
    // One button serves as both edit and done, and its text tells the mode, so the check catches a
    // press in the wrong one. The method returns without waiting for the server; waitForSaves()
    // does that.
    void pressDone()
    {
        ASSERT_EQ(details()->editButton()->text(), localized("ContactDetails_DoneButton"));
        QTest::mouseClick(details()->editButton(), Qt::LeftButton);
    }
    // Waits until the inputs are enabled, because keys sent to a disabled field would be lost.
    void pressEdit()
    {
        ASSERT_EQ(details()->editButton()->text(), localized("ContactDetails_EditButton"));
        QTest::mouseClick(details()->editButton(), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return inputs() && inputs()->nameInput()->isEnabled(); }));
    }
    /* Until the model has taken in `count` results of saves. */
    bool waitForSaves(int count)
    {
        // Counts successes and failures alike, from the start of the test: the second save of a
        // test needs 2 even when the first one failed. The tests then check the log for which of
        // the two it was.
        return waitUntil([&] {
            return log.count("[UserDetailsViewModel] Contact saved:") + log.count("Contact could not be saved:") >= count;
        });
    }
    void screenshot(const QString& state) { ShellTest::saveScreenshot(manager->window(), "user-details-" + state); }

    /* A contact added by the service directly, as another screen would. */
    void addContact(const char* user, const char* name)
    {
        // Both callbacks set done, which ends the wait, but only the success callback sets ok. The
        // second ASSERT thus tells a refusal from a missing answer.
        bool done = false, ok = false;
        service->addUser(VelkUser(uri(user).toUtf8().constData(), name), [&] { done = ok = true; }, [&](int) { done = true; });
        ASSERT_TRUE(waitUntil([&] { return done; }));
        ASSERT_TRUE(ok);
    }

    std::string domain;
    // Used twice: as the reader's directory setting and, without its last segment, as the base of
    // the control addresses.
    std::string xcapRoot;
    Testbed::DriverProcess reader;
    bool readerStarted = false;
    LogLines log;
};

} // namespace

// Takes one contact through its whole life: added as Carol, renamed Caroline, moved to the address
// carla and deleted. The steps build on each other, and so do the save counts 1, 2 and 3.
TEST_F(ContactDetailsScreen, AddRenameReplaceAndDelete)
{
    // A new contact opens in edit mode; cancel leaves without storing anything.
    manager->showAddNewUser(VelkUser());
    ASSERT_TRUE(waitUntil([&] { return details() && inputs(); }));
    EXPECT_TRUE(details()->cancelButtonItem()->isVisible());
    EXPECT_EQ(details()->editButton()->text(), localized("ContactDetails_DoneButton"));
    EXPECT_EQ(details()->title(), localized("ContactList_AddContact"));
    EXPECT_EQ(inputs()->domainInput()->text(), QString::fromStdString(domain));
    // There is nothing stored to delete yet, so the button is hidden although its row is there.
    EXPECT_EQ(cell<UserDeleteCell>("UserDelete")->deleteButton()->isHidden(), true);
    screenshot("new");
    QTest::mouseClick(details()->cancelButtonItem(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return details() == nullptr; }));
    // No edit is waiting for the server, so the cancel has sent nothing.
    EXPECT_EQ(service->pendingContactEdits(), 0);

    // Done without a name shakes it and stays; with name and user part it adds the contact.
    manager->showAddNewUser(VelkUser());
    ASSERT_TRUE(waitUntil([&] { return details() && inputs(); }));
    // The watcher is tied to this field, so it is made after the screen is open and before the
    // press that should shake it.
    ShellTest::ShakeWatcher nameShakes(inputs()->nameInput());
    pressDone();
    ASSERT_TRUE(waitUntil([&] { return nameShakes.shakes() > 0; }));
    EXPECT_TRUE(details()->isEditing());
    EXPECT_EQ(service->pendingContactEdits(), 0);
    type(inputs()->nameInput(), "Carol");
    type(inputs()->userInput(), "carol");
    pressDone();
    ASSERT_TRUE(waitForSaves(1));
    ASSERT_TRUE(log.contains("[UserDetailsViewModel] Contact saved: Carol <" + uri("carol") + ">"));
    EXPECT_FALSE(details()->isEditing());
    EXPECT_FALSE(model()->isAddingNewContact());
    EXPECT_FALSE(model()->hasChanged());
    // The title and the rows follow the save result with a delay, so they are waited for, while
    // the model's flags above are already set.
    ASSERT_TRUE(waitUntil([&] { return details()->title() == "Carol" && cell<UserButtonsCell>("UserButtons"); }));
    EXPECT_TRUE(directoryHas(entry("carol", "Carol")));
    screenshot("view");

    // A name edit updates the stored contact.
    ASSERT_NO_FATAL_FAILURE(pressEdit());
    EXPECT_EQ(details()->title(), localized("ContactDialog_Edit"));
    type(inputs()->nameInput(), "Caroline");
    // The contact was stored with rule 3, so one click on the accepted switch makes it 1. The next
    // directory check expects 1, and the preview row appears in view mode.
    QTest::mouseClick(cell<UserAclCell>("UserAcl")->acceptedSwitch(), Qt::LeftButton);
    drainMainQueue();
    screenshot("edit");
    pressDone();
    ASSERT_TRUE(waitForSaves(2));
    EXPECT_TRUE(log.contains("[UserDetailsViewModel] Contact saved: Caroline <" + uri("carol") + ">"));
    EXPECT_TRUE(directoryHas(entry("carol", "Caroline", 1)));
    ASSERT_TRUE(waitUntil([&] { return cell<UserAclPreviewCell>("UserAclPreview"); }));

    // A user-part edit replaces it.
    ASSERT_NO_FATAL_FAILURE(pressEdit());
    type(inputs()->userInput(), "carla");
    pressDone();
    ASSERT_TRUE(waitForSaves(3));
    EXPECT_TRUE(log.contains("Replace user: Caroline<" + uri("carol") + "> with user Caroline<" + uri("carla") + ">") ||
                log.contains("[UserDetailsViewModel] Contact saved: Caroline <" + uri("carla") + ">"));
    // Read once for both checks: carla must be there and carol gone, which tells a replacement
    // from a second contact added beside the first.
    QStringList users = directory();
    EXPECT_TRUE(users.contains(entry("carla", "Caroline", 1))) << users.join("; ").toStdString();
    EXPECT_FALSE(users.contains(entry("carol", "Caroline", 1)));

    // Delete removes the contact as stored, even with its address edited into another's.
    ASSERT_NO_FATAL_FAILURE(addContact("dave", "Dave"));
    ASSERT_NO_FATAL_FAILURE(pressEdit());
    type(inputs()->userInput(), "dave");
    QPushButton* remove = cell<UserDeleteCell>("UserDelete")->deleteButton();
    EXPECT_FALSE(remove->isHidden());
    QTest::mouseClick(remove, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return details() == nullptr; }));
    EXPECT_TRUE(log.contains("[UserDeleteCell] Remove User: Caroline <" + uri("carla") + ">"));
    users = directory();
    EXPECT_FALSE(users.contains(entry("carla", "Caroline", 1))) << users.join("; ").toStdString();
    EXPECT_TRUE(users.contains(entry("dave", "Dave"))) << users.join("; ").toStdString();
}

// Compares three ways out of edit mode: done without a change, cancel, and a save the server
// refuses. The first two must send nothing; the third must leave the edit ready to be sent again.
TEST_F(ContactDetailsScreen, FailedSaveKeepsTheEditForAnotherTry)
{
    ASSERT_NO_FATAL_FAILURE(addContact("erin", "Erin"));
    ASSERT_NO_FATAL_FAILURE(openDetails(service->findUser(uri("erin").toUtf8().constData())));
    EXPECT_FALSE(model()->isAddingNewContact());
    EXPECT_FALSE(details()->isEditing());

    // Done without a change asks nothing of the server.
    ASSERT_NO_FATAL_FAILURE(pressEdit());
    pressDone();
    drainMainQueue();
    EXPECT_EQ(service->pendingContactEdits(), 0);
    EXPECT_FALSE(log.contains("Saving contact:"));

    // An edit cancelled: the view rows come back with the stored name, and nothing is sent.
    ASSERT_NO_FATAL_FAILURE(pressEdit());
    type(inputs()->nameInput(), "Somebody else");
    QTest::mouseClick(details()->cancelButtonItem(), Qt::LeftButton);
    // The model is checked only after the screen has left edit mode and shows its view rows.
    ASSERT_TRUE(waitUntil([&] { return !details()->isEditing() && cell<UserButtonsCell>("UserButtons"); }));
    EXPECT_FALSE(details()->cancelButtonItem()->isVisible());
    EXPECT_EQ(inputs()->nameInput()->text(), "Erin");
    EXPECT_STREQ(model()->user().name(), "Erin");
    EXPECT_EQ(service->pendingContactEdits(), 0);

    // Ordered after erin has been stored, so the one failing PUT is the rename and not the request
    // that added her.
    ASSERT_NO_FATAL_FAILURE(failNext("PUT", "resource-lists", 500));
    ASSERT_NO_FATAL_FAILURE(pressEdit());
    type(inputs()->nameInput(), "Erin B");
    pressDone();
    ASSERT_TRUE(waitForSaves(1));
    EXPECT_TRUE(log.contains("Contact could not be saved: Erin B <" + uri("erin") + ">"));
    // The flag must stay set: done without a change sends nothing, as shown above, so clearing it
    // on a failure would make the second try do nothing.
    EXPECT_TRUE(model()->hasChanged());
    // After the failure the stored copy still says "Erin" while the edited one says "Erin B". A
    // cancel would go back to the stored name.
    EXPECT_STREQ(model()->storedUser().name(), "Erin");
    EXPECT_TRUE(directoryHas(entry("erin", "Erin")));

    // The same edit goes again on the next done, with nothing typed in between.
    ASSERT_NO_FATAL_FAILURE(pressEdit());
    EXPECT_EQ(inputs()->nameInput()->text(), "Erin B");
    pressDone();
    // Two results by now: the failure and this success.
    ASSERT_TRUE(waitForSaves(2));
    EXPECT_TRUE(log.contains("[UserDetailsViewModel] Contact saved: Erin B <" + uri("erin") + ">"));
    EXPECT_FALSE(model()->hasChanged());
    EXPECT_TRUE(directoryHas(entry("erin", "Erin B")));
    EXPECT_STREQ(service->findUser(uri("erin").toUtf8().constData()).name(), "Erin B");
}

// The danger here is that the late answer to the first rename is taken for the second, or puts the
// older name back over the newer one.
TEST_F(ContactDetailsScreen, OverlappingSavesEachGetTheirOwnResult)
{
    ASSERT_NO_FATAL_FAILURE(addContact("fay", "Fay"));
    ASSERT_NO_FATAL_FAILURE(openDetails(service->findUser(uri("fay").toUtf8().constData())));
    std::vector<int> stillPending;
    // Notes how many saves are still open as each result arrives. The model is also the context
    // object, so the connection ends with it.
    QObject::connect(model(), &UserDetailsViewModel::saveFinished, model(),
                     [&](bool) { stillPending.push_back(model()->pendingSaves()); });
    // The server holds the first rename for four seconds (the engine gives up after ten), so
    // the second is sent while the first waits for its answer.
    ASSERT_NO_FATAL_FAILURE(stallNext("PUT", "resource-lists", 4));
    ASSERT_NO_FATAL_FAILURE(pressEdit());
    type(inputs()->nameInput(), "Fay A");
    pressDone();
    ASSERT_NO_FATAL_FAILURE(pressEdit());
    type(inputs()->nameInput(), "Fay B");
    pressDone();
    // Checked before the wait, while neither save has its answer; it proves that the two really
    // overlap.
    EXPECT_EQ(model()->pendingSaves(), 2);
    ASSERT_TRUE(waitForSaves(2));
    // One result each, in turn, each naming what it saved.
    EXPECT_EQ(stillPending, std::vector<int>({1, 0}));
    std::chrono::system_clock::time_point first, second;
    ASSERT_TRUE(log.timeOf("[UserDetailsViewModel] Contact saved: Fay A <" + uri("fay") + ">", &first));
    ASSERT_TRUE(log.timeOf("[UserDetailsViewModel] Contact saved: Fay B <" + uri("fay") + ">", &second));
    EXPECT_LE(first, second);
    EXPECT_EQ(log.count("Contact could not be saved:"), 0);
    EXPECT_FALSE(model()->hasChanged());
    EXPECT_STREQ(model()->storedUser().name(), "Fay B");
    EXPECT_TRUE(directoryHas(entry("fay", "Fay B")));
    // The inputs take the new name when the rows are loaded again, which may come after the last
    // result.
    ASSERT_TRUE(waitUntil([&] { return inputs() && inputs()->nameInput()->text() == "Fay B"; }));
}

// Goes from the button in alice's window through the server to bob's driver, so the request is
// checked where it arrives.
TEST_F(ContactDetailsScreen, CallbackRequestReachesTheContact)
{
    ASSERT_NO_FATAL_FAILURE(addContact("bob", "Bob"));
    ASSERT_NO_FATAL_FAILURE(openDetails(service->findUser(uri("bob").toUtf8().constData())));
    UserButtonsCell* buttons = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (buttons = cell<UserButtonsCell>("UserButtons")) != nullptr; }));
    EXPECT_EQ(buttons->callbackLabel()->text(), localized("ContactDialog_Callback"));
    EXPECT_EQ(buttons->callLabel()->text(), localized("ContactDialog_Call"));
    // Bob's lines are counted before the click, so an earlier callback line cannot be taken for
    // this one.
    const size_t from = bed.bob().lineCount();
    QTest::mouseClick(buttons->callbackButton(), Qt::LeftButton);
    // The result is the index of the matching line, or negative when none came in time, so it is
    // checked before it is used as an index below.
    const int line = bed.bob().waitFor("received callback", 15000, from);
    ASSERT_GE(line, 0) << bed.bob().transcript();
    EXPECT_NE(bed.bob().lines()[size_t(line)].find("sip:alice@" + domain), std::string::npos);
}

TEST_F(ContactDetailsScreen, AddContactFromAConversationFillsTheSenderIn)
{
    // Bob writes to alice; the message's "Add contact" opens a new contact with bob filled in.
    const size_t from = bed.bob().lineCount();
    // The driver's answer goes on after "value call-id", so only its beginning is compared.
    ASSERT_EQ(bed.bob().command("send-text sip:alice@" + domain + " hello").rfind("value call-id", 0), 0u);
    ASSERT_GE(bed.bob().waitFor("sent", 15000, from), 0) << bed.bob().transcript();
    ChatMessagePtr fromBob;
    // The message arrives some time after bob has sent it. The loop asks for the latest messages
    // again and again until one has bob's address as its peer.
    ASSERT_TRUE(waitUntil([&] {
        for (const ChatMessagePtr& message : service->im()->lastMessages())
            if (message && qstrcmp(message->peer().uri(), uri("bob").toUtf8().constData()) == 0)
                fromBob = message;
        return fromBob != nullptr;
    }));
    ChatMessageActions::forPttService(service->im()).addToContacts(fromBob);
    ASSERT_TRUE(waitUntil([&] { return details() && inputs(); }));
    EXPECT_TRUE(model()->isAddingNewContact());
    EXPECT_TRUE(details()->isEditing());
    EXPECT_EQ(inputs()->userInput()->text(), "bob");
    EXPECT_EQ(inputs()->domainInput()->text(), QString::fromStdString(domain));
    EXPECT_EQ(QString::fromUtf8(model()->user().uri()), uri("bob"));
    // The address came from the message, so the name is the one thing typed before the save.
    type(inputs()->nameInput(), "Bob");
    pressDone();
    ASSERT_TRUE(waitForSaves(1));
    EXPECT_TRUE(directoryHas(entry("bob", "Bob")));
}

// Unlike the model's test of the same button, here a real call stands behind it, so the label and
// the end of the call can be checked as well.
TEST_F(ContactDetailsScreen, CallButtonCallsAndHangsUp)
{
    ASSERT_NO_FATAL_FAILURE(addContact("bob", "Bob"));
    ASSERT_NO_FATAL_FAILURE(openDetails(service->findUser(uri("bob").toUtf8().constData())));
    UserButtonsCell* buttons = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (buttons = cell<UserButtonsCell>("UserButtons")) != nullptr; }));
    QTest::mouseClick(buttons->callButton(), Qt::LeftButton);
    // The call goes out and the calls tab shows; the button turns to hang-up at once.
    ASSERT_TRUE(waitUntil([&] { return manager->tabBarController()->selectedIndex() == AppManager::CallsTab; }));
    EXPECT_TRUE(model()->isCallPending());
    EXPECT_EQ(model()->callButtonImage(), "button-hangup-large");
    // The pending flag is set at once, but the engine's call appears later. Hanging up before it
    // exists would clear the flag without ending anything.
    ASSERT_TRUE(waitUntil([&] { return !service->callForContact(model()->managedContact()).isNull(); }));

    // Back on the details, the running call reads "hang up"; its touch ends the call.
    manager->tabBarController()->setSelectedIndex(AppManager::ContactsTab);
    ASSERT_TRUE(waitUntil([&] {
        // The cell is fetched anew on each try, because the row may have been built again while
        // the calls tab was showing.
        return (buttons = cell<UserButtonsCell>("UserButtons")) &&
               buttons->callLabel()->text() == localized("ContactDialog_Hangup");
    }));
    QTest::mouseClick(buttons->callButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return manager->tabBarController()->selectedIndex() == AppManager::CallsTab; }));
    // The model stops waiting as soon as the button is touched, while the call itself ends later,
    // hence the wait for it below.
    EXPECT_FALSE(model()->isCallPending());
    EXPECT_EQ(model()->callButtonImage(), "button-call-large");
    EXPECT_TRUE(log.contains("[PttService] Disconnecting call"));
    ASSERT_TRUE(waitUntil([&] { return service->callForContact(model()->managedContact()).isNull(); }));
}
