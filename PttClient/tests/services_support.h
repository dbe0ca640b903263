// What the services' tests share: a private home per test, the application log as lines,
// a shell and start-up delegate that record what they were told, and waiting for a condition.
#ifndef PTT_TEST_SERVICES_SUPPORT_H
#define PTT_TEST_SERVICES_SUPPORT_H

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "app_shell.h"
#include "testbed.h"
#include "xcap_server.h"

namespace ServicesTest {

/* Runs the main thread's queued work until `condition` holds or `ms` ran out. */
bool waitUntil(const std::function<bool()>& condition, int ms = 30000);
/* Serves the main thread's queue for that long: only to see that something does not happen,
 * never to wait for something that should. */
void serveMainQueueFor(int ms);
/* Runs the main thread's queued work for a moment (work already queued gets done). */
void drainMainQueue();

/* XDG_DATA_HOME and XDG_CONFIG_HOME in a folder of this test's own under the build tree,
 * removed at the end. */
class PrivateHome {
public:
    PrivateHome();
    bool isValid() const { return dir_.isValid(); }
    QString path() const { return dir_.path(); }
    QString dataHome() const { return dir_.path() + "/data"; }
    QString configHome() const { return dir_.path() + "/config"; }

private:
    QTemporaryDir dir_;
};

/* The test bed's XCAP server (it serves the PoC documents that kamailio does not), on a port
 * of its own, for the accounts given as (user, password) of the domain; the main queue is
 * served while it starts. */
class XcapServer {
public:
    bool start(const std::string& domain, const std::vector<Testbed::Account>& accounts, std::string* error);
    std::string root() const;

private:
    Testbed::XcapServer server_;
};

/* The application log's lines while it lives. */
class LogLines {
public:
    LogLines();
    ~LogLines();
    QStringList lines() const;
    bool contains(const QString& text) const;
    int count(const QString& text) const;
    bool waitFor(const QString& text, int ms = 30000) const;
    /* When the first line holding `text` was logged; false when none has been. */
    bool timeOf(const QString& text, std::chrono::system_clock::time_point* at) const;

    struct Sink;

private:
    std::shared_ptr<Sink> sink_;
};

/* The shell and the start-up delegate, as one object that writes down each call. */
class RecordingShell : public AppShell, public AppStartupDelegate {
public:
    struct Entry {
        std::string what; // the operation's name
        int value = 0;    // the failure code or the seconds left, where there is one
    };

    void displayStartupView() override { record("displayStartupView"); }
    void displayAppView() override { record("displayAppView"); }
    void showHUD(const QString&) override { record("showHUD"); }
    void hideHUD() override { record("hideHUD"); }
    void showInAppNotification(const QString& text) override;
    void showIncomingCallView(const VelkCall& call) override;
    void updateMessageTabBadge() override { record("updateMessageTabBadge"); }
    void showCallsTab() override { record("showCallsTab"); }
    void showAddNewUser(const VelkUser&) override { record("showAddNewUser"); }
    void showAddNewGroup(const VelkGroup&) override { record("showAddNewGroup"); }

    void resetStartup() override { record("resetStartup"); }
    void handleRegistrationFailure(const VelkSipRegistrationFailedEvent& event) override;
    void handleTimerTick(const VelkReconnectTimerTickEvent& event) override;
    void handleReconnectTimerDone(const VelkReconnectTimerDoneEvent&) override { record("handleReconnectTimerDone"); }

    std::vector<Entry> entries() const;
    int count(const std::string& what) const;
    /* The value of the last entry of that name; -1 when there is none. */
    int lastValue(const std::string& what) const;
    std::vector<VelkCall> incomingCalls() const;
    QStringList notices() const;
    void clear();

private:
    void record(const std::string& what, int value = 0);

    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    std::vector<VelkCall> incomingCalls_;
    QStringList notices_;
};

} // namespace ServicesTest

#endif
