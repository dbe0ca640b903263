#ifndef VELK_TEST_SESSION_SUPPORT_H
#define VELK_TEST_SESSION_SUPPORT_H

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <QJsonObject>

#include "testbed.h"

struct velk;
struct VelkCallData;

/* What reached the notification callback, in order, with the thread that raised it. */
struct RecordedEvent {
    int code;
    intptr_t a;
    intptr_t b;
    std::thread::id thread;
    std::string text; // code 27: the Call-ID
};

namespace SessionTest {

/* Library init once per process with recording callbacks; both stay for the whole run. */
void initLibrary();

std::vector<RecordedEvent> events();
void clearEvents();
int countEvents(int code, VelkCallData* call = nullptr);
/* Waits up to `ms` until `count` events of the code (for the call, when given) arrived. */
bool waitForEvents(int code, int count, int ms, VelkCallData* call = nullptr);

/* The capture callback: the function gets the state and fills 800 samples; null: nothing
 * is ever ready. Every state the send thread passed is recorded. */
void setCapture(std::function<int(int state, int16_t* samples)> source);
std::vector<int> captureStates();
void clearCaptureStates();
/* A source that delivers one block of a 440 Hz tone each 100 ms, like a real microphone. */
std::function<int(int, int16_t*)> pacedTone();

/* Polls `done` every 10 ms for up to `ms`. */
bool waitUntil(const std::function<bool()>& done, int ms);

/* A core with SIP in its connected state and its RTP bound on 127.0.0.1. */
velk* newConnectedCore();
/* Runs a function on the core's events thread and waits for it. */
void onEventsThread(velk* core, const std::function<void()>& work);
/* A connected outgoing call with an AMR codec, added to the sessions and made active when
 * asked; its remote is 127.0.0.1:rtp_port (0: none). One reference for the caller. */
VelkCallData* newCall(velk* core, const char* callid, int remote_rtp_port, bool active = true,
                      bool connected = true);
int floorState(VelkCallData* call);

/* The floor-control test server of testbed/pocserver, on ports of its own. */
class PocServer {
public:
    ~PocServer();
    bool start(int participants, const std::vector<std::string>& options = {});
    int rtpPort(int participant) const { return base_ + 2 * participant; }
    const std::string& pcapPath() const { return pcap_; }
    QJsonObject command(const std::string& text);
    int received(int participant, int subtype);
    int sent(int participant, int subtype);
    /* Tells the server where a participant's RTP and RTCP go (what the SDP carries). */
    void peer(int participant, int local_rtp_port);
    bool waitReceived(int participant, int subtype, int count, int ms);

private:
    Testbed::Process process_;
    int base_ = 0;
    int control_ = 0;
    int socket_ = -1;
    std::string pcap_;
};

/* The TBCP packets of a capture as an independent decoder reads them: one line per APP
 * packet, "subtype <n>", plus "MALFORMED" for every packet it calls malformed. */
std::vector<std::string> decodeWithTshark(const std::string& pcap, int port);

} // namespace SessionTest

#endif
