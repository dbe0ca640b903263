#ifndef VELK_TEST_CALLS_E2E_SUPPORT_H
#define VELK_TEST_CALLS_E2E_SUPPORT_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "driver_process.h"
#include "test_session_support.h"
#include "testbed.h"

/* Two engine test drivers, alice and bob, registered at the test bed's kamailio, which
 * hands their group calls to the PoC test server (floor, voice relay and conference focus). */
namespace CallsE2E {

constexpr const char* kGroupUri = "sip:team@poc.test";

struct Client {
    std::string user;
    Testbed::DriverProcess driver;
};

class GroupCallBed {
public:
    ~GroupCallBed();
    /* Starts the PoC server on kamailio's focus port and both drivers, and registers them. */
    bool start(std::string* error, int jitterDelayMs = -1);
    /* Each client calls the group, alice first; true once both calls are established. */
    bool joinGroup(std::string* error);
    /* Each hangs up; true once both calls ended and the focus's answers are through. */
    bool leaveGroup(std::string* error);
    /* Both drivers unregister and quit; true when both did so cleanly. */
    bool stop();

    Client& alice() { return *clients_[0]; }
    Client& bob() { return *clients_[1]; }
    SessionTest::PocServer& server() { return server_; }
    const std::string& scratch() const { return scratch_; }
    std::string focusTrace() const { return Testbed::readFile(focusTrace_); }
    /* What each driver printed, the focus's SIP trace and the end of kamailio's log. */
    std::string report() const;

private:
    bool startClient(Client& client, int rtpPort, int jitterDelayMs, std::string* error);
    /* The focus saw `byes` BYEs and every NOTIFY it sent has had its answer. */
    bool focusSettled(size_t byes) const;

    Testbed::Kamailio kamailio_;
    SessionTest::PocServer server_;
    std::vector<std::unique_ptr<Client>> clients_;
    std::string scratch_;
    std::string focusTrace_;
};

/* 8 kHz mono 16-bit samples of a WAV the engine wrote; empty when unreadable. */
std::vector<int16_t> readWav(const std::string& path);
bool writeWav(const std::string& path, const std::vector<int16_t>& samples);

/* Index of the first 20 ms block from `from` on whose RMS reaches `level`; -1 for none. */
long firstLoudBlock(const std::vector<int16_t>& samples, double level, size_t from = 0);
/* Samples from the first to the end of the last 20 ms block whose RMS reaches `level`. */
long loudSpan(const std::vector<int16_t>& samples, double level);

/* The lag, searched from `lowest` to `highest` samples, at which `clip` best matches
 * `recording`, and the normalised correlation there. */
struct Match {
    long lag = -1;
    double correlation = -1;
};
Match bestMatch(const std::vector<int16_t>& clip, const std::vector<int16_t>& recording, long lowest,
                long highest);

/* Word `index` of the line as a number (word 0 is the first): 1 is the T of "capture-start T ...". */
long long field(const std::string& line, int index);

} // namespace CallsE2E

#endif
