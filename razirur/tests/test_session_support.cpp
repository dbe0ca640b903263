/*
 * Runs the library under test in one process with callbacks that record what it raises, and drives
 * a Python floor-control server as a second process. Both callbacks append to globals behind one
 * mutex; tests read copies of these or poll until a count is reached. Cores and calls are set up
 * on the core's events thread, once initLibrary has installed the callbacks. PocServer starts the
 * server, sends it text commands over a loopback UDP socket and reads JSON answers, while
 * decodeWithTshark turns a capture file into short text lines that a test can compare.
 */
#include "test_session_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cctype>
#include <cstring>
#include <mutex>
#include <sstream>

#include <QJsonDocument>
#include <QRunnable>
#include <QTemporaryDir>

#include "velk.h"
#include "velk_codec.h"
#include "velk_core.h"
#include "velk_net.h"
#include "velk_rtp.h"
#include "velk_session.h"
#include "velk_sip_service.h"
#include "velk_talkburst.h"

namespace SessionTest {

namespace {

// Guards the recorded events, the recorded states and the capture source, which the test thread
// shares with the threads that run the callbacks.
std::mutex g_mutex;
std::condition_variable g_changed;
std::vector<RecordedEvent> g_events;
std::function<int(int, int16_t*)> g_capture;
std::vector<int> g_states;

void onEvent(int code, intptr_t a, intptr_t b, void*)
{
    // The thread id is taken inside the callback, so it names the thread that raised the event and
    // not the one that later reads the record.
    RecordedEvent event{code, a, b, std::this_thread::get_id(), {}};
    // For code 27 the first argument is a C string. Its text is copied here, so a test can read it
    // later without following the raw pointer; a null leaves the text empty.
    if (code == 27 && a)
        event.text = reinterpret_cast<const char*>(a);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_events.push_back(event);
    g_changed.notify_all();
}

int onCapture(int state, int samples, int16_t* buffer)
{
    // The source is copied under the lock and called after its release. It may therefore call
    // setCapture or captureStates itself without a deadlock, and a slow source does not block
    // onEvent.
    std::function<int(int, int16_t*)> source;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_states.push_back(state);
        source = g_capture;
    }
    // The state is already recorded at this point, so state 2 and odd block sizes show up in
    // captureStates although the source never sees them. A source can rely on room for exactly 800
    // samples.
    if (samples != 800 || !source || state == 2)
        return 0;
    return source(state, buffer);
}

class FunctionRunnable : public QRunnable {
public:
    explicit FunctionRunnable(std::function<void()> work) : work_(std::move(work)) {}
    void run() override { work_(); }

private:
    std::function<void()> work_;
};

// The status 200 and the tag in To are what let a client-side dialog be built as confirmed from
// this single message. The Call-ID is the one field that differs between calls.
const char* const kOkTemplate =
    "SIP/2.0 200 OK\r\n"
    "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK74bf9\r\n"
    "From: <sip:alice@poc.test>;tag=9fxced76sl\r\n"
    "To: <sip:group@poc.test>;tag=8321234356\r\n"
    "Call-ID: %s\r\n"
    "CSeq: 1 INVITE\r\n"
    "Contact: <sip:group@127.0.0.1:5070>\r\n"
    "Content-Length: 0\r\n\r\n";

// Gives a call its dialog without any SIP exchange. It needs the osip parser that initLibrary sets
// up; the parsed message is freed here and the dialog passes to the caller.
osip_dialog_t* confirmedDialog(const char* callid)
{
    char text[1024];
    snprintf(text, sizeof(text), kOkTemplate, callid);
    osip_message_t* response = nullptr;
    osip_message_init(&response);
    osip_message_parse(response, text, strlen(text));
    osip_dialog_t* dialog = nullptr;
    osip_dialog_init_as_uac(&dialog, response);
    osip_message_free(response);
    return dialog;
}

} // namespace

void initLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Static, because QTemporaryDir removes its directory when destroyed, and the settings
        // path points into it for the rest of the run.
        static QTemporaryDir dir;
        velk_set_settings_path((dir.path() + "/ptt_settings.ini").toUtf8().constData());
        velk_init(onEvent, onCapture);
        parser_init();
    });
}

// Returns a copy, so a test can walk the list while callbacks go on appending to the original.
std::vector<RecordedEvent> events()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_events;
}

void clearEvents()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_events.clear();
}

int countEvents(int code, VelkCallData* call)
{
    int count = 0;
    // Code 27 carries text where other codes carry the call, so the call filter is skipped for it.
    // With the events (27, text), (5, A) and (5, B), counting 5 for A gives 1, and counting 27 for
    // A also gives 1.
    for (const RecordedEvent& e : events())
        count += e.code == code && (!call || e.a == reinterpret_cast<intptr_t>(call) || code == 27);
    return count;
}

// Counts everything since the last clearEvents, so events from before the wait satisfy it too.
// Clear first when only new ones should count.
bool waitForEvents(int code, int count, int ms, VelkCallData* call)
{
    return waitUntil([&] { return countEvents(code, call) >= count; }, ms);
}

void setCapture(std::function<int(int, int16_t*)> source)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_capture = std::move(source);
}

std::vector<int> captureStates()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_states;
}

void clearCaptureStates()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_states.clear();
}

std::function<int(int, int16_t*)> pacedTone()
{
    // Held through shared pointers because onCapture copies the function on every call: plain
    // values inside the lambda would start afresh with each copy.
    auto next = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    auto phase = std::make_shared<double>(0);
    return [next, phase](int, int16_t* samples) {
        auto now = std::chrono::steady_clock::now();
        // The next block is due 100 ms after this delivery, not after the previous due time, so a
        // late caller gets no burst of overdue blocks.
        if (now < *next)
            return 0;
        *next = now + std::chrono::milliseconds(100);
        // At 8000 samples a second one step is 440/8000 of a turn, so 800 samples hold 44 whole
        // periods. The phase carries over, which joins the blocks without a jump.
        for (int i = 0; i < 800; ++i) {
            samples[i] = static_cast<int16_t>(8000 * std::sin(*phase));
            *phase += 2 * M_PI * 440 / 8000;
        }
        return 1;
    };
}

bool waitUntil(const std::function<bool()>& done, int ms)
{
    // The condition is tested at least once, even for 0 ms. The clock is read only between tests,
    // so a slow condition can overrun the limit.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Returns after the work has run, which is why callers may capture their locals by reference, as
// newCall does.
void onEventsThread(velk* core, const std::function<void()>& work)
{
    FunctionRunnable* runnable = new FunctionRunnable(work);
    core->loop->runOnThreadAndWait(runnable);
}

velk* newConnectedCore()
{
    initLibrary();
    velk* core = velk_new();
    if (!core)
        return nullptr;
    core->net->setLocalIp("127.0.0.1");
    // The state a completed registration leaves the SIP service in.
    onEventsThread(core, [core] { core->sip_service->registered(); });
    return core;
}

VelkCallData* newCall(velk* core, const char* callid, int remote_rtp_port, bool active, bool connected)
{
    VelkCallData* call = nullptr;
    onEventsThread(core, [&] {
        call = velk_call_new_with_id(core, callid, VELK_CALL_DIRECTION_OUTGOING);
        if (!call)
            return;
        call->type = VELK_CALL_TYPE_PREARRANGED;
        call->group = VelkGroup("sip:group@poc.test", "Group");
        call->codec = velk_codec_new(rtp_profile_get_payload(velk_codec_get_profile(), 96));
        if (connected)
            call->dialog = confirmedDialog(callid);
        // The second port is the one above, for example 40000 and 40001. This fits the step of two
        // between participants in PocServer::rtpPort.
        if (remote_rtp_port > 0)
            velk_rtp_set_remote_address(call->rtp_session, "127.0.0.1", remote_rtp_port, remote_rtp_port + 1);
        velk_sessions_add_call(core->sessions, call);
        if (active)
            velk_sessions_set_active_call(core->sessions, VelkCall(call));
    });
    return call;
}

int floorState(VelkCallData* call)
{
    return velk_talkburst_get_state(call->talkburst);
}

/* ---- the test server ---- */

PocServer::~PocServer()
{
    if (socket_ >= 0)
        close(socket_);
}

bool PocServer::start(int participants, const std::vector<std::string>& options)
{
    // Another test may take a port between our pick and the server's bind: pick again then.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // The two spare ports allow an odd start to be rounded up. For 3 participants 8 ports are
        // asked for: from 41001 the base becomes 41002, and the six ports up to 41007 still lie
        // inside the span.
        int span = Testbed::freePort(2 * participants + 2);
        base_ = span + (span & 1);
        control_ = Testbed::freePort(1);
        if (span == 0 || control_ == 0)
            return false;
        static int serial = 0;
        std::string dir = Testbed::dir().empty() ? "/tmp" : Testbed::dir();
        // The process id separates parallel test processes and the serial separates attempts, so
        // no log or capture file is overwritten by another.
        std::string tag = std::to_string(getpid()) + "-" + std::to_string(++serial);
        pcap_ = dir + "/pocserver-" + tag + ".pcap";
        std::vector<std::string> argv = {"python3",
                                         Testbed::sourceDir() + "/testbed/pocserver/pocserver.py",
                                         "--base-port",
                                         std::to_string(base_),
                                         "--participants",
                                         std::to_string(participants),
                                         "--control-port",
                                         std::to_string(control_),
                                         "--pcap",
                                         pcap_};
        argv.insert(argv.end(), options.begin(), options.end());
        std::string error;
        if (!process_.start(argv, dir + "/pocserver-" + tag + ".log", &error))
            return false;
        // Opened once and kept for later attempts. The receive timeout of 200 ms is what lets
        // command() notice a missing answer.
        if (socket_ < 0) {
            socket_ = socket(AF_INET, SOCK_DGRAM, 0);
            timeval timeout = {0, 200000};
            setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        }
        int status = 0;
        bool ended = false;
        // The wait ends on an exit as well as on an answer, and `ended` tells the two apart. The
        // exit is checked first, since pinging a dead server would use up all the retries of
        // command().
        bool up = waitUntil([&] {
            if (process_.wait(0, &status)) {
                ended = true;
                return true;
            }
            return command("ping").value("ok").toBool();
        }, 10000);
        if (up && !ended)
            return true;
        process_.kill();
        if (!ended)
            return false; // running but silent: nothing a new port would mend
    }
    return false;
}

QJsonObject PocServer::command(const std::string& text)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(control_));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Sends the text again after each 200 ms of silence, so the server may get one command twice.
    // After ten tries, about two seconds, the result is an empty object.
    for (int attempt = 0; attempt < 10; ++attempt) {
        sendto(socket_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        char answer[65536];
        ssize_t n = recv(socket_, answer, sizeof(answer), 0);
        if (n > 0)
            return QJsonDocument::fromJson(QByteArray(answer, static_cast<int>(n))).object();
    }
    return QJsonObject();
}

int PocServer::received(int participant, int subtype)
{
    // Participant 1 and subtype 4 give the key "1:4". A missing key and an unanswered command both
    // read as 0.
    QString key = QString("%1:%2").arg(participant).arg(subtype);
    return command("stats").value("received").toObject().value(key).toInt();
}

int PocServer::sent(int participant, int subtype)
{
    QString key = QString("%1:%2").arg(participant).arg(subtype);
    return command("stats").value("sent").toObject().value(key).toInt();
}

void PocServer::peer(int participant, int local_rtp_port)
{
    command("peer " + std::to_string(participant) + " 127.0.0.1 " + std::to_string(local_rtp_port));
}

// Each poll is a full stats command, so a silent server can stretch the wait past `ms` by that
// command's own retries.
bool PocServer::waitReceived(int participant, int subtype, int count, int ms)
{
    return waitUntil([&] { return received(participant, subtype) >= count; }, ms);
}

/* The number of a "Subtype: N" line of the decoder's output; empty for any other line. */
static std::string subtypeOf(const std::string& text)
{
    const std::string key = "Subtype: ";
    const size_t at = text.find(key);
    if (at == std::string::npos)
        return std::string();
    // "Subtype: 16" gives "16". Without a digit after the key the result is empty, which the
    // caller treats like a line with no subtype.
    size_t end = at + key.size();
    while (end < text.size() && isdigit(static_cast<unsigned char>(text[end])))
        ++end;
    return text.substr(at + key.size(), end - at - key.size());
}

std::vector<std::string> decodeWithTshark(const std::string& pcap, int port)
{
    // The port is chosen at run time, so tshark has to be told to read it as RTCP. -V prints the
    // detailed text that the loop below searches.
    std::string command = "tshark -r '" + pcap + "' -d udp.port==" + std::to_string(port) + ",rtcp -V 2>&1";
    std::vector<std::string> lines;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return lines;
    char line[4096];
    bool inApp = false;
    bool frameHasStillAlive = false; // a malformed warning belongs to the frame it is in
    while (fgets(line, sizeof(line), pipe)) {
        std::string text(line);
        if (text.rfind("Frame ", 0) == 0) {
            frameHasStillAlive = false;
            inApp = false;
        }
        if (text.find("(Application specific)") != std::string::npos)
            inApp = true;
        const std::string subtype = subtypeOf(text);
        // Only the first subtype after an APP heading counts, so two APP packets in one frame give
        // two lines and a subtype outside an APP packet gives none.
        if (inApp && !subtype.empty()) {
            lines.push_back("subtype " + subtype);
            frameHasStillAlive = frameHasStillAlive || subtype == "16";
            inApp = false;
        }
        if (text.find("Malformed") != std::string::npos && text.find("Expert Info") != std::string::npos) {
            // The decoder has no dissector for the still-alive subtype: it stops after the
            // name and reads the four data bytes as a length mismatch or as another packet.
            lines.push_back(frameHasStillAlive ? "UNDECODED" : "MALFORMED");
        }
        if (text.find("Name (ASCII):") != std::string::npos && text.find("PoC1") == std::string::npos)
            lines.push_back("NOT POC1");
    }
    pclose(pipe);
    return lines;
}

} // namespace SessionTest
