// Start-up, login and idle memory of the program, beside the engine driver alone and a
// minimal Qt Widgets window, in one run against a local test bed of the bench's own
// (scripts/testbed-up):
//   start:  from starting ptt_client to its login window shown, and the minimal window's start
//           to shown;
//   login:  from its login (auto-connect) to registered shown in the window, and the same step
//           by velk_driver (connect to PoC connected: registered, directory synchronised);
//   memory: the anonymous memory (smaps_rollup) of the logged-in idle program, of the logged-in
//           idle driver and of the minimal window: what each wrote of its own, without the
//           library pages every process shares;
//   session: the program as `make run` runs it (scripts/run-client: the test bed, bob in the
//           group), on an X server and a sound server of the bench's own, joined to the group
//           call with its audio streams: its anonymous memory, beside bob's (the driver in the
//           same call) and the minimal window's on that display;
//   wake-ups: how often the logged-in idle program is woken, without a sound server and once
//           one has come, beside the idle driver.
// The program runs offscreen but for the session; the moments are the arrivals of log lines.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "desktop_session.h"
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
// The minimal window's line once it has shown its window.
const char kMinimalWindowShown[] = "window shown";
// The program's lines in make run's session: its process, and the group call joined.
const char kProgramPid[] = "[AppDelegate] PID: ";
const char kGroupCallEstablished[] = "[PttServiceEvents] Received Call Established event for: sip:team@poc.test";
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

std::string shellQuoted(const std::string& text)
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
            run(script("testbed-down") + " " + shellQuoted(dir_ + "/testbed") + " >/dev/null");
    }

    bool start(std::string* error)
    {
        dir_ = PTT_BENCH_SCRATCH;
        if (run("rm -rf " + shellQuoted(dir_) + " && mkdir -p " + shellQuoted(dir_) + " && mkdir -m 700 " + shellQuoted(dir_ + "/runtime"))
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
        if (run(script("testbed-up") + " " + shellQuoted(dir_ + "/testbed") + " >/dev/null") != 0) {
            *error = "the test bed did not start";
            return false;
        }
        return writeSettings("alice", dir_ + "/data/" PTT_APP_FOLDER "/ptt_settings.ini", "on", error)
            && writeSettings("bob", driverSettings(), "off", error);
    }

    std::string driverSettings() const { return dir_ + "/bob/bob.ini"; }

private:
    static std::string script(const char* name) { return shellQuoted(std::string(PTT_SOURCE_DIR "/scripts/") + name); }

    bool writeSettings(const std::string& user, const std::string& file, const char* autoconnect, std::string* error)
    {
        const std::string command = script("testbed-settings") + " " + shellQuoted(VELK_DRIVER_PATH) + " "
            + shellQuoted(dir_ + "/testbed") + " " + user + " " + shellQuoted(file) + " " + autoconnect;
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
    long anonymousKb = 0;
};

double megabytes(long kilobytes)
{
    return kilobytes / 1024.0;
}

// The anonymous memory the program may hold, idle with no call, and in make run's session
// (in the group call), until the map is first opened.
constexpr double kIdleTargetMb = 6.0;
constexpr double kSessionTargetMb = 15.0;

const char* verdict(long kilobytes, double targetMb)
{
    return megabytes(kilobytes) <= targetMb ? "met" : "not met";
}

double ratio(double value, double base)
{
    return base > 0 ? value / base : 0.0;
}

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

/* The minimal window, started and shown; its start to shown in `measured`. */
bool measureMinimalWindow(TimedProcess& window, Measured* measured, std::string* error)
{
    if (!window.start({PTT_MINIMAL_WINDOW_PATH}, error))
        return false;
    const int shown = await(window, kMinimalWindowShown, 0, "the minimal window", error);
    if (shown < 0)
        return false;
    measured->startMs = millisecondsBetween(window.started(), window.arrival(shown));
    return true;
}

void BM_StartupLoginAndIdleMemory(benchmark::State& state)
{
    for (auto _ : state) {
        Bed bed;
        std::string error;
        TimedProcess program, driver, window;
        Measured ours, alone, minimal;
        if (!bed.start(&error) || !measureProgram(program, &ours, &error)
            || !measureDriver(driver, bed.driverSettings(), &alone, &error)
            || !measureMinimalWindow(window, &minimal, &error)) {
            fprintf(stderr, "%s\n", error.c_str());
            state.SkipWithError(error.c_str());
            return;
        }
        std::this_thread::sleep_for(kIdleSettle);
        ours.anonymousKb = anonymousKilobytes(program.pid());
        alone.anonymousKb = anonymousKilobytes(driver.pid());
        minimal.anonymousKb = anonymousKilobytes(window.pid());
        window.stop(SIGTERM, 5000);
        driver.send("disconnect");
        driver.waitFor("event SipUnregistered", 5000);
        driver.send("quit");
        const bool driverEnded = driver.stop(0, 10000); // no signal: it ends by itself
        // As a user's logout: the program un-registers and ends.
        const bool programEnded = program.stop(SIGTERM, 10000);

        state.counters["start_ms"] = ours.startMs;
        state.counters["window_start_ms"] = minimal.startMs;
        state.counters["start_ratio"] = ratio(ours.startMs, minimal.startMs);
        state.counters["login_ms"] = ours.loginMs;
        state.counters["driver_login_ms"] = alone.loginMs;
        state.counters["login_ratio"] = ratio(ours.loginMs, alone.loginMs);
        state.counters["anon_mb"] = megabytes(ours.anonymousKb);
        state.counters["driver_anon_mb"] = megabytes(alone.anonymousKb);
        state.counters["window_anon_mb"] = megabytes(minimal.anonymousKb);
        printf("\nptt_client against velk_driver and a minimal Qt Widgets window, one run on a local test bed:\n");
        printf("  start to login window shown:        %8.1f ms   minimal window: %8.1f ms   ratio %.2f\n",
               ours.startMs, minimal.startMs, ratio(ours.startMs, minimal.startMs));
        printf("  login to registered shown:          %8.1f ms   driver alone:   %8.1f ms   ratio %.2f\n",
               ours.loginMs, alone.loginMs, ratio(ours.loginMs, alone.loginMs));
        printf("  anonymous memory, logged in, idle:  %8.1f MB   driver alone:   %8.1f MB   minimal window: %.1f MB"
               "   ratio to both %.2f   target: <= %.0f MB (no call): %s\n",
               megabytes(ours.anonymousKb), megabytes(alone.anonymousKb), megabytes(minimal.anonymousKb),
               ratio(ours.anonymousKb, alone.anonymousKb + minimal.anonymousKb), kIdleTargetMb,
               verdict(ours.anonymousKb, kIdleTargetMb));
        if (!driverEnded || !programEnded)
            state.SkipWithError(!programEnded ? "the program did not end cleanly on SIGTERM"
                                              : "the driver did not end cleanly");
    }
}

/* A sound server of the bench's own, as a desktop's serves the program's streams: PulseAudio
 * on a private socket with one null sink, shared memory on; PULSE_SERVER names it. */
class SoundServer {
public:
    bool start(const std::string& dir, std::string* error)
    {
        const std::string socket = dir + "/pulse-native";
        if (!server_.start({"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                            "--log-target=stderr", "-L", "module-native-protocol-unix socket=" + socket + " auth-anonymous=1",
                            "-L", "module-null-sink sink_name=speaker"},
                           error))
            return false;
        setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
        // It serves once its socket is there.
        const auto deadline = TimedProcess::Clock::now() + std::chrono::milliseconds(kStepTimeoutMs);
        while (!std::filesystem::exists(socket)) {
            if (TimedProcess::Clock::now() > deadline) {
                *error = "the sound server did not start; its last lines:\n" + server_.tail(20);
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    ~SoundServer() { server_.stop(SIGTERM, 5000); }

private:
    TimedProcess server_;
};

/* The pid of the engine driver that runs on `settings` (bob of run-client); -1 when none. */
pid_t driverOn(const std::string& settings)
{
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream cmdline(entry.path() / "cmdline");
        const std::string all((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        if (all.find("velk_driver") != std::string::npos && all.find(settings) != std::string::npos)
            return static_cast<pid_t>(std::stol(name));
    }
    return -1;
}

/* run-client as `make run` starts it, with the program in its place turned to auto-connect
 * (the script writes alice's settings with it off, for a user to press connect). */
std::vector<std::string> makeRunCommand(const std::string& home)
{
    const std::string autoconnect = "printf 'set 31 true\\nsync\\nquit\\n' | env -u DBUS_SESSION_BUS_ADDRESS "
        + shellQuoted(VELK_DRIVER_PATH) + " \"$XDG_DATA_HOME/" PTT_APP_FOLDER "/ptt_settings.ini\" >/dev/null && exec "
        + shellQuoted(PTT_CLIENT_PATH);
    return {"/bin/bash", PTT_SOURCE_DIR "/scripts/run-client", PTT_BUILD_DIR, home, "/bin/bash", "-c", autoconnect};
}

struct SessionMeasured {
    long programKb = 0, bobKb = 0, windowKb = 0;
};

bool measureMakeRunSession(const std::string& dir, SessionMeasured* measured, std::string* error)
{
    SoundServer sound;
    TimedProcess session, window;
    if (!sound.start(dir, error) || !session.start(makeRunCommand(dir + "/home"), error))
        return false;
    const int pidLine = await(session, kProgramPid, 0, "make run's session", error);
    const int joined = pidLine < 0 ? -1 : await(session, kGroupCallEstablished, static_cast<size_t>(pidLine),
                                                "make run's session", error);
    if (joined < 0)
        return false;
    const std::string lines = session.tail(session.lineCount() - static_cast<size_t>(pidLine));
    const size_t at = lines.find(kProgramPid);
    const pid_t program = at == std::string::npos ? -1 : static_cast<pid_t>(std::atol(lines.c_str() + at + sizeof kProgramPid - 1));
    if (program <= 0) {
        *error = "the program's pid is not in its banner";
        return false;
    }
    const pid_t bob = driverOn(dir + "/home/bob/bob.ini");
    Measured minimal;
    if (!measureMinimalWindow(window, &minimal, error))
        return false;
    std::this_thread::sleep_for(kIdleSettle);
    measured->programKb = anonymousKilobytes(program);
    measured->bobKb = bob > 0 ? anonymousKilobytes(bob) : 0;
    measured->windowKb = anonymousKilobytes(window.pid());
    window.stop(SIGTERM, 5000);
    // The program un-registers and ends; the script then stops bob and the test bed.
    ::kill(program, SIGTERM);
    const bool ended = session.stop(0, 30000);
    run(shellQuoted(PTT_SOURCE_DIR "/scripts/testbed-down") + " " + shellQuoted(dir + "/home/testbed") + " >/dev/null 2>&1");
    if (!ended)
        *error = "make run's session did not end cleanly";
    return ended;
}

void BM_MakeRunSessionMemory(benchmark::State& state)
{
    for (auto _ : state) {
        const std::string dir = PTT_BENCH_SCRATCH "/session";
        std::string error;
        if (run("rm -rf " + shellQuoted(dir) + " && mkdir -p " + shellQuoted(dir + "/user-data") + " && mkdir -m 700 "
                + shellQuoted(dir + "/runtime")) != 0) {
            state.SkipWithError("cannot make the session's folder");
            return;
        }
        // A user with no server of their own, on a display and a sound server of the bench's.
        setenv("XDG_DATA_HOME", (dir + "/user-data").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (dir + "/runtime").c_str(), 1);
        unsetenv("VELK_SECRET_KEY_FILE");
        DesktopSession desktop;
        DesktopSession::Options options;
        options.notificationServer = false;
        SessionMeasured measured;
        const bool ok = desktop.start(options, &error) && (setenv("QT_QPA_PLATFORM", "xcb", 1), true)
            && measureMakeRunSession(dir, &measured, &error);
        desktop.stop();
        if (!ok) {
            fprintf(stderr, "%s\n", error.c_str());
            state.SkipWithError(error.c_str());
            return;
        }
        state.counters["session_anon_mb"] = megabytes(measured.programKb);
        state.counters["session_bob_anon_mb"] = megabytes(measured.bobKb);
        state.counters["session_window_anon_mb"] = megabytes(measured.windowKb);
        printf("\nptt_client in make run's session (X server, sound server), in the group call with bob:\n");
        printf("  anonymous memory, in the call:      %8.1f MB   bob (driver):   %8.1f MB   minimal window: %.1f MB"
               "   ratio to both %.2f   target: <= %.0f MB: %s\n",
               megabytes(measured.programKb), megabytes(measured.bobKb), megabytes(measured.windowKb),
               ratio(measured.programKb, measured.bobKb + measured.windowKb), kSessionTargetMb,
               verdict(measured.programKb, kSessionTargetMb));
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
BENCHMARK(BM_MakeRunSessionMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
