#include "incoming_e2e_support.h"

#include <chrono>
#include <thread>

#include <QJsonArray>
#include <QJsonObject>

#include "velk.h"

namespace IncomingTest {

bool startDriverUser(Testbed::DriverProcess& driver, const Testbed::Kamailio& kamailio, const std::string& user,
                     const std::string& nickname, const std::string& scratch, std::string* error)
{
    const Testbed::Account* account = kamailio.account(user);
    if (!account) {
        *error = "the test bed has no account " + user;
        return false;
    }
    const std::string base = scratch + "/" + user;
    if (!driver.start(VELK_DRIVER_PATH, base + ".ini", base + ".log", error))
        return false;
    const int media = Testbed::freePort(2);
    if (media == 0) {
        *error = "no free port for " + user + "'s media";
        return false;
    }
    const std::vector<std::pair<int, std::string>> settings = {
        {VELK_SETTINGS_POC_USER, user},
        {VELK_SETTINGS_POC_USER_NICKNAME, nickname},
        {VELK_SETTINGS_POC_DOMAIN, kamailio.domain},
        {VELK_SETTINGS_POC_USER_PASSWORD, account->password},
        {VELK_SETTINGS_SIP_PROXY_ADDRESS, "sip:" + kamailio.sipAddress(true)},
        {VELK_SETTINGS_SIP_TRANSPORT, "2"},
        {VELK_SETTINGS_RTP_PORT_START, std::to_string(media)},
        {VELK_SETTINGS_RTP_PORT_END, std::to_string(media + 1)},
    };
    for (const auto& setting : settings) {
        if (driver.command("set " + std::to_string(setting.first) + " " + setting.second) != "ok") {
            *error = user + " refused setting " + std::to_string(setting.first);
            return false;
        }
    }
    const size_t from = driver.lineCount();
    if (driver.command("connect") != "ok" || driver.waitFor("event SipRegistered", 10000, from) < 0) {
        *error = user + " did not register: " + driver.transcript();
        return false;
    }
    return true;
}

void stopDriverUser(Testbed::DriverProcess& driver)
{
    driver.command("hangup");
    driver.command("disconnect");
    (void)driver.quit();
}

std::vector<Invitation> invitations(SessionTest::PocServer& server)
{
    std::vector<Invitation> list;
    const QJsonArray records = server.command("stats").value("invitations").toArray();
    for (const QJsonValue& value : records) {
        const QJsonObject record = value.toObject();
        Invitation invitation;
        invitation.uri = record.value("uri").toString().toStdString();
        invitation.inviter = record.value("inviter").toString().toStdString();
        invitation.provisional = record.value("provisional").toInt();
        invitation.status = record.value("status").toInt();
        invitation.invitedAt = record.value("invited_at").toDouble();
        invitation.answeredAt = record.value("answered_at").toDouble();
        list.push_back(invitation);
    }
    return list;
}

bool waitAnswered(SessionTest::PocServer& server, size_t count, int ms, std::vector<Invitation>* out)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        *out = invitations(server);
        bool all = out->size() >= count;
        for (const Invitation& invitation : *out)
            all = all && invitation.status != 0;
        if (all)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::vector<int> statuses(const std::vector<Invitation>& list)
{
    std::vector<int> codes;
    for (const Invitation& invitation : list)
        codes.push_back(invitation.status);
    return codes;
}

} // namespace IncomingTest
