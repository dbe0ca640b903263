// The engine against an independent SIP client: the engine's test driver as alice and baresip 1.0
// as bob, both registered at the test bed's kamailio, which relays the ordinary call between them
// as it relays any call to a registered user. A call, its voice, its end from either side; text
// messages both ways; each one's presence as the other sees it, baresip's through the test bed's
// resource-list server, as the engine watches its whole contact list.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "baresip.h"
#include "calls_e2e_support.h"
#include "registered_driver.h"
#include "test_codec_speech.h"
#include "testbed.h"
#include "velk_settings_keys.h"
#include "xcap_server.h"

namespace {

constexpr int kWaitMs = 15000;
constexpr int kMediaPorts = 10; // baresip's RTP range

/* RTP packets sent to a range of ports of this host, as dumpcap records them on the loopback
 * interface: the independent record of what the driver sent baresip. */
class LoopbackCapture {
public:
    struct Packet {
        uint8_t payloadType = 0;
        uint16_t sequence = 0;
        uint32_t timestamp = 0;
        std::vector<uint8_t> payload;
    };

    ~LoopbackCapture() { stop(); }

    bool start(const std::string& path, int firstPort, int ports, std::string* error)
    {
        path_ = path;
        lastPort_ = firstPort + ports - 1;
        const std::string filter = "udp dst portrange " + std::to_string(firstPort) + "-" +
            std::to_string(firstPort + ports - 1);
        if (!process_.start({"dumpcap", "-q", "-P", "-i", "lo", "-f", filter, "-w", path}, path + ".out", error))
            return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (Testbed::readFile(path + ".out").find("Capturing on") == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline || !process_.running()) {
                *error = "dumpcap did not start: " + Testbed::readFile(path + ".out");
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    /* Ends the capture once it holds everything sent before: the kernel hands captured packets
     * over in blocks, so a marker datagram sent to the range last is waited for in the file. */
    void stop()
    {
        if (!process_.running())
            return;
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(lastPort_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const char marker[] = "velk-capture-end";
        if (fd >= 0)
            sendto(fd, marker, sizeof(marker) - 1, 0, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (Testbed::readFile(path_).find(marker) == std::string::npos && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (fd >= 0)
            close(fd);
        kill(process_.pid(), SIGTERM);
        int status = 0;
        if (!process_.wait(10000, &status))
            process_.kill();
    }

    /* The RTP packets of the capture (RTCP, keep-alives and anything shorter left out), in the
     * order of their sequence numbers. */
    std::vector<Packet> rtp() const
    {
        std::vector<Packet> packets;
        const std::string file = Testbed::readFile(path_);
        if (file.size() < 24)
            return packets;
        auto u16 = [&](size_t at) { return uint16_t(uint8_t(file[at]) << 8 | uint8_t(file[at + 1])); };
        auto u32le = [&](size_t at) {
            return uint32_t(uint8_t(file[at])) | uint32_t(uint8_t(file[at + 1])) << 8 |
                uint32_t(uint8_t(file[at + 2])) << 16 | uint32_t(uint8_t(file[at + 3])) << 24;
        };
        const uint32_t linkType = u32le(20);
        const size_t linkHeader = linkType == 1 ? 14 : linkType == 113 ? 16 : 0; // Ethernet, cooked, raw IP
        for (size_t at = 24; at + 16 <= file.size();) {
            const size_t length = u32le(at + 8);
            const size_t frame = at + 16;
            at = frame + length;
            if (at > file.size() || length < linkHeader + 28)
                break;
            const size_t ip = frame + linkHeader;
            const size_t udp = ip + (uint8_t(file[ip]) & 0x0F) * 4;
            const size_t rtp = udp + 8;
            const size_t end = udp + u16(udp + 4);
            if (end > at || end < rtp + 12 || (uint8_t(file[rtp]) >> 6) != 2)
                continue;
            const uint8_t type = uint8_t(file[rtp + 1]) & 0x7F;
            if (type >= 72 && type <= 76) // RTCP (RFC 5761), floor control among it
                continue;
            Packet packet;
            packet.payloadType = type;
            packet.sequence = u16(rtp + 2);
            packet.timestamp = uint32_t(u16(rtp + 4)) << 16 | u16(rtp + 6);
            packet.payload.assign(file.begin() + long(rtp + 12), file.begin() + long(end));
            packets.push_back(packet);
        }
        std::stable_sort(packets.begin(), packets.end(), [](const Packet& a, const Packet& b) {
            return int16_t(uint16_t(a.sequence - b.sequence)) < 0;
        });
        return packets;
    }

private:
    std::string path_;
    int lastPort_ = 0;
    Testbed::Process process_;
};

/* Zero crossings per second of the loud part of a recording: twice a tone's frequency. */
double crossingsPerSecond(const std::vector<int16_t>& samples)
{
    const double level = 0.3 * rms(samples);
    size_t crossings = 0, loud = 0;
    for (size_t block = 0; block + 160 <= samples.size(); block += 160) {
        const std::vector<int16_t> part(samples.begin() + long(block), samples.begin() + long(block + 160));
        if (rms(part) < level)
            continue;
        loud += 160;
        for (size_t i = 1; i < part.size(); ++i)
            crossings += (part[i - 1] < 0) != (part[i] < 0);
    }
    return loud ? crossings * 8000.0 / loud : 0;
}

class Interop : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(Testbed::Kamailio::load(&kamailio, &error)) << error;
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = Testbed::dir() + "/interop-" + std::to_string(getpid()) + "-" + info->name();
        mkdir(dir.c_str(), 0755);
        bool started = false;
        ASSERT_TRUE(Testbed::startRegisteredDriver(alice, VELK_DRIVER_PATH, dir + "/alice", kamailio, "alice", "Alice",
                                                   &started, &error))
            << error;
    }

    void TearDown() override
    {
        // Un-registering first leaves no binding of the shared account behind.
        const size_t from = alice.lineCount();
        if (alice.command("disconnect") == "ok")
            alice.waitFor("event SipUnregistered", 5000, from);
        alice.quit();
        bob.stop();
    }

    /* bob in baresip, taking menu commands; no audio source unless the options name one. */
    void startBob(Testbed::Baresip::Options options)
    {
        options.user = "bob";
        options.control = true;
        if (options.modules.empty())
            options.modules = {"opus.so"};
        std::string error;
        ASSERT_TRUE(bob.start(kamailio, dir, options, &error)) << error;
    }

    /* bob dials alice, who answers; both see the call established. */
    void bobCallsAlice()
    {
        const size_t from = alice.lineCount();
        ASSERT_TRUE(bob.command("dial", kamailio.aor("alice"))) << bob.output();
        // The driver takes the call to answer from the notification callback, which runs after
        // the event's "event CallIncoming" line, and prints "code=4" once it has it.
        ASSERT_GE(alice.waitFor("code=4 ", kWaitMs, from), 0) << report();
        ASSERT_EQ(alice.command("answer 0"), "ok") << report();
        ASSERT_GE(alice.waitFor("event CallEstablished", kWaitMs, from), 0) << report();
        ASSERT_GE(bob.waitForEvent("CALL_ESTABLISHED", kWaitMs), 0) << report();
    }

    std::string report() const
    {
        return "--- alice:\n" + alice.transcript() + "\n--- bob:\n" + bob.output();
    }

    Testbed::Kamailio kamailio;
    std::string dir;
    Testbed::DriverProcess alice;
    Testbed::Baresip bob;
};

TEST_F(Interop, BaresipCallsTheDriverWhoseOpusDecodesWithFfmpegAndHangsUp)
{
    const std::vector<int16_t> speech = speech_samples();
    if (speech.empty())
        GTEST_SKIP() << "espeak-ng and sox are needed to make speech";
    // Without an audio source baresip sends no RTP: alice's floor stays hers (see the next test).
    Testbed::Baresip::Options options;
    options.rtpPorts = kMediaPorts;
    ASSERT_NO_FATAL_FAILURE(startBob(options));
    LoopbackCapture capture;
    std::string error;
    ASSERT_TRUE(capture.start(dir + "/to-bob.pcap", bob.rtpPortStart(), kMediaPorts, &error)) << error;
    ASSERT_NO_FATAL_FAILURE(bobCallsAlice());

    const std::string spoken = dir + "/spoken.wav";
    ASSERT_TRUE(CallsE2E::writeWav(spoken, speech));
    ASSERT_EQ(alice.command("capture-wav " + spoken), "ok");
    const size_t from = alice.lineCount();
    ASSERT_EQ(alice.command("talk"), "ok");
    ASSERT_GE(alice.waitFor("event TalkburstGranted", kWaitMs, from), 0) << report();
    // Taken at the microphone's pace: the clip's length, and more on a loaded machine.
    ASSERT_EQ(alice.command("capture-wait 60000", 65000), "ok") << report();
    ASSERT_EQ(alice.command("release"), "ok");

    // bob hangs up: alice's call ends on his BYE.
    const size_t beforeBye = alice.lineCount();
    ASSERT_TRUE(bob.command("hangup")) << bob.output();
    const int ended = alice.waitFor("code=8 ", kWaitMs, beforeBye);
    ASSERT_GE(ended, 0) << report();
    EXPECT_NE(alice.lines()[size_t(ended)].find(" b=7"), std::string::npos) << alice.lines()[size_t(ended)];
    capture.stop();

    // What reached bob's port: Opus under the number of his offer, on its 48 kHz clock, one
    // packet per 100 ms block; ffmpeg's own decoder makes the speech of it again.
    const std::vector<LoopbackCapture::Packet> packets = capture.rtp();
    ASSERT_GE(packets.size(), speech.size() / 800) << report();
    std::vector<std::vector<uint8_t>> payloads;
    for (size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].payloadType, packets[0].payloadType) << i;
        if (i > 0) {
            EXPECT_EQ(packets[i].timestamp - packets[i - 1].timestamp, 4800u) << i;
        }
        payloads.push_back(packets[i].payload);
    }
    EXPECT_NE(bob.output().find("opus"), std::string::npos);
    const std::vector<int16_t> decoded = ffmpeg_decode_opus(payloads, "to-bob");
    ASSERT_FALSE(decoded.empty()) << "ffmpeg could not decode what alice sent";
    const SpeechComparison comparison = compare_speech(speech, decoded, 400);
    EXPECT_GT(comparison.correlation, 0.75);
    EXPECT_GT(comparison.level_ratio, 0.5);
    EXPECT_LT(comparison.level_ratio, 2.0);
}

/* The call is one-way by design of the floor: any RTP the engine receives takes the floor for
 * the sender, and baresip sends RTP all the time it has an audio source (every 20 ms, muted or
 * not), so alice hears bob and cannot talk back. A push-to-talk peer sends only while it talks. */
TEST_F(Interop, BaresipsVoiceHoldsTheDriversFloorSoTheCallIsOneWayAndTheDriverHangsUp)
{
    Testbed::Baresip::Options options;
    options.modules = {"opus.so", "ausine.so"};
    options.config = {"audio_source\t\tausine,440"};
    ASSERT_NO_FATAL_FAILURE(startBob(options));
    ASSERT_NO_FATAL_FAILURE(bobCallsAlice());

    const std::string heard = dir + "/heard.wav";
    const size_t from = alice.lineCount();
    ASSERT_EQ(alice.command("playback-wav " + heard), "ok");
    ASSERT_GE(alice.waitFor("event TalkburstTaken", kWaitMs, from), 0) << report();
    EXPECT_EQ(alice.command("talk"), "error talk refused");
    // Two seconds of what alice hears, the jitter buffer's delay among them.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (Testbed::readFile(heard).size() < 44 + 2 * 16000 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

    // alice hangs up: bob's call closes on her BYE.
    const size_t closedFrom = bob.eventCount();
    ASSERT_EQ(alice.command("hangup"), "ok");
    ASSERT_GE(bob.waitForEvent("CALL_CLOSED", kWaitMs, closedFrom), 0) << report();
    ASSERT_EQ(alice.command("playback-stop"), "ok");

    // What alice heard is bob's tone.
    const std::vector<int16_t> recording = CallsE2E::readWav(heard);
    ASSERT_GE(recording.size(), 8000u) << heard;
    EXPECT_GT(rms(recording), 300.0);
    EXPECT_NEAR(crossingsPerSecond(recording), 880.0, 60.0);
}

TEST_F(Interop, TextMessagesGoBothWaysInUtf8)
{
    Testbed::Baresip::Options options;
    options.appModules = {"contact.so"};
    options.contacts = {"\"Alice\" <" + kamailio.aor("alice") + ">"}; // the current contact, whom /message addresses
    options.console = true; // where it shows a message it received
    ASSERT_NO_FATAL_FAILURE(startBob(options));

    const std::string toBob = "Grüße aus der Engine, 1 2 3";
    const size_t from = alice.lineCount();
    const std::string sent = alice.command("send-text " + kamailio.aor("bob") + " " + toBob);
    ASSERT_EQ(sent.compare(0, 14, "value call-id "), 0) << sent;
    ASSERT_GE(alice.waitFor("sent " + sent.substr(14), kWaitMs, from), 0) << report();
    EXPECT_TRUE(bob.waitForConsole(toBob, kWaitMs)) << bob.console() << bob.output();

    const std::string toAlice = "Antwort von baresip: ✓ ñ";
    ASSERT_TRUE(bob.command("message", toAlice)) << bob.output();
    EXPECT_GE(alice.waitFor("received text " + kamailio.aor("bob") + " " + toAlice, kWaitMs, from), 0) << report();
}

/* testbed/rls/rls.py on the port kamailio sends list subscriptions to; each member's presence
 * as a document of its own in the list's dialog, the form the engine reads. */
class ResourceListServer {
public:
    bool start(const Testbed::Kamailio& kamailio, const std::string& xcapRoot, const std::string& dir,
               std::string* error)
    {
        std::map<std::string, std::string> env;
        if (!Testbed::readEnvFile(Testbed::dir() + "/kamailio.env", &env, error))
            return false;
        output_ = dir + "/rls.log";
        trace_ = dir + "/rls.trace";
        std::vector<std::string> argv = {"/usr/bin/python3", Testbed::sourceDir() + "/testbed/rls/rls.py",
                                         "--port", env["RLS_PORT"], "--proxy", kamailio.sipAddress(),
                                         "--domain", kamailio.domain, "--xcap-root", xcapRoot,
                                         "--notify-form", "pidf", "--trace", trace_};
        for (const Testbed::Account& account : kamailio.accounts) {
            argv.push_back("--account");
            argv.push_back(kamailio.aor(account.user) + "=" + account.password);
        }
        if (!process_.start(argv, output_, error))
            return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (Testbed::readFile(output_).find("ready ") == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) {
                *error = "the resource-list server did not start: " + Testbed::readFile(output_);
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    std::string trace() const { return Testbed::readFile(trace_); }

private:
    Testbed::Process process_;
    std::string output_, trace_;
};

/* The last presence document the resource-list server sent alice that holds baresip's tuple
 * (the only publisher here that names its contact in its tuple) with that basic status; empty
 * when none did. */
std::string baresipDocument(const std::string& trace, const std::string& basic)
{
    const std::string contact = "<contact>sip:bob@poc.test</contact>";
    const std::string status = "<basic>" + basic + "</basic>";
    std::string found;
    for (size_t at = trace.find("--- sent to "); at != std::string::npos;) {
        const size_t next = trace.find("\n--- ", at + 1);
        const std::string block = trace.substr(at, next == std::string::npos ? std::string::npos : next - at);
        at = next == std::string::npos ? next : next + 1;
        if (block.find("\nNOTIFY sip:alice@") == std::string::npos)
            continue;
        // The status of the tuple that names the contact: the last one before it, in that tuple.
        const size_t named = block.find(contact);
        const size_t said = named == std::string::npos ? named : block.rfind("<basic>", named);
        const size_t tuple = named == std::string::npos ? named : block.rfind("<tuple", named);
        if (said != std::string::npos && tuple != std::string::npos && said > tuple &&
            block.compare(said, status.size(), status) == 0)
            found = block.substr(block.find("\r\n\r\n") == std::string::npos ? 0 : block.find("\r\n\r\n"));
    }
    return found;
}

size_t tupleCount(const std::string& document)
{
    size_t count = 0;
    for (size_t at = document.find("<tuple "); at != std::string::npos; at = document.find("<tuple ", at + 1))
        count += 1;
    return count;
}

/* A user's buddy list of one contact, as the directory server keeps it. */
std::string buddyList(const std::string& uri)
{
    return "<?xml version='1.0' encoding='UTF-8'?><resource-lists xmlns='urn:ietf:params:xml:ns:resource-lists'>"
           "<list name='oma_pocbuddylist'><display-name>PTT Contacts</display-name><entry uri='" +
        uri + "'><display-name>Bob</display-name></entry></list></resource-lists>";
}

TEST_F(Interop, EachSeesTheOthersPresenceBaresipDirectlyTheDriverThroughItsContactList)
{
    std::string error;
    Testbed::XcapServer xcap;
    ASSERT_TRUE(xcap.start(kamailio.domain, kamailio.accounts, dir, &error)) << error;
    ResourceListServer rls;
    ASSERT_TRUE(rls.start(kamailio, xcap.root(), dir, &error)) << error;

    // bob among alice's contacts on the directory server, as another of her clients put him there;
    // she watches them as her list once her directory is read and her PoC service connected.
    ASSERT_TRUE(xcap.putDocument("resource-lists", kamailio.aor("alice"), "index", buddyList(kamailio.aor("bob"))));
    for (const auto& setting : std::vector<std::pair<int, std::string>>{
             {VELK_SETTINGS_XCAP_ROOT_URI, xcap.root()}, {VELK_SETTINGS_PRESENCE_SUPPORT, "1"}})
        ASSERT_EQ(alice.command("set " + std::to_string(setting.first) + " " + setting.second), "ok");
    ASSERT_EQ(alice.command("presence 3"), "ok");
    size_t from = alice.lineCount();
    ASSERT_EQ(alice.command("xdm-sync"), "ok");
    ASSERT_GE(alice.waitFor("event PocConnected", kWaitMs, from), 0) << report();

    // bob publishes his own presence, and watches alice's at kamailio's presence server.
    from = alice.lineCount();
    Testbed::Baresip::Options options;
    options.appModules = {"contact.so", "presence.so"};
    options.contacts = {"\"Alice\" <" + kamailio.aor("alice") + ">;presence=p2p"};
    options.accountParameters = ";pubint=600";
    ASSERT_NO_FATAL_FAILURE(startBob(options));

    // alice hears of bob's own document through her list, and says what it holds. kamailio merges
    // the publications of every client of an account, and other tests publish as bob too: where
    // the document holds more than baresip's tuple, the status is theirs as much as his.
    // bob says his status with `command`; once in about ten runs a change of his was seen to reach
    // the resource-list server in no NOTIFY at all, so he says it again after a while.
    auto aliceHearsBob = [&](const char* command, const char* basic, int status, size_t since) {
        SCOPED_TRACE(basic);
        std::string document;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(3 * kWaitMs);
        auto again = std::chrono::steady_clock::now();
        while (document.empty() && std::chrono::steady_clock::now() < deadline) {
            if (std::chrono::steady_clock::now() >= again) {
                ASSERT_TRUE(bob.command(command)) << bob.output();
                again += std::chrono::milliseconds(kWaitMs / 3);
            }
            document = baresipDocument(rls.trace(), basic);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_FALSE(document.empty()) << "no NOTIFY of baresip's tuple reached alice\n" << rls.trace();
        const std::string line = "presence " + kamailio.aor("bob") + " ";
        const int said = alice.waitFor(line, kWaitMs, since);
        ASSERT_GE(said, 0) << report();
        if (tupleCount(document) == 1) {
            EXPECT_GE(alice.waitFor(line + std::to_string(status), kWaitMs, since), 0) << report() << document;
        }
    };
    // baresip publishes "unknown" (no PIDF status) as it starts: bob says he is there, then not.
    ASSERT_NO_FATAL_FAILURE(aliceHearsBob("presence_online", "open", 3, from));
    from = alice.lineCount();
    ASSERT_NO_FATAL_FAILURE(aliceHearsBob("presence_offline", "closed", 1, from));

    // bob sees alice's document. Only its open state is checked: other tests publish as alice.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    std::string contacts;
    while (std::chrono::steady_clock::now() < deadline) {
        if (bob.command("contacts", "", &contacts) && contacts.find("Online") != std::string::npos
            && contacts.find(kamailio.aor("alice")) != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_NE(contacts.find("Online"), std::string::npos) << "bob's contacts say: " << contacts;
}

} // namespace
