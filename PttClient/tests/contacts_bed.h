// The contacts area's test bed, for tests and benchmarks alike: alice logged in through the
// window of this process, with a directory of users and groups on the XCAP test server (the
// buddy list and the OMA group documents alike: the engine has one XCAP root), and bob and
// carol registered through kamailio as the engine's test driver. Results are plain: true, or
// false with the reason.
#ifndef PTT_TEST_CONTACTS_BED_H
#define PTT_TEST_CONTACTS_BED_H

#include <memory>
#include <string>
#include <vector>

#include "driver_process.h"
#include "services_support.h"
#include "shell_test_support.h"
#include "test_session_support.h"
#include "testbed.h"

class AppManager;
class ContactsViewController;
class ContactsViewModel;
class PttService;

namespace ContactsTest {

/* One entry of the directory: a user of the buddy list, or a group of the usage list. */
struct DirectoryEntry {
    std::string uri;
    std::string name;
    std::string usage; // groups: "prearranged" or "chat"; empty for a user
};

/* A hostile display name: markup that a label would render, very long with characters of two
 * UTF-16 units at every place it might be cut, and right-to-left. */
std::string markupName();
std::string longName();
std::string rightToLeftName();

class ContactsBed {
public:
    ContactsBed();
    ~ContactsBed();
    ContactsBed(const ContactsBed&) = delete;
    ContactsBed& operator=(const ContactsBed&) = delete;

    /* The default directory: bob, carol, dave (never registered) and the three hostile names;
     * groups "Team" (pre-arranged) and "Chat" (chat). */
    static std::vector<DirectoryEntry> defaultUsers(const std::string& domain);
    static std::vector<DirectoryEntry> defaultGroups(const std::string& domain);

    /* A private home, kamailio, the XCAP test server holding alice's directory (the default
     * one unless `users` / `groups` are given), the contacts screens known, PttService made.
     * `drivers`: bob and carol registered as the engine's driver. */
    bool start(std::string* error, bool drivers = true);
    bool start(const std::vector<DirectoryEntry>& users, const std::vector<DirectoryEntry>& groups,
               std::string* error, bool drivers = true);
    /* The PoC test server as the focus at kamailio's focus port, for calls of alice's; before
     * the login (her pre-established session joins it). */
    bool startFocus(std::string* error);
    /* The window on its login screen, alice's login typed and sent, the app shown. */
    bool logInAlice(std::string* error);
    /* Clicks the contacts tab and waits until its screen lists `users` users and `groups`
     * groups (after the directory was fetched). */
    bool showContactsTab(int users, int groups, std::string* error);
    /* Replaces alice's buddy list on the server (another client's edit). */
    bool putBuddyList(const std::vector<DirectoryEntry>& users, std::string* error);
    bool putGroupUsage(const std::vector<DirectoryEntry>& groups, std::string* error);
    void stop();

    const std::string& domain() const { return kamailio_.domain; }
    std::string aor(const std::string& user) const { return "sip:" + user + "@" + kamailio_.domain; }
    AppManager* manager() const { return manager_.get(); }
    PttService* service() const { return service_; }
    ContactsViewController* screen() const;
    ContactsViewModel* model() const;
    Testbed::DriverProcess& bob() { return bob_; }
    Testbed::DriverProcess& carol() { return carol_; }

private:
    bool startDriver(Testbed::DriverProcess& driver, const std::string& user, std::string* error);
    bool putDocument(const std::string& auid, const std::string& body, std::string* error);

    std::unique_ptr<ShellTest::WorkFolderReady> workFolder_;
    std::unique_ptr<ServicesTest::PrivateHome> home_;
    Testbed::Kamailio kamailio_;
    ServicesTest::XcapServer xcap_;
    SessionTest::PocServer focus_;
    Testbed::DriverProcess bob_;
    Testbed::DriverProcess carol_;
    std::vector<Testbed::DriverProcess*> drivers_;
    bool started_ = false;
    PttService* service_ = nullptr;
    std::unique_ptr<AppManager> manager_;
};

} // namespace ContactsTest

#endif
