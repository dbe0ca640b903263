// The group details' test bed: alice logged in through PttService against kamailio and the
// XCAP test server, a second core on her account to read the directory back, and bob and
// carol as engine drivers. Results are plain: true, or false with the reason.
#ifndef PTT_TEST_GROUP_DETAILS_BED_H
#define PTT_TEST_GROUP_DETAILS_BED_H

#include <memory>
#include <string>
#include <vector>

#include "driver_process.h"
#include "services_support.h"
#include "shell_test_support.h"
#include "testbed.h"

class AppShell;
class GroupDetailsViewModel;
class PttService;

namespace GroupsTest {

class GroupDetailsBed {
public:
    GroupDetailsBed();
    ~GroupDetailsBed();
    GroupDetailsBed(const GroupDetailsBed&) = delete;
    GroupDetailsBed& operator=(const GroupDetailsBed&) = delete;

    /* The servers, and alice logged in with `shell` as the application's shell: through its
     * login screen when the shell is the window's manager. */
    bool start(AppShell* shell, std::string* error);
    void stop();

    PttService* service() const { return service_; }
    const Testbed::Kamailio& kamailio() const { return kamailio_; }
    const ServicesTest::PrivateHome& home() const { return *home_; }
    std::string aor(const std::string& user) const { return kamailio_.aor(user); }

    /* Alice's directory as a second core sees it: the program's core goes, and a new one with
     * an empty cache of its own logs in and synchronises; null when it could not. */
    PttService* readBack(std::string* error);
    /* Saves and waits: 1 saved, 0 failed, -1 nothing sent or no outcome. */
    static int save(GroupDetailsViewModel& model);
    /* Whether the contact list holds (or, with `present` false, has lost) the group: the
     * engine reports a change first and synchronises its lists after. */
    bool waitForGroup(const std::string& uri, bool present = true);
    /* A new owned group named `name`, saved and in the contact list; its URI, empty on failure. */
    std::string createOwnedGroup(const char* name);
    /* The user of the test bed added to alice's contact list and listed. */
    bool addUser(const std::string& user, const char* name);
    /* The server answers the next write of a group document with 500. */
    bool failNextGroupWrite();
    /* The bodies of the group documents the server was sent, oldest first. */
    std::vector<std::string> groupDocumentsReceived();
    /* An engine driver registered as `user`. */
    bool startDriver(Testbed::DriverProcess& driver, const std::string& user, std::string* error);

private:
    bool logInAlice(std::string* error);

    std::unique_ptr<ShellTest::WorkFolderReady> workFolder_;
    std::unique_ptr<ServicesTest::PrivateHome> home_;
    std::unique_ptr<ServicesTest::PrivateHome> readerHome_;
    Testbed::Kamailio kamailio_;
    ServicesTest::XcapServer xcap_;
    AppShell* shell_ = nullptr;
    PttService* service_ = nullptr;
    bool started_ = false;
};

} // namespace GroupsTest

#endif
