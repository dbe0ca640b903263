/*
 * Defines the events the core reports, as small values that share reference-counted data.
 * Constructing a kind allocates its data, copies the payload in and stamps the event code; after
 * that the data is only read. The value can then travel as a plain VelkEvent, for instance into
 * VelkEventHandler::handle(). Calling accept() goes through the virtual accept() of the data,
 * which rebuilds the concrete kind around the same data and passes it to the matching visit()
 * overload. A new kind therefore needs a code, a class and a visit() operation in both
 * VelkEventVisitor and NoopEventVisitor.
 */
#ifndef VELK_EVENT_H
#define VELK_EVENT_H

#include <cstdint>

#include <QExplicitlySharedDataPointer>
#include <QSharedData>

#include "velk_call.h"
#include "velk_contact.h"
#include "velk_message.h"

/* Event codes: what the notification callback receives, and the code stored in an event. */
typedef int velk_event_type_t;
/* The values are explicit because they reach the notification callback, so a new code must not
   renumber the old ones. 9, 10 and 30 are not assigned. Codes 7, 16 to 18 and 27 to 29 have no
   event class in this header. */
enum {
    VELK_EVENT_SIP_REGISTERED = 0,
    VELK_EVENT_SIP_UNREGISTERED = 1,
    VELK_EVENT_SIP_REGISTERING = 2,
    VELK_EVENT_SIP_REGISTRATION_FAILED = 3,
    VELK_EVENT_CALL_INCOMING = 4,
    VELK_EVENT_CALL_OUTGOING = 5,
    VELK_EVENT_CALL_ESTABLISHED = 6,
    VELK_EVENT_CONFERENCE_SUBSCRIBED = 7,
    VELK_EVENT_CALL_ENDED = 8,
    VELK_EVENT_CALL_USER_STATUS = 11,
    VELK_EVENT_MESSAGE_RECEIVED = 12,
    VELK_EVENT_MESSAGE_PENDING = 13,
    VELK_EVENT_MESSAGE_SENT = 14,
    VELK_EVENT_MESSAGE_ERROR = 15,
    VELK_EVENT_PRESENCE_SUBSCRIBED = 16,
    VELK_EVENT_USER_LOCATION = 17,
    VELK_EVENT_USER_PRESENCE = 18,
    VELK_EVENT_STATUS_PUBLISHED = 19,
    VELK_EVENT_LOCATION_PUBLISHED = 20,
    VELK_EVENT_TALKBURST_GRANTED = 21,
    VELK_EVENT_TALKBURST_IDLE = 22,
    VELK_EVENT_TALKBURST_TAKEN = 23,
    VELK_EVENT_TALKBURST_DENIED = 24,
    VELK_EVENT_TALKBURST_REVOKED = 25,
    VELK_EVENT_ACTIVE_CALL = 26,
    VELK_EVENT_PLAYBACK_STARTED = 27,
    VELK_EVENT_RECORDING_FINISHED = 28,
    VELK_EVENT_XDM_STATE = 29,
    VELK_EVENT_CONTACTS_CHANGED = 31,
    VELK_EVENT_CONTACTS_ERROR = 32,
    VELK_EVENT_RECONNECT_TIMER_TICK = 33,
    VELK_EVENT_RECONNECT_TIMER_DONE = 34,
    VELK_EVENT_POC_CONNECTED = 35,
    VELK_EVENT_POC_DISCONNECTED = 36,
    VELK_EVENT_STATUS_LOCATION_REFRESH = 37,
};

/* What changed in a contacts event. */
enum {
    /* Numbering starts at 1, which leaves 0 for the kind() of a contacts event without data. */
    VELK_CONTACTS_ADDED = 1,
    VELK_CONTACTS_REPLACED_SAME_URI = 2,
    VELK_CONTACTS_REMOVED = 3,
    VELK_CONTACTS_REPLACED_OTHER_URI = 4,
};

/* Declared ahead because the data classes name it in accept(), while its own operations need the
   kinds defined further down. */
class VelkEventVisitor;

/* The shared data behind an event; its class is the event's kind. */
class VelkEventData : public QSharedData {
public:
    VelkEventData() = default;
    /* Handles refer to one object by its count, so the data is never duplicated. */
    VelkEventData(const VelkEventData&) = delete;
    VelkEventData& operator=(const VelkEventData&) = delete;
    /* The last handle to go may be a plain VelkEvent, which deletes the data through this base;
       the virtual destructor lets the payload be destroyed too. */
    virtual ~VelkEventData() = default;
    virtual void accept(VelkEventVisitor& visitor) const = 0;

    /* Written by the VelkEvent constructor that takes a code. 0 is itself a real code,
       VELK_EVENT_SIP_REGISTERED, so new data has to go through that constructor to report its own
       kind. */
    int32_t type = 0;
};

/* The event value: cheap to copy, and a plain VelkEvent copied from any kind still reaches
 * that kind's visit operation, because the kind lives in the data. */
class VelkEvent {
public:
    /* A null event: type() gives -1 and accept() calls no visitor. */
    VelkEvent() = default;
    /* For freshly allocated data, before any other handle shares it, since the write to type is
       not locked. Null data is allowed and gives a null event. */
    VelkEvent(VelkEventData* data, int code);
    /* Wraps data that already carries its code and leaves type untouched. Rebuilding a kind during
       a visit relies on this, because other threads may be reading the same data. */
    explicit VelkEvent(VelkEventData* data) : d(data) {}
    VelkEvent(const VelkEvent& other) = default;
    VelkEvent& operator=(const VelkEvent& other) = default;
    virtual ~VelkEvent() = default;

    void accept(VelkEventVisitor& visitor) const;
    bool isNull() const { return !d; }
    /* The event's code; -1 for an event without data. */
    int type() const { return d ? d->type : -1; }

protected:
    /* Explicit sharing means that access through a non-const handle never clones the data, which
       could not be copied anyway. The count is atomic, so separate copies of an event may be held
       and dropped on different threads. */
    QExplicitlySharedDataPointer<VelkEventData> d;
};

/* ---- payloads ---- */

struct VelkEventIntPayload {
    /* The meaning depends on the kind: a service state, a presence status code or the seconds
       remaining. */
    int value;
};
struct VelkEventCallPayload {
    VelkCall call;
};
struct VelkEventCallEndedPayload {
    VelkCall call;
    int reason;
};
struct VelkEventMessagePayload {
    VelkMessage message;
};
struct VelkEventContactsChangedPayload {
    /* One of the VELK_CONTACTS_ values. */
    int kind;
    /* A handle, so a user or group stored here keeps its own data class and operations. It also
       shares live data: a name changed after the event was created is seen through the event. */
    VelkContact contact;
};
struct VelkEventContactsErrorPayload {
    int kind;
    VelkContact contact;
    int error;
};

/* The data class of a kind with a payload, written once at construction. */
template <typename Kind, typename Payload>
class VelkEventPayloadData : public VelkEventData {
public:
    /* The parameter hides the member of the same name; the initializer copies the parameter into
       the member. */
    explicit VelkEventPayloadData(const Payload& payload) : payload(payload) {}
    /* Kind is a template argument so that the body can name the concrete event class and so select
       its visit() overload. It is defined after the visitor, whose operations it needs. */
    void accept(VelkEventVisitor& visitor) const override;

    /* Const, so every handle on any thread can read it without a lock. For calls, messages and
       contacts this fixes the handle that is stored, not the state behind it. */
    const Payload payload;
};

/* The data class of a kind without a payload. */
template <typename Kind>
class VelkEventEmptyData : public VelkEventData {
public:
    void accept(VelkEventVisitor& visitor) const override;
};

/* A kind with a payload holds a second pointer, typed to its data, to the same data. */
template <typename Kind, typename Payload, int Code>
class VelkPayloadEvent : public VelkEvent {
public:
    /* Each kind gets its own data type, even where two kinds share a payload struct:
       VelkSipRegisteredEvent::Data and VelkStatusPublishedEvent::Data are different classes, and
       that difference drives the dispatch. */
    typedef VelkEventPayloadData<Kind, Payload> Data;
    /* The kind's code as a compile-time constant, available without an event object. */
    enum { CODE = Code };

protected:
    /* Delegates so that the single new object reaches both pointers. Each of them adds one to a
       count that starts at zero, so a fresh event holds two references and the data goes when the
       last handle does. */
    explicit VelkPayloadEvent(const Payload& payload) : VelkPayloadEvent(new Data(payload), Code) {}
    /* Used to wrap existing data; the code is not written again. Null data gives a null event
       whose payload() is null. */
    explicit VelkPayloadEvent(Data* data) : VelkEvent(data), typed(data) {}
    /* The pointer is good only while some handle keeps the data alive, so the accessors of the
       kinds return copies. */
    const Payload* payload() const { return typed ? &typed->payload : nullptr; }

private:
    VelkPayloadEvent(Data* data, int code) : VelkEvent(data, code), typed(data) {}

    /* Must refer to the same object as d. It spares the accessors a downcast; a copy to plain
       VelkEvent drops this pointer, but d still keeps the data. */
    QExplicitlySharedDataPointer<Data> typed;
};

/* Counterpart for kinds that carry no values. With no payload to reach, the base pointer is enough
   and a fresh event holds one reference. */
template <typename Kind, int Code>
class VelkEmptyEvent : public VelkEvent {
public:
    typedef VelkEventEmptyData<Kind> Data;
    enum { CODE = Code };

protected:
    /* Allocates data even though there is nothing to store: the data's class and code are what
       identify the event. */
    VelkEmptyEvent() : VelkEvent(new Data, Code) {}
    explicit VelkEmptyEvent(Data* data) : VelkEvent(data) {}
};

/* ---- the kinds ---- */

#define VELK_INT_EVENT(Kind, Code)                                                             \
    class Kind : public VelkPayloadEvent<Kind, VelkEventIntPayload, Code> {                    \
    public:                                                                                    \
        explicit Kind(int value) : VelkPayloadEvent(VelkEventIntPayload{value}) {}             \
        explicit Kind(Data* data) : VelkPayloadEvent(data) {}                                  \
        Kind(const Kind& other) = default;                                                     \
        Kind& operator=(const Kind& other) = default;                                          \
        int value() const { return payload() ? payload()->value : 0; }                         \
    };                                                                                         \
    typedef Kind::Data Kind##Data

/* Generates a kind whose payload is one call, plus a KindData alias. The closing typedef has no
   semicolon, so each use must supply it. Without data, call() returns a default VelkCall. */
#define VELK_CALL_EVENT(Kind, Code)                                                            \
    class Kind : public VelkPayloadEvent<Kind, VelkEventCallPayload, Code> {                   \
    public:                                                                                    \
        explicit Kind(const VelkCall& call) : VelkPayloadEvent(VelkEventCallPayload{call}) {}  \
        explicit Kind(Data* data) : VelkPayloadEvent(data) {}                                  \
        Kind(const Kind& other) = default;                                                     \
        Kind& operator=(const Kind& other) = default;                                          \
        VelkCall call() const { return payload() ? payload()->call : VelkCall(); }             \
    };                                                                                         \
    typedef Kind::Data Kind##Data

/* The same pattern for a single message; message() returns a default VelkMessage when there is no
   data. */
#define VELK_MESSAGE_EVENT(Kind, Code)                                                         \
    class Kind : public VelkPayloadEvent<Kind, VelkEventMessagePayload, Code> {                \
    public:                                                                                    \
        explicit Kind(const VelkMessage& message)                                              \
            : VelkPayloadEvent(VelkEventMessagePayload{message}) {}                            \
        explicit Kind(Data* data) : VelkPayloadEvent(data) {}                                  \
        Kind(const Kind& other) = default;                                                     \
        Kind& operator=(const Kind& other) = default;                                          \
        VelkMessage message() const { return payload() ? payload()->message : VelkMessage(); } \
    };                                                                                         \
    typedef Kind::Data Kind##Data

/* The default constructor of such a kind makes a real event with data and a code, whereas a
   default VelkEvent is null. */
#define VELK_EMPTY_EVENT(Kind, Code)                                                           \
    class Kind : public VelkEmptyEvent<Kind, Code> {                                           \
    public:                                                                                    \
        Kind() = default;                                                                      \
        explicit Kind(Data* data) : VelkEmptyEvent(data) {}                                    \
        Kind(const Kind& other) = default;                                                     \
        Kind& operator=(const Kind& other) = default;                                          \
    };                                                                                         \
    typedef Kind::Data Kind##Data

/* SIP registration: the payload is the SIP service state that was entered. */
VELK_INT_EVENT(VelkSipRegisteredEvent, VELK_EVENT_SIP_REGISTERED);
VELK_INT_EVENT(VelkSipUnregisteredEvent, VELK_EVENT_SIP_UNREGISTERED);
VELK_INT_EVENT(VelkSipRegisteringEvent, VELK_EVENT_SIP_REGISTERING);

/* Written out because its accessor is code(), where the macro would generate value(). Do not
   confuse code() with type(): an event built with state 7 has code() 7 and type() 3. */
class VelkSipRegistrationFailedEvent
    : public VelkPayloadEvent<VelkSipRegistrationFailedEvent, VelkEventIntPayload, VELK_EVENT_SIP_REGISTRATION_FAILED> {
public:
    explicit VelkSipRegistrationFailedEvent(int state) : VelkPayloadEvent(VelkEventIntPayload{state}) {}
    explicit VelkSipRegistrationFailedEvent(Data* data) : VelkPayloadEvent(data) {}
    VelkSipRegistrationFailedEvent(const VelkSipRegistrationFailedEvent& other) = default;
    VelkSipRegistrationFailedEvent& operator=(const VelkSipRegistrationFailedEvent& other) = default;
    /* The error state in which the connection attempt ended. */
    int code() const { return payload() ? payload()->value : 0; }
};
/* Follows the KindData naming of the macros, so that every kind has such an alias. */
typedef VelkSipRegistrationFailedEvent::Data VelkSipRegistrationFailedEventData;

VELK_CALL_EVENT(VelkCallIncomingEvent, VELK_EVENT_CALL_INCOMING);
VELK_CALL_EVENT(VelkCallOutgoingEvent, VELK_EVENT_CALL_OUTGOING);
VELK_CALL_EVENT(VelkCallEstablishedEvent, VELK_EVENT_CALL_ESTABLISHED);

/* Carries the reason beside the call. Without data reason() is 0 and call() is a default VelkCall;
   isNull() tells that case from a real reason of 0. */
class VelkCallEndedEvent
    : public VelkPayloadEvent<VelkCallEndedEvent, VelkEventCallEndedPayload, VELK_EVENT_CALL_ENDED> {
public:
    /* The braces fill the payload in the order its fields are declared, so reordering
       VelkEventCallEndedPayload means changing this too. */
    VelkCallEndedEvent(const VelkCall& call, int reason) : VelkPayloadEvent(VelkEventCallEndedPayload{call, reason}) {}
    explicit VelkCallEndedEvent(Data* data) : VelkPayloadEvent(data) {}
    VelkCallEndedEvent(const VelkCallEndedEvent& other) = default;
    VelkCallEndedEvent& operator=(const VelkCallEndedEvent& other) = default;
    VelkCall call() const { return payload() ? payload()->call : VelkCall(); }
    /* The call's end reason. */
    int reason() const { return payload() ? payload()->reason : 0; }
};
typedef VelkCallEndedEvent::Data VelkCallEndedEventData;

/* Only the call is carried, so a receiver has to read any further detail from the call itself. */
VELK_CALL_EVENT(VelkCallUserStatusEvent, VELK_EVENT_CALL_USER_STATUS);
/* The five talkburst kinds have identical payloads; the outcome is told only by the class, or by
   type(), 21 to 25. */
VELK_CALL_EVENT(VelkTalkburstGrantedEvent, VELK_EVENT_TALKBURST_GRANTED);
VELK_CALL_EVENT(VelkTalkburstIdleEvent, VELK_EVENT_TALKBURST_IDLE);
VELK_CALL_EVENT(VelkTalkburstTakenEvent, VELK_EVENT_TALKBURST_TAKEN);
VELK_CALL_EVENT(VelkTalkburstDeniedEvent, VELK_EVENT_TALKBURST_DENIED);
VELK_CALL_EVENT(VelkTalkburstRevokedEvent, VELK_EVENT_TALKBURST_REVOKED);
/* The new active call; a null call when none is active. */
VELK_CALL_EVENT(VelkActiveCallEvent, VELK_EVENT_ACTIVE_CALL);

/* The four message kinds differ only in class and code, 12 to 15; each carries the message
   concerned. */
VELK_MESSAGE_EVENT(VelkMessageReceivedEvent, VELK_EVENT_MESSAGE_RECEIVED);
VELK_MESSAGE_EVENT(VelkMessagePendingEvent, VELK_EVENT_MESSAGE_PENDING);
VELK_MESSAGE_EVENT(VelkMessageSentEvent, VELK_EVENT_MESSAGE_SENT);
VELK_MESSAGE_EVENT(VelkMessageErrorEvent, VELK_EVENT_MESSAGE_ERROR);

/* The status code of the published presence (0 unknown, 1 offline, 2 do-not-disturb, 3 online). */
VELK_INT_EVENT(VelkStatusPublishedEvent, VELK_EVENT_STATUS_PUBLISHED);
/* Carries no position: the receiver learns only that the publication took place. */
VELK_EMPTY_EVENT(VelkLocationPublishedEvent, VELK_EVENT_LOCATION_PUBLISHED);

class VelkContactsChangedEvent
    : public VelkPayloadEvent<VelkContactsChangedEvent, VelkEventContactsChangedPayload, VELK_EVENT_CONTACTS_CHANGED> {
public:
    /* Any contact handle is accepted, users and groups included, and is stored as a plain
       VelkContact on the same data. */
    VelkContactsChangedEvent(int kind, const VelkContact& contact)
        : VelkPayloadEvent(VelkEventContactsChangedPayload{kind, contact}) {}
    explicit VelkContactsChangedEvent(Data* data) : VelkPayloadEvent(data) {}
    VelkContactsChangedEvent(const VelkContactsChangedEvent& other) = default;
    VelkContactsChangedEvent& operator=(const VelkContactsChangedEvent& other) = default;
    int kind() const { return payload() ? payload()->kind : 0; }
    /* The copy shares the contact's data, so setting its name or URI changes that contact for
       every other holder. */
    VelkContact contact() const { return payload() ? payload()->contact : VelkContact(); }
};
typedef VelkContactsChangedEvent::Data VelkContactsChangedEventData;

class VelkContactsErrorEvent
    : public VelkPayloadEvent<VelkContactsErrorEvent, VelkEventContactsErrorPayload, VELK_EVENT_CONTACTS_ERROR> {
public:
    /* kind and error are both int, so swapping them still compiles; the order is kind, contact,
       error. */
    VelkContactsErrorEvent(int kind, const VelkContact& contact, int error)
        : VelkPayloadEvent(VelkEventContactsErrorPayload{kind, contact, error}) {}
    explicit VelkContactsErrorEvent(Data* data) : VelkPayloadEvent(data) {}
    VelkContactsErrorEvent(const VelkContactsErrorEvent& other) = default;
    VelkContactsErrorEvent& operator=(const VelkContactsErrorEvent& other) = default;
    int kind() const { return payload() ? payload()->kind : 0; }
    VelkContact contact() const { return payload() ? payload()->contact : VelkContact(); }
    /* 0 when the event has no data. */
    int error() const { return payload() ? payload()->error : 0; }
};
typedef VelkContactsErrorEvent::Data VelkContactsErrorEventData;

/* An int payload under the accessor name remaining(): an event built with 5 has remaining() 5 and
   type() 33. */
class VelkReconnectTimerTickEvent
    : public VelkPayloadEvent<VelkReconnectTimerTickEvent, VelkEventIntPayload, VELK_EVENT_RECONNECT_TIMER_TICK> {
public:
    explicit VelkReconnectTimerTickEvent(int remaining) : VelkPayloadEvent(VelkEventIntPayload{remaining}) {}
    explicit VelkReconnectTimerTickEvent(Data* data) : VelkPayloadEvent(data) {}
    VelkReconnectTimerTickEvent(const VelkReconnectTimerTickEvent& other) = default;
    VelkReconnectTimerTickEvent& operator=(const VelkReconnectTimerTickEvent& other) = default;
    /* Whole seconds left before the SIP service reconnects. */
    int remaining() const { return payload() ? payload()->value : 0; }
};
typedef VelkReconnectTimerTickEvent::Data VelkReconnectTimerTickEventData;

/* A kind of its own, distinct from a tick whose remaining() is 0. */
VELK_EMPTY_EVENT(VelkReconnectTimerDoneEvent, VELK_EVENT_RECONNECT_TIMER_DONE);
VELK_EMPTY_EVENT(VelkPocConnectedEvent, VELK_EVENT_POC_CONNECTED);
VELK_EMPTY_EVENT(VelkPocDisconnectedEvent, VELK_EVENT_POC_DISCONNECTED);
VELK_EMPTY_EVENT(VelkStatusLocationRefreshEvent, VELK_EVENT_STATUS_LOCATION_REFRESH);

#undef VELK_INT_EVENT
#undef VELK_CALL_EVENT
#undef VELK_MESSAGE_EVENT
#undef VELK_EMPTY_EVENT

/* ---- visiting ---- */

/* One operation per kind, in the order of the kinds above. */
class VelkEventVisitor {
public:
    virtual ~VelkEventVisitor() = default;
    /* The overload is chosen at compile time from the concrete kind that accept() rebuilds. That
       event is a local of accept(), so a visitor that wants to keep it must copy it, not store its
       address. All operations are pure, so adding one breaks every direct implementer until it
       handles the new kind. */
    virtual void visit(const VelkSipRegisteredEvent& event) = 0;
    virtual void visit(const VelkSipUnregisteredEvent& event) = 0;
    virtual void visit(const VelkSipRegisteringEvent& event) = 0;
    virtual void visit(const VelkSipRegistrationFailedEvent& event) = 0;
    virtual void visit(const VelkCallIncomingEvent& event) = 0;
    virtual void visit(const VelkCallOutgoingEvent& event) = 0;
    virtual void visit(const VelkCallEstablishedEvent& event) = 0;
    virtual void visit(const VelkCallEndedEvent& event) = 0;
    virtual void visit(const VelkCallUserStatusEvent& event) = 0;
    virtual void visit(const VelkTalkburstGrantedEvent& event) = 0;
    virtual void visit(const VelkTalkburstIdleEvent& event) = 0;
    virtual void visit(const VelkTalkburstTakenEvent& event) = 0;
    virtual void visit(const VelkTalkburstDeniedEvent& event) = 0;
    virtual void visit(const VelkTalkburstRevokedEvent& event) = 0;
    virtual void visit(const VelkActiveCallEvent& event) = 0;
    virtual void visit(const VelkMessageReceivedEvent& event) = 0;
    virtual void visit(const VelkMessagePendingEvent& event) = 0;
    virtual void visit(const VelkMessageSentEvent& event) = 0;
    virtual void visit(const VelkMessageErrorEvent& event) = 0;
    virtual void visit(const VelkStatusPublishedEvent& event) = 0;
    virtual void visit(const VelkLocationPublishedEvent& event) = 0;
    virtual void visit(const VelkContactsChangedEvent& event) = 0;
    virtual void visit(const VelkContactsErrorEvent& event) = 0;
    virtual void visit(const VelkReconnectTimerTickEvent& event) = 0;
    virtual void visit(const VelkReconnectTimerDoneEvent& event) = 0;
    virtual void visit(const VelkPocConnectedEvent& event) = 0;
    virtual void visit(const VelkPocDisconnectedEvent& event) = 0;
    virtual void visit(const VelkStatusLocationRefreshEvent& event) = 0;
};

/* Base for visitors interested in a few kinds: override those and the rest are ignored. A kind
   added later is then ignored silently as well, while a direct VelkEventVisitor subclass would
   stop compiling. */
class NoopEventVisitor : public VelkEventVisitor {
public:
    void visit(const VelkSipRegisteredEvent&) override {}
    void visit(const VelkSipUnregisteredEvent&) override {}
    void visit(const VelkSipRegisteringEvent&) override {}
    void visit(const VelkSipRegistrationFailedEvent&) override {}
    void visit(const VelkCallIncomingEvent&) override {}
    void visit(const VelkCallOutgoingEvent&) override {}
    void visit(const VelkCallEstablishedEvent&) override {}
    void visit(const VelkCallEndedEvent&) override {}
    void visit(const VelkCallUserStatusEvent&) override {}
    void visit(const VelkTalkburstGrantedEvent&) override {}
    void visit(const VelkTalkburstIdleEvent&) override {}
    void visit(const VelkTalkburstTakenEvent&) override {}
    void visit(const VelkTalkburstDeniedEvent&) override {}
    void visit(const VelkTalkburstRevokedEvent&) override {}
    void visit(const VelkActiveCallEvent&) override {}
    void visit(const VelkMessageReceivedEvent&) override {}
    void visit(const VelkMessagePendingEvent&) override {}
    void visit(const VelkMessageSentEvent&) override {}
    void visit(const VelkMessageErrorEvent&) override {}
    void visit(const VelkStatusPublishedEvent&) override {}
    void visit(const VelkLocationPublishedEvent&) override {}
    void visit(const VelkContactsChangedEvent&) override {}
    void visit(const VelkContactsErrorEvent&) override {}
    void visit(const VelkReconnectTimerTickEvent&) override {}
    void visit(const VelkReconnectTimerDoneEvent&) override {}
    void visit(const VelkPocConnectedEvent&) override {}
    void visit(const VelkPocDisconnectedEvent&) override {}
    void visit(const VelkStatusLocationRefreshEvent&) override {}
};

/* Placed after the visitor because the call to visit() needs the complete class. */
template <typename Kind, typename Payload>
void VelkEventPayloadData<Kind, Payload>::accept(VelkEventVisitor& visitor) const
{
    /* The kind's constructor takes non-const data, hence the cast; nothing is written, as this
       constructor leaves type alone and the payload is const. The data must already be owned by a
       handle: the local event adds two references and drops them on return, so a count of 1 goes
       to 3 and back to 1. Starting from 0, the data would delete itself here. */
    const Kind event(const_cast<VelkEventPayloadData*>(this));
    visitor.visit(event);
}

template <typename Kind>
void VelkEventEmptyData<Kind>::accept(VelkEventVisitor& visitor) const
{
    /* The same rebuilding with a single added reference; here too a handle must already own the
       data. */
    const Kind event(const_cast<VelkEventEmptyData*>(this));
    visitor.visit(event);
}

/* The application's receiver of event objects; the core owns the installed one. */
class VelkEventHandler {
public:
    /* Virtual because the owner deletes the handler through this base class. */
    virtual ~VelkEventHandler() = default;
    /* One entry point for all kinds. An implementation can switch on type() or pass a visitor to
       event.accept(), and should copy the event if it needs it after returning; the copy shares
       the data. */
    virtual void handle(const VelkEvent& event) = 0;
};

/* Drops every event, so it can stand in where a handler object is required but nobody listens. */
class NoopEventHandler : public VelkEventHandler {
public:
    void handle(const VelkEvent&) override {}
};

#endif
