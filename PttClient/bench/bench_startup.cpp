// Start-up, login and idle memory of the program, beside the engine driver alone, in one run
// against a local test bed of the bench's own (scripts/testbed-up):
//   start:  from starting ptt_client to its login window shown;
//   login:  from its login (auto-connect) to registered shown in the window, and the same step
//           by velk_driver (connect to PoC connected: registered, directory synchronised);
//   memory: VmRSS of the logged-in idle program and of the idle driver;
//   wake-ups: how often the logged-in idle program is woken, without a sound server and once
//           one has come, beside the idle driver.
// The program runs offscreen; the moments are the arrivals of its log lines on standard error.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "timed_process.h"

namespace {

using Clock = TimedProcess::Clock;

constexpr int kStepTimeoutMs = 30000;
// Lines of the program that mark the moments measured: the login screen's model is made when
// the screen loads, as the window's first root, just before the window is shown; the event
// bridge logs PoC connected just before it shows the main screens.
const char kLoginWindowShown[] = "[StartupModelView] Set Idle";
const char kLoginStarted[] = "[Startup] Login action invoked";
const char kRegisteredShown[] = "[PttServiceEvents] Connected from POC Service";
// Lines of the driver.
const char kDriverRegistered[] = "event SipRegistered";
const char kDriverConnected[] = "event PocConnected";
// The memory of a process that has just logged in still moves; it is read after this long.
constexpr auto kIdleSettle = std::chrono::seconds(2);

double millisecondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

int run(const std::string& command)
{
    return system(command.c_str());
}

std::string quoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

/* The local test bed in a folder of the bench's own, with the private home of both clients. */
class Bed {
public:
    ~Bed()
    {
        if (up_)
            run(script("testbed-down") + " " + quoted(dir_ + "/testbed") + " >/dev/null");
    }

    bool start(std::string* error)
    {
        dir_ = PTT_BENCH_SCRATCH;
        if (run("rm -rf " + quoted(dir_) + " && mkdir -p " + quoted(dir_) + " && mkdir -m 700 " + quoted(dir_ + "/runtime"))
            != 0) {
            *error = "cannot make " + dir_;
            return false;
        }
        // Both clients find their key file here and no session bus: the settings script seals
        // the passwords under that key file.
        setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (dir_ + "/cache").c_str(), 1);
        // Nor the desktop's sound server.
        setenv("XDG_RUNTIME_DIR", (dir_ + "/runtime").c_str(), 1);
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        unsetenv("VELK_SECRET_KEY_FILE");
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        up_ = true;
        if (run(script("testbed-up") + " " + quoted(dir_ + "/testbed") + " >/dev/null") != 0) {
            *error = "the test bed did not start";
            return false;
        }
        return writeSettings("alice", dir_ + "/data/" PTT_APP_FOLDER "/ptt_settings.ini", "on", error)
            && writeSettings("bob", driverSettings(), "off", error);
    }

    std::string driverSettings() const { return dir_ + "/bob/bob.ini"; }

private:
    static std::string script(const char* name) { return quoted(std::string(PTT_SOURCE_DIR "/scripts/") + name); }

    bool writeSettings(const std::string& user, const std::string& file, const char* autoconnect, std::string* error)
    {
        const std::string command = script("testbed-settings") + " " + quoted(VELK_DRIVER_PATH) + " "
            + quoted(dir_ + "/testbed") + " " + user + " " + quoted(file) + " " + autoconnect;
        if (run(command) == 0)
            return true;
        *error = "the settings of " + user + " were not written";
        return false;
    }

    std::string dir_;
    bool up_ = false;
};

struct Measured {
    double startMs = 0;
    double loginMs = 0;
    long residentKb = 0;
};

/* Waits for a line and gives its number; with the process's last lines in `error` when none came. */
int await(TimedProcess& process, const char* text, size_t from, const char* who, std::string* error)
{
    const int line = process.waitFor(text, kStepTimeoutMs, from);
    if (line < 0)
        *error = std::string(who) + " printed no \"" + text + "\"; its last lines:\n" + process.tail(30);
    return line;
}

bool measureProgram(TimedProcess& program, Measured* measured, std::string* error)
{
    if (!program.start({PTT_CLIENT_PATH}, error))
        return false;
    const int shown = await(program, kLoginWindowShown, 0, "the program", error);
    if (shown < 0)
        return false;
    const int login = await(program, kLoginStarted, 0, "the program", error);
    const int registered = login < 0 ? -1 : await(program, kRegisteredShown, login, "the program", error);
    if (registered < 0)
        return false;
    measured->startMs = millisecondsBetween(program.started(), program.arrival(shown));
    measured->loginMs = millisecondsBetween(program.arrival(login), program.arrival(registered));
    return true;
}

bool measureDriver(TimedProcess& driver, const std::string& settings, Measured* measured, std::string* error)
{
    if (!driver.start({VELK_DRIVER_PATH, settings}, error))
        return false;
    driver.send("state");
    if (await(driver, "state ", 0, "the driver", error) < 0)
        return false;
    const size_t from = driver.lineCount();
    const Clock::time_point asked = Clock::now();
    driver.send("connect");
    // As the program's event bridge does once registered.
    const int registered = await(driver, kDriverRegistered, from, "the driver", error);
    if (registered < 0)
        return false;
    driver.send("xdm-sync");
    const int connected = await(driver, kDriverConnected, static_cast<size_t>(registered), "the driver", error);
    if (connected < 0)
        return false;
    measured->loginMs = millisecondsBetween(asked, driver.arrival(connected));
    return true;
}

void BM_StartupLoginAndIdleMemory(benchmark::State& state)
{
    for (auto _ : state) {
        Bed bed;
        std::string error;
        TimedProcess program, driver;
        Measured ours, alone;
        if (!bed.start(&error) || !measureProgram(program, &ours, &error)
            || !measureDriver(driver, bed.driverSettings(), &alone, &error)) {
            fprintf(stderr, "%s\n", error.c_str());
            state.SkipWithError(error.c_str());
            return;
        }
        std::this_thread::sleep_for(kIdleSettle);
        ours.residentKb = residentKilobytes(program.pid());
        alone.residentKb = residentKilobytes(driver.pid());
        driver.send("disconnect");
        driver.waitFor("event SipUnregistered", 5000);
        driver.send("quit");
        const bool driverEnded = driver.stop(0, 10000); // no signal: it ends by itself
        // As a user's logout: the program un-registers and ends.
        const bool programEnded = program.stop(SIGTERM, 10000);

        state.counters["start_ms"] = ours.startMs;
        state.counters["login_ms"] = ours.loginMs;
        state.counters["driver_login_ms"] = alone.loginMs;
        state.counters["login_ratio"] = alone.loginMs > 0 ? ours.loginMs / alone.loginMs : 0;
        state.counters["rss_mb"] = ours.residentKb / 1024.0;
        state.counters["driver_rss_mb"] = alone.residentKb / 1024.0;
        printf("\nptt_client against velk_driver, one run on a local test bed:\n");
        printf("  start to login window shown:        %8.1f ms\n", ours.startMs);
        printf("  login to registered shown:          %8.1f ms   driver alone: %8.1f ms   ratio %.2f\n",
               ours.loginMs, alone.loginMs, alone.loginMs > 0 ? ours.loginMs / alone.loginMs : 0.0);
        printf("  resident memory, logged in, idle:   %8.1f MB   driver alone: %8.1f MB   ratio %.2f\n",
               ours.residentKb / 1024.0, alone.residentKb / 1024.0,
               alone.residentKb > 0 ? double(ours.residentKb) / alone.residentKb : 0.0);
        if (!driverEnded || !programEnded)
            state.SkipWithError(!programEnded ? "the program did not end cleanly on SIGTERM"
                                              : "the driver did not end cleanly");
    }
}

} // namespace

/* ---- idle wake-ups: the context switches of all the threads of a process over a quiet
 * spell; the program's sound server appears in the runtime folder, where a desktop's would. */
namespace {

constexpr double kWakeUpTarget = 1.5; // per second, with a sound server or without
// After the login, the notice that there is no sound slides in and out (three seconds).
constexpr auto kWakeUpSettle = std::chrono::seconds(5);
constexpr auto kSoundServerSettle = std::chrono::seconds(2);

int quietSeconds()
{
    const char* seconds = getenv("PTT_IDLE_SECONDS");
    return seconds && atoi(seconds) > 0 ? atoi(seconds) : 20;
}

long contextSwitches(pid_t pid)
{
    long total = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(tasks.c_str()), closedir);
    if (!dir)
        return 0;
    while (const dirent* entry = readdir(dir.get())) {
        if (entry->d_name[0] == '.')
            continue;
        FILE* status = fopen((tasks + "/" + entry->d_name + "/status").c_str(), "r");
        if (!status)
            continue;
        char line[256];
        long count = 0;
        while (fgets(line, sizeof line, status))
            if (sscanf(line, "voluntary_ctxt_switches: %ld", &count) == 1 ||
                sscanf(line, "nonvoluntary_ctxt_switches: %ld", &count) == 1)
                total += count;
        fclose(status);
    }
    return total;
}

/* Wake-ups per second of each process over the same quiet spell. */
std::vector<double> wakeUpsPerSecond(const std::vector<pid_t>& pids, int seconds)
{
    std::vector<long> before;
    for (pid_t pid : pids)
        before.push_back(contextSwitches(pid));
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    std::vector<double> rates;
    for (size_t i = 0; i < pids.size(); ++i)
        rates.push_back(double(contextSwitches(pids[i]) - before[i]) / seconds);
    return rates;
}

bool startSoundServer(TimedProcess& server, std::string* error)
{
    // In $XDG_RUNTIME_DIR/pulse/native, as the bed set it up for both clients.
    return server.start({"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                         "--disable-shm=yes", "--log-target=stderr", "-L", "module-native-protocol-unix auth-anonymous=1",
                         "-L", "module-null-sink sink_name=speaker"},
                        error);
}

void printWakeUps(const char* what, double ours, double alone)
{
    printf("  %-24s %6.2f /s   driver alone: %6.2f /s   ratio %.2f   target <= %.1f /s: %s\n", what, ours, alone,
           alone > 0 ? ours / alone : 0.0, kWakeUpTarget, ours <= kWakeUpTarget ? "met" : "missed");
}

void BM_IdleWakeUps(benchmark::State& state)
{
    for (auto _ : state) {
        Bed bed;
        std::string error;
        TimedProcess program, driver, sound;
        Measured ours, alone;
        if (!bed.start(&error) || !measureProgram(program, &ours, &error)
            || !measureDriver(driver, bed.driverSettings(), &alone, &error)) {
            fprintf(stderr, "%s\n", error.c_str());
            state.SkipWithError(error.c_str());
            return;
        }
        const int seconds = quietSeconds();
        std::this_thread::sleep_for(kWakeUpSettle);
        const std::vector<double> without = wakeUpsPerSecond({program.pid(), driver.pid()}, seconds);
        const size_t from = program.lineCount();
        if (!startSoundServer(sound, &error)
            || await(program, "[audio] Connected to the sound server", from, "the program", &error) < 0) {
            fprintf(stderr, "%s\nthe sound server's last lines:\n%s\n", error.c_str(), sound.tail(20).c_str());
            state.SkipWithError(error.c_str());
            return;
        }
        std::this_thread::sleep_for(kSoundServerSettle);
        const std::vector<double> with = wakeUpsPerSecond({program.pid(), driver.pid()}, seconds);
        driver.send("disconnect");
        driver.waitFor("event SipUnregistered", 5000);
        driver.send("quit");
        driver.stop(0, 10000);
        program.stop(SIGTERM, 10000);
        sound.stop(SIGTERM, 5000);

        state.counters["wakeups_no_sound_server"] = without[0];
        state.counters["wakeups_sound_server"] = with[0];
        state.counters["driver_wakeups"] = with[1];
        printf("\nptt_client against velk_driver, logged in and idle, wake-ups over %d s:\n", seconds);
        printWakeUps("without a sound server:", without[0], without[1]);
        printWakeUps("with a sound server:", with[0], with[1]);
    }
}

} // namespace

BENCHMARK(BM_StartupLoginAndIdleMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IdleWakeUps)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
