#include "contacts_bed.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTabBar>
#include <QTest>

#include "app_manager.h"
#include "contacts_screens.h"
#include "contacts_view_controller.h"
#include "contacts_view_model.h"
#include "location_service.h"
#include "navigation_controller.h"
#include "ptt_service.h"
#include "screen_registry.h"
#include "tab_bar_controller.h"

using ServicesTest::waitUntil;

namespace ContactsTest {

namespace {

std::string xmlEscaped(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '\'': out += "&apos;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string buddyList(const std::vector<DirectoryEntry>& users)
{
    std::string entries;
    for (const DirectoryEntry& user : users)
        entries += "<entry uri='" + xmlEscaped(user.uri) + "'><display-name>" + xmlEscaped(user.name) +
            "</display-name></entry>";
    return "<?xml version='1.0' encoding='UTF-8'?><resource-lists xmlns='urn:ietf:params:xml:ns:resource-lists'>"
           "<list name='oma_pocbuddylist'>" + entries + "</list></resource-lists>";
}

std::string groupUsage(const std::vector<DirectoryEntry>& groups)
{
    std::string entries;
    for (const DirectoryEntry& group : groups)
        entries += "<entry uri='" + xmlEscaped(group.uri) + "'><display-name>" + xmlEscaped(group.name) +
            "</display-name><ou:uriusages><opu:pocusage>" + group.usage + "</opu:pocusage></ou:uriusages></entry>";
    return "<?xml version='1.0' encoding='UTF-8'?><resource-lists xmlns='urn:ietf:params:xml:ns:resource-lists' "
           "xmlns:opu='urn:oma:xml:xdm:oma-pocusage' xmlns:ou='urn:oma:xml:xdm:resource-list:oma-uriusage'>"
           "<list name='pocgroups'>" + entries + "</list></resource-lists>";
}

/* One HTTP/1.0 request to the XCAP test server's control interface; the status code. */
int httpRequest(int port, const std::string& method, const std::string& target, const std::string& body)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int status = -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\nContent-Type: application/xml\r\n\r\n" + body;
        size_t sent = 0;
        while (sent < request.size()) {
            const ssize_t n = write(fd, request.data() + sent, request.size() - sent);
            if (n <= 0)
                break;
            sent += static_cast<size_t>(n);
        }
        std::string reply;
        char buffer[4096];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0)
            reply.append(buffer, static_cast<size_t>(n));
        const size_t space = reply.find(' ');
        if (space != std::string::npos)
            status = atoi(reply.c_str() + space + 1);
    }
    close(fd);
    return status;
}

int portOf(const std::string& root)
{
    const size_t colon = root.rfind(':');
    return colon == std::string::npos ? 0 : atoi(root.c_str() + colon + 1);
}

} // namespace

std::string markupName()
{
    return "<b>Mallory</b> <img src='file:///etc/passwd'> &amp;";
}

std::string longName()
{
    // 150 faces of two UTF-16 units each, between letters: any cut lands beside one.
    std::string name = "Zed ";
    for (int i = 0; i < 150; ++i)
        name += i % 2 ? "\xF0\x9F\x98\x80" : "a\xF0\x9F\x98\x83";
    return name;
}

std::string rightToLeftName()
{
    return "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xD7\xA2\xD7\x95\xD7\x9C\xD7\x9D"; // "peace, world" in Hebrew
}

std::vector<DirectoryEntry> ContactsBed::defaultUsers(const std::string& domain)
{
    return {{"sip:bob@" + domain, "Bob", ""},
            {"sip:carol@" + domain, "Carol", ""},
            {"sip:dave@" + domain, "Dave", ""},
            {"sip:mallory@" + domain, markupName(), ""},
            {"sip:zed@" + domain, longName(), ""},
            {"sip:shalom@" + domain, rightToLeftName(), ""}};
}

std::vector<DirectoryEntry> ContactsBed::defaultGroups(const std::string& domain)
{
    return {{"sip:team@" + domain, "Team", "prearranged"}, {"sip:chat@" + domain, "Chat", "chat"}};
}

ContactsBed::ContactsBed() = default;

ContactsBed::~ContactsBed()
{
    stop();
}

bool ContactsBed::start(std::string* error, bool drivers)
{
    std::string domain;
    Testbed::Kamailio probe;
    if (!Testbed::Kamailio::load(&probe, error))
        return false;
    return start(defaultUsers(probe.domain), defaultGroups(probe.domain), error, drivers);
}

bool ContactsBed::start(const std::vector<DirectoryEntry>& users, const std::vector<DirectoryEntry>& groups,
                        std::string* error, bool drivers)
{
    workFolder_.reset(new ShellTest::WorkFolderReady);
    home_.reset(new ServicesTest::PrivateHome);
    if (!home_->isValid()) {
        *error = "no private home";
        return false;
    }
    started_ = true;
    if (!Testbed::Kamailio::load(&kamailio_, error) || !xcap_.start(kamailio_.domain, kamailio_.accounts, error))
        return false;
    if (!putBuddyList(users, error) || !putGroupUsage(groups, error))
        return false;
    if (drivers && (!startDriver(bob_, "bob", error) || !startDriver(carol_, "carol", error)))
        return false;
    LocationService::setSourceFactory([](QObject*) { return nullptr; });
    ScreenRegistry::shared().clear();
    registerContactsScreens();
    service_ = PttService::sharedInstance();
    if (!service_ || !service_->core()) {
        *error = "no engine core";
        return false;
    }
    return true;
}

bool ContactsBed::startFocus(std::string* error)
{
    if (focus_.start(3, {"--sip-port", std::to_string(kamailio_.focusPort)}))
        return true;
    *error = "the PoC test server did not start";
    return false;
}

bool ContactsBed::putDocument(const std::string& auid, const std::string& body, std::string* error)
{
    const std::string target = "/_control/doc?auid=" + auid + "&tree=sip%3Aalice%40" + kamailio_.domain + "&doc=index";
    const int status = httpRequest(portOf(xcap_.root()), "PUT", target, body);
    if (status / 100 == 2)
        return true;
    *error = "the XCAP test server answered " + std::to_string(status) + " for " + auid;
    return false;
}

bool ContactsBed::putBuddyList(const std::vector<DirectoryEntry>& users, std::string* error)
{
    return putDocument("resource-lists", buddyList(users), error);
}

bool ContactsBed::putGroupUsage(const std::vector<DirectoryEntry>& groups, std::string* error)
{
    return putDocument("org.openmobilealliance.group-usage-list", groupUsage(groups), error);
}

bool ContactsBed::startDriver(Testbed::DriverProcess& driver, const std::string& user, std::string* error)
{
    bool started = false;
    const bool registered = ShellTest::startRegisteredDriver(driver, VELK_DRIVER_PATH, home_->path().toStdString() + "/" + user,
                                                             kamailio_, user, &started, error);
    if (started)
        drivers_.push_back(&driver);
    return registered;
}

bool ContactsBed::logInAlice(std::string* error)
{
    manager_.reset(new AppManager);
    return ShellTest::logInAliceThroughWindow(service_, manager_.get(), kamailio_, xcap_.root(), error);
}

ContactsViewController* ContactsBed::screen() const
{
    return manager_ ? qobject_cast<ContactsViewController*>(manager_->contactsViewController()) : nullptr;
}

ContactsViewModel* ContactsBed::model() const
{
    ContactsViewController* contacts = screen();
    return contacts ? qobject_cast<ContactsViewModel*>(contacts->viewModel()) : nullptr;
}

bool ContactsBed::showContactsTab(int users, int groups, std::string* error)
{
    QTabBar* tabs = manager_->tabBarController()->tabBar();
    QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(AppManager::ContactsTab).center());
    if (!waitUntil([&] { return manager_->tabBarController()->selectedIndex() == AppManager::ContactsTab; })) {
        *error = "the contacts tab was not selected";
        return false;
    }
    if (!screen()) {
        *error = "the contacts tab shows no contacts screen";
        return false;
    }
    // The directory is fetched after the login; the screen fetches again on its status.
    if (!waitUntil([&] { return model() && model()->countUsers() == users && model()->countGroups() == groups; })) {
        *error = "the contacts screen lists " + std::to_string(model() ? model()->countUsers() : -1) + " users and " +
            std::to_string(model() ? model()->countGroups() : -1) + " groups";
        return false;
    }
    return true;
}

void ContactsBed::stop()
{
    if (!started_)
        return;
    started_ = false;
    for (Testbed::DriverProcess* driver : drivers_) {
        driver->command("disconnect");
        (void)driver->quit();
    }
    drivers_.clear();
    LocationService::disposeSharedInstance();
    PttService::disposeSharedInstance();
    service_ = nullptr;
    manager_.reset();
    setAppShell(nullptr);
    ScreenRegistry::shared().clear();
    ServicesTest::drainMainQueue();
}

} // namespace ContactsTest
