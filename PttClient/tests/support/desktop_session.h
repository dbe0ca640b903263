#ifndef PTT_TEST_DESKTOP_SESSION_H
#define PTT_TEST_DESKTOP_SESSION_H

#include <memory>
#include <string>
#include <vector>

#include "testbed.h"

/* A desktop of the test program's own: an X server (Xvfb), a private session bus without
 * service activation, and, when asked, the notification server dunst on both. Its menu
 * program is a script that picks, from the actions dunst offers, the line that holds what the
 * test wrote down, so chooseAction() acts like a user picking a button.
 * start() sets DISPLAY and DBUS_SESSION_BUS_ADDRESS for this process and its children; it
 * must run before the QApplication is made. */
class DesktopSession {
public:
    struct Options {
        bool notificationServer = true;
    };

    DesktopSession() = default;
    ~DesktopSession();
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    /* The one session of the test program (its main starts and stops it). */
    static DesktopSession& shared();

    bool start(const Options& options, std::string* error);
    /* Stops dunst, the bus and the X server, in that order, and waits for each. */
    void stop();

    const std::string& display() const { return display_; }
    const std::string& busAddress() const { return busAddress_; }
    const std::string& dir() const { return dir_; }

    /* Ends dunst and starts it again, as a user's session may. */
    void stopNotificationServer() { terminate(&dunst_); }
    bool startNotificationServer(std::string* error) { return startDunst(error); }

    /* A second private bus on which nobody serves notifications. */
    bool startEmptyBus(std::string* address, std::string* error);

    /* Opens dunst's action menu and picks `actionId` of notice `serverId`. */
    bool chooseAction(unsigned serverId, const std::string& actionId, std::string* error);
    /* What dunst's menu offered the last time, one action a line. */
    std::string lastMenu() const;
    /* Closes every notice dunst shows (`dunstctl close-all`). */
    bool closeAllNotices();
    /* `dunstctl count displayed`; -1 when it can't be asked. */
    int displayedCount();

    /* Runs a command in the session, waits up to `ms`, and gives its exit status (-1 when it
     * had to be killed) and its output. */
    int run(const std::vector<std::string>& argv, std::string* output, int ms = 15000);

private:
    bool startX(std::string* error);
    bool startBus(const std::string& name, Testbed::Process* process, std::string* address,
                  std::string* error);
    bool startDunst(std::string* error);
    static void terminate(Testbed::Process* process);

    std::string dir_;
    std::string display_;
    std::string busAddress_;
    Testbed::Process x_;
    Testbed::Process bus_;
    Testbed::Process emptyBus_;
    Testbed::Process dunst_;
    int runs_ = 0;
};

#endif
