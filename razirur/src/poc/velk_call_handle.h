#ifndef VELK_CALL_HANDLE_H
#define VELK_CALL_HANDLE_H

#include <cstdint>

#include "velk_call.h"

/* What the call handle gives the engine beyond its public operations; each reads the call
 * record of the session layer. */

/* Logs one info line with the peer and the RTP statistics of the call; nothing for a null
 * handle. */
void velk_call_log_stats(const VelkCall& call);
velk_call_stats velk_call_get_stats(const VelkCall& call);
/* Heap copies for event data; the receiver deletes them. */
VelkContact* velk_call_contact_new(VelkCallData* call);
VelkContact* velk_call_participant_user_new(VelkCallData* call, uint32_t ssrc);

/* The call's participants from a conference NOTIFY body; raises event 11 when applied. */
void velk_call_update_participants(VelkCallData* call, const VelkConferenceInfo& info);

#endif
