// Feeds arbitrary bytes, as a conference NOTIFY body, into a call's participant set that
// already holds a few users, as full and as newer information.
#include <cstddef>
#include <cstdint>
#include <string>

#include "velk_call.h"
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
    VelkConferenceInfo info(body.c_str());
    if (!info.isValid())
        return 0;
    VelkUserFactory users;
    VelkUser myself = users.user("sip:me@poc.test", "Me");
    QSet<VelkUser> participants;
    participants.insert(users.user("sip:a@poc.test", "A"));
    participants.insert(users.user("sip:b@poc.test", "B"));
    int32_t version = info.version() - 1;
    velk_conference_participants_apply(participants, version, info, users, myself);
    // The same body again must change nothing.
    velk_conference_participants_apply(participants, version, info, users, myself);
    for (const VelkUser& user : VelkList<VelkUser>::sortedUnique(VelkList<VelkUser>::fromSet(participants)).elements())
        (void)user.uri();
    return 0;
}
