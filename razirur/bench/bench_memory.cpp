// Private (non-shared) resident memory of a registered, idle engine beside baresip's: the engine
// test driver and baresip run as processes of their own, both registered at the test bed's
// kamailio over TCP, and each one's /proc/PID/smaps says what it holds and what it shares.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <QDir>
#include <QString>

#include "baresip.h"
#include "registered_driver.h"
#include "support/proc_memory.h"
#include "testbed.h"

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

bool startDriver(const Testbed::Kamailio& kamailio, const std::string& dir, Testbed::DriverProcess* driver,
                 std::string* error)
{
    bool started = false; // over TCP, as the application forces it
    return Testbed::startRegisteredDriver(*driver, VELK_DRIVER_PATH, dir + "/driver", kamailio, kDriverUser, "",
                                          &started, error);
}

void stopDriver(Testbed::DriverProcess* driver)
{
    // Un-registering first leaves no binding of the test bed's account behind.
    const size_t from = driver->lineCount();
    if (driver->command("disconnect") == "ok")
        driver->waitFor("event SipUnregistered", 5000, from);
    driver->quit();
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
bool waitUntilIdle(const std::vector<Peer>& peers, int ms)
{
    const int quietReadings = 5;
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    std::vector<Sample> last(peers.size());
    int quiet = 0;
    while (Clock::now() < deadline) {
        bool same = true;
        for (size_t i = 0; i < peers.size(); ++i) {
            Sample now = sample(peers[i].pid);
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

void printRatio(const std::string& what, long ours, long theirs, const std::string& target)
{
    if (ours > 0 && theirs > 0)
        printf("ratio velk_driver %s / baresip %s: %.3f%s%s\n", what.c_str(), what.c_str(),
               double(ours) / double(theirs), target.empty() ? "" : "  target: ", target.c_str());
}

void printTotals(const Peer& ours, const Peer& theirs)
{
    printf("\n%-64s %12s %12s\n", "KiB", ours.label.c_str(), theirs.label.c_str());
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
    for (const auto& row : rows)
        printf("%-64s %12ld %12ld\n", row.name, row.value(ours.totals), row.value(theirs.totals));
    printf("(a file page is private only while no other running process maps it, so that part swings with what else "
           "runs on the machine; the anonymous part is each process's own)\n");
}

bool isFile(const ProcMemory::Region& region)
{
    return !region.name.empty() && region.name[0] != '[';
}

/* Private memory by kind, summed over the breakdown's regions. */
void printKinds(const Peer& ours, const Peer& theirs)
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
    long oursSums[KINDS] = {0}, theirsSums[KINDS] = {0};
    tally(ours, oursSums);
    tally(theirs, theirsSums);
    printf("\nprivate memory by kind, KiB%37s %12s %12s\n", "", ours.label.c_str(), theirs.label.c_str());
    for (int kind = 0; kind < KINDS; ++kind)
        printf("  %-62s %12ld %12ld\n", names[kind], oursSums[kind], theirsSums[kind]);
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

} // namespace

int main(int, char**)
{
    Testbed::Kamailio kamailio;
    std::string error;
    if (!Testbed::Kamailio::load(&kamailio, &error))
        return fail("no test-bed kamailio: " + error);
    if (!kamailio.account(kDriverUser) || !kamailio.account(kBaresipUser))
        return fail("the test bed has no accounts alice and bob");
    const std::string dir = Testbed::dir() + "/bench_memory";
    QDir().mkpath(QString::fromStdString(dir));
    // The driver's per-user files (password key, data) stay in the run's folder.
    setenv("VELK_SECRET_KEY_FILE", (dir + "/secret.key").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);

    Testbed::DriverProcess driver;
    if (!startDriver(kamailio, dir, &driver, &error))
        return fail(error);
    Testbed::Baresip baresip;
    if (!startBaresip(kamailio, dir, &baresip, &error)) {
        stopDriver(&driver);
        return fail(error);
    }

    std::vector<Peer> peers(2);
    peers[0].label = "velk_driver";
    peers[0].pid = driver.pid();
    peers[1].label = "baresip";
    peers[1].pid = baresip.pid();
    const bool idle = waitUntilIdle(peers, 20000);
    bool measured = true;
    for (Peer& peer : peers)
        measured = measure(&peer, &error) && measured;
    baresip.stop();
    stopDriver(&driver);
    if (!measured)
        return fail(error);

    printf("Registered and idle%s at %s over TCP: velk_driver as %s, baresip 1.0 as %s with the modules %s\n",
           idle ? "" : " (still busy after 20 s)", kamailio.sipAddress(true).c_str(),
           kamailio.aor(kDriverUser).c_str(), kamailio.aor(kBaresipUser).c_str(), kBaresipModules);
    printTotals(peers[0], peers[1]);
    printKinds(peers[0], peers[1]);
    for (const Peer& peer : peers)
        printPeer(peer);
    printf("\n");
    printRatio("private", peers[0].totals.privateTotal(), peers[1].totals.privateTotal(), "<= 1 x");
    printRatio("private anonymous", peers[0].totals.privateAnonymous(), peers[1].totals.privateAnonymous(), "");
    printRatio("private file pages", peers[0].totals.privateFilePages(), peers[1].totals.privateFilePages(), "");
    printRatio("Rss", peers[0].totals.rss, peers[1].totals.rss, "");
    return 0;
}
