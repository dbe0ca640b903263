// What a peer sends to a call's RTP port, through the receive path as the events thread runs
// it (classification into talkbursts, reordering and loss, the jitter buffer), and the
// playback pull of the audio thread with its decoding. The first byte picks the codec; then
// operations: 0 a datagram as given, 1 an RTP packet made of the fields that follow (sequence,
// timestamp, source, marker) and a payload, 2 a playback pull, 3 a reset of the playback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_core.h"
#include "velk_codec.h"
#include "velk_net.h"
#include "velk_playback.h"
#include "velk_rtp.h"
#include "velk_session.h"
#include "velk_sip_service.h"

namespace {

const int kPayloadTypes[] = {96, 97, 98};

FuzzCore& connectedCore()
{
    static FuzzCore& fuzz = [] () -> FuzzCore& {
        FuzzCore& made = FuzzCore::instance();
        made.core->net->setLocalIp("127.0.0.1");
        // Voice is taken only while the SIP service is registered.
        made.onLoop([&] { made.core->sip_service->registered(); });
        return made;
    }();
    return fuzz;
}

/* The peer's socket, sending to the call's RTP port on 127.0.0.1. */
int sender()
{
    static int fd = [] {
        int made = socket(AF_INET, SOCK_DGRAM, 0);
        if (made < 0)
            abort();
        return made;
    }();
    return fd;
}

void sendTo(int port, const uint8_t* bytes, size_t size)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)sendto(sender(), bytes, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
}

std::vector<uint8_t> rtpPacket(const uint8_t* fields, const uint8_t* payload, size_t size)
{
    std::vector<uint8_t> packet = {0x80, static_cast<uint8_t>((fields[0] & 0x80) | 96), fields[1], fields[2],
                                   fields[3], fields[4], 0, 0, 0x51, 0x51, 0, static_cast<uint8_t>(fields[0] & 3)};
    packet.insert(packet.end(), payload, payload + size);
    return packet;
}

struct Call {
    VelkCallData* data = nullptr;
    int port = 0;
};

Call newCall(FuzzCore& fuzz, uint8_t codec)
{
    Call call;
    fuzz.onLoop([&] {
        call.data = velk_call_new_with_id(fuzz.core, "fuzz@127.0.0.1", VELK_CALL_DIRECTION_OUTGOING);
        if (!call.data)
            abort();
        call.data->type = VELK_CALL_TYPE_PREARRANGED;
        call.data->codec =
            velk_codec_new(rtp_profile_get_payload(velk_codec_get_profile(), kPayloadTypes[codec % 3]));
        velk_sessions_add_call(fuzz.core->sessions, call.data);
        call.port = velk_call_get_local_rtp_port(call.data);
    });
    return call;
}

/* What the events thread does when the socket is readable, done now for what was sent. */
void receiveSent(FuzzCore& fuzz, const Call& call)
{
    fuzz.onLoop([&] { velk_rtp_on_packet(rtp_session_get_rtp_socket(call.data->rtp_session), EV_READ, call.data); });
}

void pull(FuzzCore& fuzz, const Call& call, size_t samples, uint64_t now)
{
    std::vector<int16_t> buffer(samples);
    velk_playback_t playback = {call.data->jitter_buffer, &fuzz.core->rtp_play_mutex, call.data->audio_buffer,
                                call.data->codec, {nullptr, nullptr, nullptr, nullptr, nullptr}};
    if (velk_playback_pull(&playback, buffer.data(), samples, now) > samples)
        abort();
}

} // namespace

VELK_FUZZ_LEAK_CHECK_AT_EXIT_ONLY

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    FuzzCore& fuzz = connectedCore();
    Call call = newCall(fuzz, data[0]);
    uint64_t now = velk_playback_now();
    bool unread = false;
    for (size_t at = 1; at + 2 <= size;) {
        const uint8_t op = data[at] % 4;
        const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
        const uint8_t* bytes = data + at + 2;
        at += 2 + length;
        if (op == 0 || (op == 1 && length >= 5)) {
            std::vector<uint8_t> packet =
                op == 0 ? std::vector<uint8_t>(bytes, bytes + length) : rtpPacket(bytes, bytes + 5, length - 5);
            sendTo(call.port, packet.data(), packet.size());
            unread = true;
            continue;
        }
        if (unread)
            receiveSent(fuzz, call);
        unread = false;
        if (op == 2) {
            now += 400u * (1 + (length > 0 ? bytes[0] : 0)); // up to 13 s on
            pull(fuzz, call, 1 + (length > 1 ? bytes[1] * 8u : 799u), now);
            int16_t block[800];
            (void)velk_rtp_audio_get(call.data, block, 800);
        } else if (op == 3) {
            velk_rtp_audio_reset(call.data);
        }
    }
    if (unread)
        receiveSent(fuzz, call);
    fuzz.onLoop([&] {
        velk_sessions_remove_call(fuzz.core->sessions, call.data, VELK_CALL_END_LOCAL);
        velk_call_unref(call.data);
    });
    return 0;
}
