/*
 * Checks how events are built from the engine's numeric codes or from typed classes, and that
 * accept leads each to the right visit overload. velk_event_from_code turns a code and two
 * integers into a VelkEvent, which is null for codes without an emitted kind; KindRecorder then
 * notes the kind, code and payload it was visited with. The kind lives in data shared between
 * copies, so a plain VelkEvent still dispatches as what it was made from. CallObject exposes its
 * reference count, which shows whether events and recorders have let go of a call.
 */
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "event_recorder.h"
#include "velk_event.h"
#include "velk_event_delivery.h"

namespace {

/* A counted object standing in for the engine's call record: events only count references. */
class CallObject {
public:
    // The callback frees nothing because the header is a member here, not a heap block; the
    // destructor tears it down. The count starts at 1, the reference this object holds itself.
    CallObject() { velk_object_init(&header_, [](velk_object*) {}); }
    ~CallObject() { velk_object_deinit(&header_); }
    VelkCallData* data() { return reinterpret_cast<VelkCallData*>(&header_); }
    intptr_t raw() { return reinterpret_cast<intptr_t>(data()); }
    // Reads the count without the header's mutex, which is enough here because these tests use one
    // thread.
    int references() const { return header_.refcount; }

private:
    velk_object header_;
};

TEST(VelkEventKinds, EveryEmittedCodeBuildsItsKind)
{
    // Covers 0 to 38 without a gap, and -1. Codes 12 to 15, 31, 32, 35 and 36 are null here
    // although they have event classes: those events are constructed and posted directly, not
    // built from a code.
    struct Case {
        int code;
        const char* kind; // null: the code has no kind on the emit path
        bool carriesCall;
    } cases[] = {
        {0, "VelkSipRegisteredEvent", false},      {1, "VelkSipUnregisteredEvent", false},
        {2, "VelkSipRegisteringEvent", false},     {3, "VelkSipRegistrationFailedEvent", false},
        {4, "VelkCallIncomingEvent", true},        {5, "VelkCallOutgoingEvent", true},
        {6, "VelkCallEstablishedEvent", true},     {7, nullptr, false},
        {8, "VelkCallEndedEvent", true},           {9, nullptr, false},
        {10, nullptr, false},                      {11, "VelkCallUserStatusEvent", true},
        {12, nullptr, false},                      {13, nullptr, false},
        {14, nullptr, false},                      {15, nullptr, false},
        {16, nullptr, false},                      {17, nullptr, false},
        {18, nullptr, false},                      {19, "VelkStatusPublishedEvent", false},
        {20, "VelkLocationPublishedEvent", false}, {21, "VelkTalkburstGrantedEvent", true},
        {22, "VelkTalkburstIdleEvent", true},      {23, "VelkTalkburstTakenEvent", true},
        {24, "VelkTalkburstDeniedEvent", true},    {25, "VelkTalkburstRevokedEvent", true},
        {26, "VelkActiveCallEvent", true},         {27, nullptr, false},
        {28, nullptr, false},                      {29, nullptr, false},
        {30, nullptr, false},                      {31, nullptr, false},
        {32, nullptr, false},                      {33, "VelkReconnectTimerTickEvent", false},
        {34, "VelkReconnectTimerDoneEvent", false}, {35, nullptr, false},
        {36, nullptr, false},                      {37, "VelkStatusLocationRefreshEvent", false},
        {38, nullptr, false},                      {-1, nullptr, false},
    };
    CallObject call;
    for (const Case& c : cases) {
        // Kinds that carry a call treat this integer as a pointer and take a reference through it,
        // so they need a real object; 7 would be a wild address. For the others it is a plain
        // number.
        intptr_t a = c.carriesCall ? call.raw() : 7;
        VelkEvent event = velk_event_from_code(c.code, a, 9);
        KindRecorder recorder;
        event.accept(recorder);
        if (!c.kind) {
            EXPECT_TRUE(event.isNull()) << c.code;
            EXPECT_EQ(recorder.calls, 0) << c.code;
            continue;
        }
        EXPECT_EQ(event.type(), c.code);
        EXPECT_EQ(recorder.calls, 1) << c.code;
        EXPECT_EQ(recorder.kind, c.kind) << c.code;
        EXPECT_EQ(recorder.code, c.code);
        if (c.carriesCall) {
            EXPECT_EQ(recorder.call.data(), call.data()) << c.code;
        }
    }
    // The event and recorder of each round are gone by now, and with them their handles, so just
    // the object's own reference is left.
    EXPECT_EQ(call.references(), 1);
}

TEST(VelkEventKinds, PayloadsOfTheEmittedKinds)
{
    CallObject call;
    // The number is taken from a, except for a call's end: there a already holds the call, so the
    // reason comes from b, 11 in the last row.
    struct Case {
        int code;
        intptr_t a, b;
        int value;
    } cases[] = {
        {VELK_EVENT_SIP_REGISTRATION_FAILED, 9, 0, 9},
        {VELK_EVENT_SIP_REGISTERED, 7, 0, 7},
        {VELK_EVENT_STATUS_PUBLISHED, 3, 0, 3},
        {VELK_EVENT_RECONNECT_TIMER_TICK, 8, 0, 8},
        {VELK_EVENT_CALL_ENDED, call.raw(), 11, 11},
    };
    for (const Case& c : cases) {
        KindRecorder recorder;
        velk_event_from_code(c.code, c.a, c.b).accept(recorder);
        EXPECT_EQ(recorder.value, c.value) << c.code;
    }
    KindRecorder active;
    // A zero call pointer does not make the event null: the kind is still visited, with a null
    // call handle.
    velk_event_from_code(VELK_EVENT_ACTIVE_CALL, 0, 0).accept(active);
    EXPECT_EQ(active.kind, "VelkActiveCallEvent");
    EXPECT_TRUE(active.call.isNull());
}

TEST(VelkEventKinds, PostedKindsCarryTheirCodeAndPayload)
{
    VelkMessage message(new VelkTextMessageImpl);
    VelkContact contact("sip:a@x", "A");
    // Storing the typed events as VelkEvent slices them to the base class, so accept has to find
    // the kind through the shared data.
    struct Case {
        VelkEvent event;
        int code;
        const char* kind;
    } cases[] = {
        {VelkMessageReceivedEvent(message), 12, "VelkMessageReceivedEvent"},
        {VelkMessagePendingEvent(message), 13, "VelkMessagePendingEvent"},
        {VelkMessageSentEvent(message), 14, "VelkMessageSentEvent"},
        {VelkMessageErrorEvent(message), 15, "VelkMessageErrorEvent"},
        {VelkContactsChangedEvent(VELK_CONTACTS_REMOVED, contact), 31, "VelkContactsChangedEvent"},
        {VelkContactsErrorEvent(VELK_CONTACTS_ADDED, contact, 2), 32, "VelkContactsErrorEvent"},
        {VelkPocConnectedEvent(), 35, "VelkPocConnectedEvent"},
        {VelkPocDisconnectedEvent(), 36, "VelkPocDisconnectedEvent"},
    };
    for (const Case& c : cases) {
        KindRecorder recorder;
        c.event.accept(recorder);
        EXPECT_EQ(c.event.type(), c.code);
        EXPECT_EQ(recorder.kind, c.kind);
        if (c.code <= 15) {
            EXPECT_EQ(recorder.message.data(), message.data());
        }
        if (c.code == 31 || c.code == 32) {
            EXPECT_TRUE(recorder.contact == contact);
        }
    }
    VelkContactsErrorEvent error(VELK_CONTACTS_ADDED, contact, 2);
    // Compares with bare numbers on purpose: 1 for an added contact and 4 for one replaced under
    // another URI fix the values of the constants.
    EXPECT_EQ(error.kind(), 1);
    EXPECT_EQ(error.error(), 2);
    EXPECT_EQ(VelkContactsChangedEvent(VELK_CONTACTS_REPLACED_OTHER_URI, contact).kind(), 4);
}

TEST(VelkEventKinds, PlainCopyOfAKindStillReachesThatKind)
{
    CallObject call;
    VelkEvent plain;
    {
        // The temporary VelkCall gives its reference back at the end of this statement. The copy
        // below shares the data instead of duplicating it, so two events add one reference, not
        // two.
        VelkCallEndedEvent ended(VelkCall(call.data()), 7);
        plain = ended;
        EXPECT_EQ(call.references(), 2); // one reference, held by the shared data
    }
    // The first event is gone; the copy keeps the data and the call alive.
    KindRecorder recorder;
    plain.accept(recorder);
    EXPECT_EQ(recorder.kind, "VelkCallEndedEvent");
    EXPECT_EQ(recorder.call.data(), call.data());
    EXPECT_EQ(recorder.value, 7);
    EXPECT_EQ(plain.type(), VELK_EVENT_CALL_ENDED);
    // The recorder holds a handle of its own besides the event's data. Both have to be dropped
    // before the count can fall back to 1.
    recorder.call = VelkCall();
    plain = VelkEvent();
    EXPECT_EQ(call.references(), 1);
}

TEST(VelkEventKinds, NullEventsAndAccessorsWithoutData)
{
    KindRecorder recorder;
    VelkEvent().accept(recorder);
    EXPECT_EQ(recorder.calls, 0);
    EXPECT_EQ(VelkEvent().type(), -1);

    // The cast gives the null pointer a type, so the constructor taking event data is chosen.
    // Accessors then answer with a null handle or 0 instead of reading through the pointer, and
    // accept visits nothing even though the class names a kind.
    VelkCallEndedEvent ended(static_cast<VelkCallEndedEventData*>(nullptr));
    EXPECT_TRUE(ended.call().isNull());
    EXPECT_EQ(ended.reason(), 0);
    EXPECT_EQ(VelkSipRegistrationFailedEvent(static_cast<VelkSipRegistrationFailedEventData*>(nullptr)).code(), 0);
    EXPECT_EQ(VelkReconnectTimerTickEvent(static_cast<VelkReconnectTimerTickEventData*>(nullptr)).remaining(), 0);
    EXPECT_TRUE(VelkMessageSentEvent(static_cast<VelkMessageSentEventData*>(nullptr)).message().isNull());
    EXPECT_TRUE(VelkContactsErrorEvent(static_cast<VelkContactsErrorEventData*>(nullptr)).contact().isNull());
    ended.accept(recorder);
    EXPECT_EQ(recorder.calls, 0);
}

TEST(VelkEventKinds, VisitorOverridingOneKindSeesOnlyThatKind)
{
    // Declaring one visit hides the inherited overloads by name; the using line brings them back
    // into scope.
    struct GrantedOnly : NoopEventVisitor {
        using NoopEventVisitor::visit;
        void visit(const VelkTalkburstGrantedEvent&) override { ++granted; }
        int granted = 0;
    } visitor;
    CallObject call;
    // Passing a valid call for each code lets one loop cover all kinds: those with a call can
    // reference it, the others see a number. Of the 38 codes, 21 alone reaches the override.
    for (int code = 0; code <= 37; ++code)
        velk_event_from_code(code, call.raw(), 0).accept(visitor);
    EXPECT_EQ(visitor.granted, 1);
}

TEST(VelkEventPost, DeliversOnlyEventsWithData)
{
    struct Handler : VelkEventHandler {
        void handle(const VelkEvent& event) override { event.accept(recorder); }
        KindRecorder recorder;
    } handler;
    velk_event_post(VelkEvent(), &handler);
    EXPECT_EQ(handler.recorder.calls, 0);
    velk_event_post(VelkPocConnectedEvent(), &handler);
    EXPECT_EQ(handler.recorder.kind, "VelkPocConnectedEvent");
}

} // namespace
