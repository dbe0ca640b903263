// Anonymous memory of a registered, idle engine against its floor, with baresip's beside it: the
// engine test driver, a floor program linked to the same libraries that does the same library
// set-up and nothing else, and baresip run as processes of their own, the two clients
// registered at the test bed's kamailio over TCP (the driver from the account its settings file
// holds, as at every start after the first); each one's /proc/PID/smaps says what it holds. Then the driver places group calls at the PoC test server's focus, and what each call
// adds is its memory with many calls against its memory with one.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <QDir>
#include <QString>

#include "baresip.h"
#include "registered_driver.h"
#include "support/proc_memory.h"
#include "test_session_support.h"
#include "testbed.h"
#include "velk_settings_keys.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kDriverUser[] = "alice";
const char kBaresipUser[] = "bob";
// The codecs it shares with the engine and its own basic one; no audio device, UI or video module.
const char kBaresipModules[] = "opus.so g711.so (codecs), account.so (reads the account)";

struct Peer {
    std::string label;
    pid_t pid = -1;
    std::string program; // the executable's file name, as the breakdown names it
    ProcMemory::Totals totals;
    std::vector<ProcMemory::Region> regions;
};
typedef std::vector<const Peer*> Columns;

void stopDriver(Testbed::DriverProcess* driver)
{
    // Un-registering first leaves no binding of the test bed's account behind.
    const size_t from = driver->lineCount();
    if (driver->command("disconnect") == "ok")
        driver->waitFor("event SipUnregistered", 5000, from);
    driver->quit();
}

/* The driver measured is a user's every start after the first: the account (over TCP, as the
 * application forces it) is in its settings file already, the password sealed, so the engine
 * opens it while the core is built. A first run of its own stores it there. */
bool startDriver(const Testbed::Kamailio& kamailio, const std::string& dir, Testbed::DriverProcess* driver,
                 std::string* error)
{
    const std::string base = dir + "/driver";
    {
        Testbed::DriverProcess first;
        bool started = false;
        if (!Testbed::startRegisteredDriver(first, VELK_DRIVER_PATH, base, kamailio, kDriverUser, "", &started,
                                            error))
            return false;
        // Room for a port pair per call of the second half (the account was set up with one pair);
        // a core reads its port range when it is made.
        if (first.command("set " + std::to_string(VELK_SETTINGS_RTP_PORT_START) + " 40000") != "ok"
            || first.command("set " + std::to_string(VELK_SETTINGS_RTP_PORT_END) + " 60000") != "ok") {
            *error = "the driver took no wider RTP port range";
            return false;
        }
        stopDriver(&first);
    }
    if (!driver->start(VELK_DRIVER_PATH, base + ".ini", base + ".log", error))
        return false;
    const size_t from = driver->lineCount();
    if (driver->command("connect") != "ok" || driver->waitFor("event SipRegistered", 10000, from) < 0) {
        *error = std::string(kDriverUser) + " did not register from the stored account: " + driver->transcript();
        return false;
    }
    return true;
}

bool startBaresip(const Testbed::Kamailio& kamailio, const std::string& dir, Testbed::Baresip* baresip,
                  std::string* error)
{
    Testbed::Baresip::Options options;
    options.user = kBaresipUser;
    options.modules = {"opus.so", "g711.so"};
    return baresip->start(kamailio, dir, options, error);
}

struct Sample {
    long ticks = -1;
    ProcMemory::Totals totals;
    bool operator==(const Sample& other) const
    {
        return ticks == other.ticks && totals.rss == other.totals.rss
            && totals.privateTotal() == other.totals.privateTotal() && totals.anonymous == other.totals.anonymous;
    }
};

Sample sample(pid_t pid)
{
    Sample s;
    std::string error;
    s.ticks = ProcMemory::cpuTicks(pid);
    ProcMemory::readTotals(pid, &s.totals, &error);
    return s;
}

/* Idle: for a few readings in a row, neither process has used the processor or changed its
 * memory. False when they were still busy at the deadline. */
bool waitUntilIdle(const std::vector<pid_t>& pids, int ms)
{
    const int quietReadings = 5;
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    std::vector<Sample> last(pids.size());
    int quiet = 0;
    while (Clock::now() < deadline) {
        bool same = true;
        for (size_t i = 0; i < pids.size(); ++i) {
            Sample now = sample(pids[i]);
            same = same && now == last[i];
            last[i] = now;
        }
        quiet = same ? quiet + 1 : 0;
        if (quiet >= quietReadings)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

std::string programName(pid_t pid)
{
    char path[4096];
    const ssize_t length = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), path, sizeof path - 1);
    if (length <= 0)
        return std::string();
    path[length] = '\0';
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

bool measure(Peer* peer, std::string* error)
{
    peer->program = programName(peer->pid);
    return ProcMemory::readTotals(peer->pid, &peer->totals, error)
        && ProcMemory::readRegions(peer->pid, &peer->regions, error);
}

void printHeader(const char* title, const Columns& columns)
{
    printf("\n%-64s", title);
    for (const Peer* peer : columns)
        printf(" %12s", peer->label.c_str());
    printf("\n");
}

void printTotals(const Columns& columns)
{
    printHeader("KiB", columns);
    const struct {
        const char* name;
        long (*value)(const ProcMemory::Totals&);
    } rows[] = {
        {"Rss", [](const ProcMemory::Totals& t) { return t.rss; }},
        {"Pss", [](const ProcMemory::Totals& t) { return t.pss; }},
        {"private (Private_Clean + Private_Dirty)", [](const ProcMemory::Totals& t) { return t.privateTotal(); }},
        {"  anonymous: heap, stacks, pages written in mapped files",
         [](const ProcMemory::Totals& t) { return t.privateAnonymous(); }},
        {"  file pages that no other running process maps",
         [](const ProcMemory::Totals& t) { return t.privateFilePages(); }},
        {"shared (Shared_Clean + Shared_Dirty)", [](const ProcMemory::Totals& t) { return t.sharedTotal(); }},
    };
    for (const auto& row : rows) {
        printf("%-64s", row.name);
        for (const Peer* peer : columns)
            printf(" %12ld", row.value(peer->totals));
        printf("\n");
    }
    printf("(a file page is private only while no other running process maps it, so that part swings with what else "
           "runs on the machine; the anonymous part is each process's own)\n");
}

bool isFile(const ProcMemory::Region& region)
{
    return !region.name.empty() && region.name[0] != '[';
}

/* Private memory by kind, summed over the breakdown's regions. */
void printKinds(const Columns& columns)
{
    enum Kind { PROGRAM_FILE, LIBRARY_WRITTEN, LIBRARY_FILE, HEAP, ARENAS, THREAD_STACKS, MAIN_STACK, OTHER, KINDS };
    const char* names[KINDS] = {
        "the program's own file (code, data)",
        "libraries and plug-ins: pages they wrote (relocations, data)",
        "libraries and plug-ins: code and read-only data",
        "[heap] (the main thread's malloc arena)",
        "[malloc arenas] of other threads",
        "[thread stacks]",
        "[stack] of the main thread",
        "other anonymous and the kernel's mappings",
    };
    auto tally = [](const Peer& peer, long* sums) {
        for (const ProcMemory::Region& region : peer.regions) {
            if (region.name == peer.program) {
                sums[PROGRAM_FILE] += region.privateKiB;
            } else if (isFile(region)) {
                const long written = std::min(region.anonymousKiB, region.privateKiB);
                sums[LIBRARY_WRITTEN] += written;
                sums[LIBRARY_FILE] += region.privateKiB - written;
            } else if (region.name == "[heap]") {
                sums[HEAP] += region.privateKiB;
            } else if (region.name == "[malloc arenas]") {
                sums[ARENAS] += region.privateKiB;
            } else if (region.name == "[thread stacks]") {
                sums[THREAD_STACKS] += region.privateKiB;
            } else if (region.name == "[stack]") {
                sums[MAIN_STACK] += region.privateKiB;
            } else {
                sums[OTHER] += region.privateKiB;
            }
        }
    };
    std::vector<std::vector<long>> sums(columns.size(), std::vector<long>(KINDS, 0));
    for (size_t i = 0; i < columns.size(); ++i)
        tally(*columns[i], sums[i].data());
    printHeader("private memory by kind, KiB", columns);
    for (int kind = 0; kind < KINDS; ++kind) {
        printf("  %-62s", names[kind]);
        for (const std::vector<long>& column : sums)
            printf(" %12ld", column[kind]);
        printf("\n");
    }
}

void printRegions(const Peer& peer, const char* what, long ProcMemory::Region::*size, size_t lines)
{
    std::vector<ProcMemory::Region> regions = peer.regions;
    std::sort(regions.begin(), regions.end(),
              [size](const ProcMemory::Region& a, const ProcMemory::Region& b) { return a.*size > b.*size; });
    printf("\n%s: %s memory by mapping, biggest first (KiB: private, of it anonymous, shared)\n", peer.label.c_str(),
           what);
    long restSize = 0;
    size_t rest = 0;
    for (size_t i = 0; i < regions.size(); ++i) {
        const ProcMemory::Region& region = regions[i];
        if (region.*size == 0)
            continue;
        if (i >= lines) {
            restSize += region.*size;
            ++rest;
            continue;
        }
        printf("  %8ld %8ld %8ld  %s\n", region.privateKiB, region.anonymousKiB, region.sharedKiB, region.name.c_str());
    }
    if (rest > 0)
        printf("  %8ld %17s  (%zu more)\n", restSize, "", rest);
}

/* One line on what the shared part is: which files, and how much of it is anything else. */
void printSharedPart(const Peer& peer)
{
    std::vector<ProcMemory::Region> files;
    long fileShared = 0;
    for (const ProcMemory::Region& region : peer.regions)
        if (isFile(region) && region.sharedKiB > 0) {
            files.push_back(region);
            fileShared += region.sharedKiB;
        }
    std::sort(files.begin(), files.end(), [](const ProcMemory::Region& a, const ProcMemory::Region& b) {
        return a.sharedKiB > b.sharedKiB;
    });
    std::string biggest;
    for (size_t i = 0; i < files.size() && i < 6; ++i)
        biggest += (i ? ", " : "") + files[i].name;
    printf("%s: the shared part is %ld KiB of %zu mapped files (shared libraries, plug-ins, locale data) whose pages "
           "other running processes map too, biggest %s; %ld KiB of it is anything else\n",
           peer.label.c_str(), fileShared, files.size(), biggest.c_str(), peer.totals.sharedTotal() - fileShared);
}

void printPeer(const Peer& peer)
{
    printRegions(peer, "private", &ProcMemory::Region::privateKiB, 24);
    printRegions(peer, "shared", &ProcMemory::Region::sharedKiB, 12);
    printSharedPart(peer);
}

int fail(const std::string& error)
{
    fprintf(stderr, "bench_memory: %s\n", error.c_str());
    return 1;
}

/* ---- the floor ---- */

bool startFloor(const std::string& dir, Testbed::Process* floor, std::string* error)
{
    const std::string output = dir + "/floor.log";
    if (!floor->start({VELK_FLOOR_PATH}, output, error))
        return false;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Testbed::readFile(output).find("ready") == std::string::npos) {
        if (Clock::now() >= deadline) {
            *error = "the floor program did not start: " + Testbed::readFile(output);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

void stopFloor(Testbed::Process* floor)
{
    if (!floor->running())
        return;
    kill(floor->pid(), SIGTERM);
    int status = 0;
    floor->wait(5000, &status);
}

/* The shared objects a process maps, by file name. */
std::vector<std::string> librariesOf(const Peer& peer)
{
    std::vector<std::string> names;
    for (const ProcMemory::Region& region : peer.regions)
        if (isFile(region) && region.name != peer.program && region.name.find(".so") != std::string::npos)
            names.push_back(region.name);
    std::sort(names.begin(), names.end());
    return names;
}

/* The floor is fair when it maps the driver's libraries, no fewer and no more. */
void printLibraryCheck(const Peer& driver, const Peer& floor)
{
    const std::vector<std::string> ours = librariesOf(driver), its = librariesOf(floor);
    std::vector<std::string> onlyOurs, onlyIts;
    std::set_difference(ours.begin(), ours.end(), its.begin(), its.end(), std::back_inserter(onlyOurs));
    std::set_difference(its.begin(), its.end(), ours.begin(), ours.end(), std::back_inserter(onlyIts));
    auto joined = [](const std::vector<std::string>& names) {
        std::string text;
        for (const std::string& name : names)
            text += (text.empty() ? "" : ", ") + name;
        return text.empty() ? std::string("none") : text;
    };
    printf("the floor maps %zu shared objects, the driver %zu; only the driver: %s; only the floor: %s\n", its.size(),
           ours.size(), joined(onlyOurs).c_str(), joined(onlyIts).c_str());
}

void printShare(const Peer& driver, const Peer& floor, const Peer& baresip)
{
    const long share = driver.totals.anonymous - floor.totals.anonymous;
    printf("\nanonymous memory (smaps_rollup), KiB: velk_driver %ld, its floor %ld, baresip %ld\n",
           driver.totals.anonymous, floor.totals.anonymous, baresip.totals.anonymous);
    printf("engine's own share (velk_driver - floor): %ld KiB  target: <= 256 KiB (0.25 MiB)\n", share);
    if (baresip.totals.anonymous > 0)
        printf("for comparison: baresip's whole process %ld KiB, velk_driver's whole process %.2f x that\n",
               baresip.totals.anonymous, double(driver.totals.anonymous) / double(baresip.totals.anonymous));
}

/* ---- calls ---- */

const int kDefaultCalls = 100;

int callsWanted()
{
    const char* text = getenv("VELK_MEMORY_CALLS");
    const int calls = text ? atoi(text) : kDefaultCalls;
    return calls >= 2 ? calls : kDefaultCalls;
}

std::string groupUri(int index)
{
    return "sip:memory-" + std::to_string(index) + "@poc.test";
}

/* Group calls `from` to `to` - 1, one after the other, each established before the next. */
bool placeCalls(Testbed::DriverProcess* driver, int from, int to, std::string* error)
{
    for (int i = from; i < to; ++i) {
        const size_t mark = driver->lineCount();
        if (driver->command("call-group " + groupUri(i) + " Memory " + std::to_string(i)) != "ok"
            || driver->waitFor("event CallEstablished", 30000, mark) < 0) {
            const std::string transcript = driver->transcript();
            *error = "group call " + std::to_string(i) + " was not established; the driver's last lines:\n"
                + transcript.substr(transcript.size() > 2000 ? transcript.size() - 2000 : 0);
            return false;
        }
    }
    return true;
}

bool measureIdle(Peer* peer, std::string* error)
{
    const bool idle = waitUntilIdle({peer->pid}, 30000);
    if (!measure(peer, error))
        return false;
    if (!idle)
        peer->label += "*"; // still busy at the deadline
    return true;
}

/* The driver's memory with one call and with many: what each call beyond the first adds. */
bool measureCalls(Testbed::DriverProcess* driver, const Testbed::Kamailio& kamailio, std::string* error)
{
    const int calls = callsWanted();
    SessionTest::PocServer server;
    if (!server.start(calls + 1, {"--sip-port", std::to_string(kamailio.focusPort)})) {
        *error = "the PoC test server did not start on focus port " + std::to_string(kamailio.focusPort);
        return false;
    }
    Peer one, many;
    one.label = "1 call";
    many.label = std::to_string(calls) + " calls";
    one.pid = many.pid = driver->pid();
    const auto started = Clock::now();
    if (!placeCalls(driver, 0, 1, error) || !measureIdle(&one, error) || !placeCalls(driver, 1, calls, error)
        || !measureIdle(&many, error))
        return false;
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    printf("\n%d group calls of one core, each to a group of its own at the PoC test server's focus (which keeps one conference for all, so that each join sends a NOTIFY to every call), placed and "
           "established one after the other in %.1f s; measured once the driver was idle with 1 and with %d\n",
           calls, seconds, calls);
    printTotals({&one, &many});
    printKinds({&one, &many});
    printf("\n");
    printRegions(many, "private", &ProcMemory::Region::privateKiB, 12);
    const double perCall = double(many.totals.anonymous - one.totals.anonymous) / (calls - 1);
    printf("\nanonymous memory a call adds ((%d calls - 1 call) / %d): %.1f KiB  target: <= 150 KB (146.5 KiB)\n",
           calls, calls - 1, perCall);
    return true;
}

} // namespace

int main(int, char**)
{
    Testbed::Kamailio kamailio;
    std::string error;
    if (!Testbed::Kamailio::load(&kamailio, &error))
        return fail("no test-bed kamailio: " + error);
    if (!kamailio.account(kDriverUser) || !kamailio.account(kBaresipUser))
        return fail("the test bed has no accounts alice and bob");
    // A folder of its own, emptied, so that each run starts from the same files.
    const std::string dir = Testbed::dir() + "/bench_memory";
    QDir(QString::fromStdString(dir)).removeRecursively();
    QDir().mkpath(QString::fromStdString(dir));
    // The driver's per-user files (password key, data) stay in the run's folder.
    setenv("VELK_SECRET_KEY_FILE", (dir + "/secret.key").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);

    Testbed::Process floor;
    if (!startFloor(dir, &floor, &error))
        return fail(error);
    Testbed::DriverProcess driver;
    if (!startDriver(kamailio, dir, &driver, &error)) {
        stopFloor(&floor);
        return fail(error);
    }
    Testbed::Baresip baresip;
    if (!startBaresip(kamailio, dir, &baresip, &error)) {
        stopDriver(&driver);
        stopFloor(&floor);
        return fail(error);
    }

    std::vector<Peer> peers(3);
    peers[0].label = "velk_driver";
    peers[0].pid = driver.pid();
    peers[1].label = "floor";
    peers[1].pid = floor.pid();
    peers[2].label = "baresip";
    peers[2].pid = baresip.pid();
    const bool idle = waitUntilIdle({peers[0].pid, peers[1].pid, peers[2].pid}, 20000);
    bool measured = true;
    for (Peer& peer : peers)
        measured = measure(&peer, &error) && measured;
    baresip.stop();
    stopFloor(&floor);
    if (!measured) {
        stopDriver(&driver);
        return fail(error);
    }

    printf("Registered and idle%s at %s over TCP: velk_driver as %s, started on its stored account, baresip 1.0 as %s "
           "with the modules %s; the floor is bench_memory_floor, the driver's libraries with the engine library's "
           "set-up and no core\n",
           idle ? "" : " (still busy after 20 s)", kamailio.sipAddress(true).c_str(),
           kamailio.aor(kDriverUser).c_str(), kamailio.aor(kBaresipUser).c_str(), kBaresipModules);
    const Columns all = {&peers[0], &peers[1], &peers[2]};
    printTotals(all);
    printKinds(all);
    for (const Peer& peer : peers)
        printPeer(peer);
    printf("\n");
    printLibraryCheck(peers[0], peers[1]);
    printShare(peers[0], peers[1], peers[2]);

    const bool calls = measureCalls(&driver, kamailio, &error);
    stopDriver(&driver);
    if (!calls)
        return fail(error);
    return 0;
}
