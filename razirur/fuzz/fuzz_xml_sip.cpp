// Feeds arbitrary bytes, as a NUL-terminated body, to every reader of SIP bodies.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <libxml/globals.h>

#include "velk_group.h"
#include "velk_log.h"
#include "velk_user_factory.h"
#include "velk_xml_sip.h"

namespace {

void discardLog(int, const char*) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    velk_log_set_callback(discardLog);
    const std::string body(reinterpret_cast<const char*>(data), size);

    xmlChar* state = nullptr;
    xmlChar* event = nullptr;
    velk_xml_parse_reginfo(body.c_str(), &state, &event);
    xmlFree(state);
    xmlFree(event);

    VelkConferenceInfo conference(body.c_str());
    for (const VelkParticipantInfo& participant : conference.participants().elements())
        (void)velk_participant_status_name(participant.status);

    VelkUserFactory factory;
    VelkUser user;
    velk_xml_parse_pidf(user, body.c_str(), &factory);
    (void)user.location().isValid();

    // A resource list: the bytes as its RLMI root, which may name the same bytes as a PIDF part.
    (void)velk_xml_parse_rlmi(body.c_str()).resources.size();
    const QByteArray content(reinterpret_cast<const char*>(data), static_cast<int>(size));
    const std::vector<VelkBodyPart> parts = {{"application/rlmi+xml", "list", content},
                                             {"application/pidf+xml", "p", content}};
    (void)velk_xml_parse_presence_list(parts, "list", &factory).size();

    std::unique_ptr<VelkGroup> group(velk_xml_parse_group_advertisement(body.c_str()));
    if (group)
        (void)group->type();
    return 0;
}
