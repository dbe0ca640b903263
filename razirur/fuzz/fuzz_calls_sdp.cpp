// Feeds arbitrary bytes, as a received SDP body, through what the engine does with an offer
// or answer: read the peer's address, ports, timing and m-lines, choose a codec, print our
// answer in those m-lines.
#include <cstddef>
#include <cstdint>
#include <string>

#include <osipparser2/osip_port.h>

#include "velk_codec.h"
#include "velk_codec_opus.h"
#include "velk_log.h"
#include "velk_sdp.h"

namespace {

void discardLog(int, const char*) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    velk_log_set_callback(discardLog);
    velk_codec_init();
    const std::string body(reinterpret_cast<const char*>(data), size);
    sdp_message_t* sdp = velk_sdp_parse(body.c_str());
    if (!sdp)
        return 0;
    VelkSdpRemote remote = velk_sdp_read_remote(sdp);
    velk_codec_t* codec = velk_codec_new_from_media(sdp, "audio", &velk_payload_type_opus);
    VelkSdpLocal local;
    local.own_address = "sip:fuzz@poc.test";
    local.local_ip = remote.address.isEmpty() ? QByteArray("127.0.0.1") : remote.address;
    local.rtp_port = static_cast<uint16_t>(remote.rtp_port);
    if (remote.ptime > 0)
        local.ptime = remote.ptime;
    local.codec = codec;
    local.payload_number = codec ? velk_sdp_payload_number(sdp, codec) : -1;
    local.media_lines = velk_sdp_read_media_lines(sdp); // answered in the offer's m-lines
    char* answer = velk_sdp_build(local);
    osip_free(answer);
    if (codec)
        velk_codec_free(codec);
    sdp_message_free(sdp);
    return 0;
}
