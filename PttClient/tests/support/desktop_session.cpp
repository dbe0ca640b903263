#include "desktop_session.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool writeAll(const std::string& path, const std::string& text, mode_t mode = 0644)
{
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out)
            return false;
    }
    return chmod(path.c_str(), mode) == 0;
}

// Polls `ready` until it holds or `ms` have passed.
template <typename Ready>
bool waitUntil(Ready ready, int ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A session bus that starts nobody on demand: the host's service files would bring up a
// notification server of their own on the bus that must have none.
const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Notices stay until closed, so a slow machine can't lose one before the test looks; markup
// on, so that the server advertises body-markup.
const char* kDunstConfig = R"([global]
    monitor = 0
    follow = none
    markup = full
    show_indicators = no
    dmenu = @MENU@
    browser = /bin/true
[urgency_low]
    timeout = 0
[urgency_normal]
    timeout = 0
[urgency_critical]
    timeout = 0
)";

// dunst's menu program: the actions arrive one a line ("#Accept (summary) [7,IncomingCallAccept]");
// the answer is the line holding the text the test wrote into the answer file.
const char* kMenuScript = R"sh(#!/bin/sh
input=$(cat)
printf '%s\n' "$input" > "@DIR@/menu.offered"
printf '%s\n' "$input" | grep -F -- "$(cat "@DIR@/menu.answer")" | head -n 1
)sh";

// The session's servers end with the test program, even one that a sanitizer or a crash ends
// without its destructors: setpriv asks the kernel to signal them when their parent dies.
std::vector<std::string> withParent(std::vector<std::string> argv)
{
    argv.insert(argv.begin(), {"setpriv", "--pdeathsig", "TERM", "--"});
    return argv;
}

std::string replaced(std::string text, const std::string& key, const std::string& value)
{
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
    return text;
}

} // namespace

DesktopSession& DesktopSession::shared()
{
    static DesktopSession session;
    return session;
}

DesktopSession::~DesktopSession()
{
    stop();
}

bool DesktopSession::start(const Options& options, std::string* error)
{
    std::string base = Testbed::dir().empty() ? "/tmp" : Testbed::dir();
    mkdir(base.c_str(), 0755);
    std::string pattern = base + "/desktop-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) {
        *error = "can't make a folder under " + base;
        return false;
    }
    dir_ = buffer.data();
    if (!startX(error) || !startBus("bus", &bus_, &busAddress_, error))
        return false;
    setenv("DISPLAY", display_.c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", busAddress_.c_str(), 1);
    return !options.notificationServer || startDunst(error);
}

bool DesktopSession::startX(std::string* error)
{
    // -displayfd: Xvfb takes a free display and writes its number once it accepts clients.
    const std::string log = dir_ + "/xvfb.log";
    if (!x_.start(withParent({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}),
                  log, error))
        return false;
    std::string number;
    bool ready = waitUntil(
        [&] {
            std::istringstream lines(readAll(log));
            for (std::string line; std::getline(lines, line);) {
                if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
                    number = line;
                    return true;
                }
            }
            return !x_.running();
        },
        30000);
    if (!ready || number.empty()) {
        *error = "Xvfb did not start: " + readAll(log);
        return false;
    }
    display_ = ":" + number;
    return true;
}

bool DesktopSession::startBus(const std::string& name, Testbed::Process* process,
                              std::string* address, std::string* error)
{
    const std::string socket = dir_ + "/" + name + ".socket";
    const std::string config = dir_ + "/" + name + ".conf";
    if (!writeAll(config, replaced(kBusConfig, "@SOCKET@", socket))) {
        *error = "can't write " + config;
        return false;
    }
    const std::string log = dir_ + "/" + name + ".log";
    if (!process->start(withParent({"dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile"}), log,
                        error))
        return false;
    *address = "unix:path=" + socket;
    const std::string probe = *address;
    bool ready = waitUntil(
        [&] {
            std::string out;
            return run({"dbus-send", "--bus=" + probe, "--print-reply", "--dest=org.freedesktop.DBus",
                        "/org/freedesktop/DBus", "org.freedesktop.DBus.GetId"},
                       &out, 5000) == 0;
        },
        30000);
    if (!ready)
        *error = "the session bus did not start: " + readAll(log);
    return ready;
}

bool DesktopSession::startEmptyBus(std::string* address, std::string* error)
{
    return startBus("empty-bus", &emptyBus_, address, error);
}

bool DesktopSession::startDunst(std::string* error)
{
    const std::string menu = dir_ + "/menu.sh";
    const std::string config = dir_ + "/dunstrc";
    if (!writeAll(menu, replaced(kMenuScript, "@DIR@", dir_), 0755) ||
        !writeAll(config, replaced(kDunstConfig, "@MENU@", menu)) ||
        !writeAll(dir_ + "/menu.answer", "")) {
        *error = "can't write dunst's files in " + dir_;
        return false;
    }
    const std::string log = dir_ + "/dunst.log";
    if (!dunst_.start(withParent({"dunst", "-config", config}), log, error))
        return false;
    bool ready = waitUntil(
        [&] {
            std::string out;
            return run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                        "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                        "string:org.freedesktop.Notifications"},
                       &out, 5000) == 0 &&
                out.find("boolean true") != std::string::npos;
        },
        30000);
    if (!ready)
        *error = "dunst did not take the notification service: " + readAll(log);
    return ready;
}

bool DesktopSession::chooseAction(unsigned serverId, const std::string& actionId, std::string* error)
{
    if (!writeAll(dir_ + "/menu.answer", "[" + std::to_string(serverId) + "," + actionId + "]")) {
        *error = "can't write the menu's answer";
        return false;
    }
    std::string out;
    if (run({"dunstctl", "context"}, &out) != 0) {
        *error = "dunstctl context failed: " + out;
        return false;
    }
    return true;
}

std::string DesktopSession::lastMenu() const
{
    return readAll(dir_ + "/menu.offered");
}

bool DesktopSession::closeAllNotices()
{
    std::string out;
    return run({"dunstctl", "close-all"}, &out) == 0;
}

int DesktopSession::displayedCount()
{
    std::string out;
    if (run({"dunstctl", "count", "displayed"}, &out) != 0)
        return -1;
    try {
        return std::stoi(out);
    } catch (...) {
        return -1;
    }
}

int DesktopSession::run(const std::vector<std::string>& argv, std::string* output, int ms)
{
    const std::string log = dir_ + "/run-" + std::to_string(++runs_) + ".log";
    Testbed::Process process;
    std::string error;
    if (!process.start(argv, log, &error)) {
        *output = error;
        return -1;
    }
    int status = -1;
    if (!process.wait(ms, &status)) {
        process.kill();
        status = -1;
    }
    *output = readAll(log);
    unlink(log.c_str());
    return status;
}

void DesktopSession::terminate(Testbed::Process* process)
{
    if (!process->running())
        return;
    ::kill(process->pid(), SIGTERM);
    int status = 0;
    if (!process->wait(5000, &status))
        process->kill();
}

void DesktopSession::stop()
{
    terminate(&dunst_);
    terminate(&emptyBus_);
    terminate(&bus_);
    terminate(&x_);
}
