/*
 * Lets a test see which visitor overload an event reached and what it carried. Each visit raises
 * the counter, overwrites the kind name and type code, then copies the payload that event has.
 * Payload fields the event does not supply keep their values from earlier visits, so a check on
 * them needs a fresh recorder.
 */
#ifndef VELK_TEST_EVENT_RECORDER_H
#define VELK_TEST_EVENT_RECORDER_H

#include <string>

#include "velk_event.h"

/* Notes which kind's operation a visit reached, with the payload it carried. */
class KindRecorder : public VelkEventVisitor {
public:
    std::string kind;
    /* The event's type(), -1 before the first visit; the code of a failed registration goes into
       `value` instead. */
    int code = -1;
    int value = 0;
    VelkCall call;
    VelkMessage message;
    VelkContact contact;
    /* Not reset between visits: 1 after a single event shows that it reached one operation and no
       second one. */
    int calls = 0;

/* The variadic part holds statements that run after the common ones, so two assignments are joined
   by a semicolon; left out, it becomes an empty statement. For VelkCallEndedEvent, kind becomes
   "VelkCallEndedEvent", then call and value are set. */
#define RECORD(Kind, ...)                                                                          \
    void visit(const Kind& event) override                                                         \
    {                                                                                              \
        ++calls;                                                                                   \
        kind = #Kind;                                                                              \
        code = event.type();                                                                       \
        __VA_ARGS__;                                                                               \
    }
    RECORD(VelkSipRegisteredEvent, value = event.value())
    RECORD(VelkSipUnregisteredEvent, value = event.value())
    RECORD(VelkSipRegisteringEvent, value = event.value())
    RECORD(VelkSipRegistrationFailedEvent, value = event.code())
    RECORD(VelkCallIncomingEvent, call = event.call())
    RECORD(VelkCallOutgoingEvent, call = event.call())
    RECORD(VelkCallEstablishedEvent, call = event.call())
    RECORD(VelkCallEndedEvent, call = event.call(); value = event.reason())
    RECORD(VelkCallUserStatusEvent, call = event.call())
    RECORD(VelkTalkburstGrantedEvent, call = event.call())
    RECORD(VelkTalkburstIdleEvent, call = event.call())
    RECORD(VelkTalkburstTakenEvent, call = event.call())
    RECORD(VelkTalkburstDeniedEvent, call = event.call())
    RECORD(VelkTalkburstRevokedEvent, call = event.call())
    RECORD(VelkActiveCallEvent, call = event.call())
    RECORD(VelkMessageReceivedEvent, message = event.message())
    RECORD(VelkMessagePendingEvent, message = event.message())
    RECORD(VelkMessageSentEvent, message = event.message())
    RECORD(VelkMessageErrorEvent, message = event.message())
    RECORD(VelkStatusPublishedEvent, value = event.value())
    RECORD(VelkLocationPublishedEvent)
    RECORD(VelkContactsChangedEvent, value = event.kind(); contact = event.contact())
    RECORD(VelkContactsErrorEvent, value = event.error(); contact = event.contact())
    RECORD(VelkReconnectTimerTickEvent, value = event.remaining())
    RECORD(VelkReconnectTimerDoneEvent)
    RECORD(VelkPocConnectedEvent)
    RECORD(VelkPocDisconnectedEvent)
    RECORD(VelkStatusLocationRefreshEvent)
#undef RECORD
};

#endif
