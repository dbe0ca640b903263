#ifndef VELK_TEST_BARESIP_H
#define VELK_TEST_BARESIP_H

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testbed.h"

namespace Testbed {

/* baresip 1.0 of the Debian package as an independent SIP peer: a configuration directory of its
 * own, SIP over TCP on a free port of 127.0.0.1, registered at kamailio as one of its accounts.
 * With `control` it also loads its menu and takes menu commands over ctrl_tcp (JSON in
 * netstrings on a free port), whose answers and events the test waits on. The destructor ends it. */
class Baresip {
public:
    struct Options {
        std::string user;                    // an account of the test bed
        std::vector<std::string> modules;    // "module" lines, in order (codecs, audio sources)
        std::vector<std::string> appModules; // "module_app" lines, before the menu and ctrl_tcp
        std::vector<std::string> config;     // further configuration lines
        std::string accountParameters;       // appended to the account line, e.g. ";pubint=600"
        std::vector<std::string> contacts;   // lines of the contacts file
        int rtpPorts = 0;                    // a free range of this many media ports; 0: baresip's own
        bool control = false;
        bool console = false; // its console over TCP, which shows what it tells a user (messages)
    };

    struct Event {
        std::string type;  // "CALL_ESTABLISHED", ...
        std::string param; // the event's "param"
    };

    Baresip() = default;
    ~Baresip();
    Baresip(const Baresip&) = delete;
    Baresip& operator=(const Baresip&) = delete;

    /* Writes the configuration under `dir`, starts baresip with its output in `dir`/baresip.log
     * and waits until the registrar has taken its binding. */
    bool start(const Kamailio& kamailio, const std::string& dir, const Options& options, std::string* error);
    /* SIGINT, on which it un-registers, then waits for its end. */
    void stop();

    /* One menu command ("dial", "hangup", "contacts", ...); true when it was carried out, with the
     * text it answered in `data`. */
    bool command(const std::string& name, const std::string& params = "", std::string* data = nullptr,
                 int ms = 5000);
    /* Waits for an event of `type` after the first `from` events; its number, or -1. */
    int waitForEvent(const std::string& type, int ms, size_t from = 0);
    size_t eventCount() const;
    /* Waits for a line of its output that holds `text`. */
    bool waitForOutput(const std::string& text, int ms) const;
    std::string output() const;
    /* Waits until its console (Options::console) has shown `text`. */
    bool waitForConsole(const std::string& text, int ms);
    std::string console() const;

    pid_t pid() const { return process_.pid(); }
    /* The first port of its media range (Options::rtpPorts), 0 without one. */
    int rtpPortStart() const { return rtpStart_; }
    std::string aor() const { return aor_; }

private:
    static int connectTo(int port);
    bool connectControl(int port, std::string* error);
    void readControl();
    void readConsole();

    Process process_;
    std::string outputPath_;
    std::string aor_;
    int rtpStart_ = 0;
    int control_ = -1;
    int console_ = -1;
    std::thread reader_;
    std::thread consoleReader_;
    std::string consoleText_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> answers_; // token -> ok, data
    int nextToken_ = 0;
    bool closed_ = false;
};

} // namespace Testbed

#endif
