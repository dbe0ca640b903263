#include "group_details_bed.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>

#include "app_manager.h"
#include "app_shell.h"
#include "group_details_view_model.h"
#include "location_service.h"
#include "ptt_service.h"
#include "settings_service.h"
#include "string_table.h"

using ServicesTest::drainMainQueue;
using ServicesTest::waitUntil;

namespace GroupsTest {

namespace {

constexpr const char* kGroupsAuid = "org.openmobilealliance.poc-groups";

/* One request to the XCAP test server's control interface; true on a 2xx answer, whose body
 * goes to `answerBody` when given. */
bool xcapControl(const std::string& root, const std::string& method, const std::string& path, const std::string& body,
                 std::string* answerBody = nullptr)
{
    const int port = atoi(root.c_str() + root.rfind(':') + 1);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ok = ok && send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size());
    std::string answer;
    char buffer[512];
    ssize_t n = 0;
    while (ok && (n = read(fd, buffer, sizeof buffer)) > 0)
        answer.append(buffer, size_t(n));
    close(fd);
    const size_t head = answer.find("\r\n\r\n");
    if (answerBody && head != std::string::npos)
        *answerBody = answer.substr(head + 4);
    return answer.compare(0, 10, "HTTP/1.0 2") == 0 || answer.compare(0, 10, "HTTP/1.1 2") == 0;
}

} // namespace

GroupDetailsBed::GroupDetailsBed() = default;

GroupDetailsBed::~GroupDetailsBed()
{
    stop();
}

bool GroupDetailsBed::start(AppShell* shell, std::string* error)
{
    StringTable::main().loadApplicationTexts();
    workFolder_.reset(new ShellTest::WorkFolderReady);
    home_.reset(new ServicesTest::PrivateHome);
    if (!home_->isValid()) {
        *error = "no private home";
        return false;
    }
    started_ = true;
    if (!Testbed::Kamailio::load(&kamailio_, error) || !xcap_.start(kamailio_.domain, kamailio_.accounts, error))
        return false;
    LocationService::setSourceFactory([](QObject*) { return nullptr; });
    shell_ = shell;
    setAppShell(shell);
    return logInAlice(error);
}

void GroupDetailsBed::stop()
{
    if (!started_)
        return;
    started_ = false;
    LocationService::disposeSharedInstance();
    PttService::disposeSharedInstance();
    service_ = nullptr;
    setAppShell(nullptr);
    drainMainQueue();
}

bool GroupDetailsBed::logInAlice(std::string* error)
{
    service_ = PttService::sharedInstance();
    if (!service_ || !service_->core()) {
        *error = "no engine core";
        return false;
    }
    // With the window, as the user does on its login screen; otherwise straight to the service.
    auto* window = dynamic_cast<AppManager*>(shell_);
    if (window && !readerHome_) {
        if (!ShellTest::logInAliceThroughWindow(service_, window, kamailio_, xcap_.root(), error))
            return false;
    } else {
        service_->setStartupDelegate(dynamic_cast<AppStartupDelegate*>(shell_));
        SettingsService* settings = service_->settings();
        settings->setString(VELK_SETTINGS_SIP_PROXY_ADDRESS, QString::fromStdString("sip:" + kamailio_.sipAddress()));
        settings->setString(VELK_SETTINGS_POC_DOMAIN, QString::fromStdString(kamailio_.domain));
        settings->setString(VELK_SETTINGS_XCAP_ROOT_URI, QString::fromStdString(xcap_.root()));
        settings->setBool(VELK_SETTINGS_AUTOCONNECT, false);
        settings->saveLogin("alice", QString::fromStdString(kamailio_.account("alice")->password));
        if (!service_->connect() || !waitUntil([&] { return service_->isConnected(); })) {
            *error = "alice did not log in";
            return false;
        }
    }
    if (!waitUntil([&] { return service_->xdmService()->isSynchronized(); })) {
        *error = "alice's directory did not synchronise";
        return false;
    }
    return true;
}

PttService* GroupDetailsBed::readBack(std::string* error)
{
    LocationService::disposeSharedInstance();
    PttService::disposeSharedInstance();
    drainMainQueue();
    readerHome_.reset(new ServicesTest::PrivateHome);
    return logInAlice(error) ? service_ : nullptr;
}

int GroupDetailsBed::save(GroupDetailsViewModel& model)
{
    int outcome = -1;
    QObject scope;
    QObject::connect(&model, &GroupDetailsViewModel::saveFinished, &scope,
                     [&](bool saved) { outcome = saved ? 1 : 0; });
    model.save();
    if (model.pendingSaves() == 0)
        return -1;
    waitUntil([&] { return outcome >= 0; });
    return outcome;
}

bool GroupDetailsBed::waitForGroup(const std::string& uri, bool present)
{
    return waitUntil([&] { return service_->findGroup(uri.c_str()).isNull() != present; });
}

std::string GroupDetailsBed::createOwnedGroup(const char* name)
{
    GroupDetailsViewModel model{VelkGroup()};
    model.group().setName(name);
    const std::string uri = save(model) == 1 ? std::string(model.storedGroup().uri()) : std::string();
    return !uri.empty() && waitForGroup(uri) ? uri : std::string();
}

bool GroupDetailsBed::addUser(const std::string& user, const char* name)
{
    int outcome = -1;
    const std::string uri = kamailio_.aor(user);
    service_->addUser(VelkUser(uri.c_str(), name), [&] { outcome = 1; }, [&](int) { outcome = 0; });
    return waitUntil([&] { return outcome >= 0; }) && outcome == 1 &&
        waitUntil([&] { return !service_->findUser(uri.c_str()).isNull(); });
}

bool GroupDetailsBed::failNextGroupWrite()
{
    return xcapControl(xcap_.root(), "POST", "/_control/fail",
                       std::string("{\"method\":\"PUT\",\"auid\":\"") + kGroupsAuid + "\",\"status\":500,\"count\":1}");
}

std::vector<std::string> GroupDetailsBed::groupDocumentsReceived()
{
    std::vector<std::string> documents;
    std::string log;
    if (!xcapControl(xcap_.root(), "GET", "/_control/log", "", &log))
        return documents;
    for (const QJsonValue& entry : QJsonDocument::fromJson(QByteArray::fromStdString(log)).array()) {
        const QJsonObject request = entry.toObject();
        if (request.value("method").toString() == "PUT" && request.value("path").toString().contains(kGroupsAuid))
            documents.push_back(request.value("body").toString().toStdString());
    }
    return documents;
}

bool GroupDetailsBed::startDriver(Testbed::DriverProcess& driver, const std::string& user, std::string* error)
{
    bool started = false;
    return ShellTest::startRegisteredDriver(driver, VELK_DRIVER_PATH, home_->path().toStdString() + "/" + user,
                                            kamailio_, user, &started, error);
}

} // namespace GroupsTest
