#ifndef PTT_GROUP_ADVERTISEMENT_H
#define PTT_GROUP_ADVERTISEMENT_H

#include <functional>

#include "velk.h"

/* Announcing a group to chosen users: one group advertisement message to each of them, handed
 * to the message service in the order given, then the "message_sent" sound and the notice
 * that they went out (also when nobody was chosen). Delivery reports reach the chat screens,
 * not this. Main thread. */
namespace GroupAdvertisement {

/* The number of messages handed over. `afterSending`, when given, runs between the last
 * message and the sound (the recipient list closes there). */
int send(const VelkGroup& group, const VelkList<VelkUser>& recipients,
         const std::function<void()>& afterSending = {});

} // namespace GroupAdvertisement

#endif
