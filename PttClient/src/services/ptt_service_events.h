#ifndef PTT_PTT_SERVICE_EVENTS_H
#define PTT_PTT_SERVICE_EVENTS_H

#include <QMetaType>

#include "velk.h"

Q_DECLARE_METATYPE(VelkCall)

/* What the application does with each engine event. Visits that touch screens or post the
 * call and contact notifications queue their work to the main thread with copies of the
 * event; the others run at once on the engine thread that delivers it, and never block it.
 * No state of its own: every visit depends on the event and on PttService as it is then. */
class PttServiceEvents : public VelkEventVisitor {
public:
    void visit(const VelkSipRegisteredEvent& event) override;
    void visit(const VelkSipUnregisteredEvent& event) override;
    void visit(const VelkSipRegisteringEvent& event) override;
    void visit(const VelkSipRegistrationFailedEvent& event) override;
    void visit(const VelkCallIncomingEvent& event) override;
    void visit(const VelkCallOutgoingEvent& event) override;
    void visit(const VelkCallEstablishedEvent& event) override;
    void visit(const VelkCallEndedEvent& event) override;
    void visit(const VelkCallUserStatusEvent& event) override;
    void visit(const VelkTalkburstGrantedEvent& event) override;
    void visit(const VelkTalkburstIdleEvent& event) override;
    void visit(const VelkTalkburstTakenEvent& event) override;
    void visit(const VelkTalkburstDeniedEvent& event) override;
    void visit(const VelkTalkburstRevokedEvent& event) override;
    void visit(const VelkActiveCallEvent& event) override;
    void visit(const VelkMessageReceivedEvent& event) override;
    void visit(const VelkMessagePendingEvent& event) override;
    void visit(const VelkMessageSentEvent& event) override;
    void visit(const VelkMessageErrorEvent& event) override;
    void visit(const VelkStatusPublishedEvent& event) override;
    void visit(const VelkLocationPublishedEvent& event) override;
    void visit(const VelkContactsChangedEvent& event) override;
    void visit(const VelkContactsErrorEvent& event) override;
    void visit(const VelkReconnectTimerTickEvent& event) override;
    void visit(const VelkReconnectTimerDoneEvent& event) override;
    void visit(const VelkPocConnectedEvent& event) override;
    void visit(const VelkPocDisconnectedEvent& event) override;
    void visit(const VelkStatusLocationRefreshEvent& event) override;
};

/* The handler installed in the core (which owns it from then on): every event accepts the
 * embedded visitor. */
class PttServiceEventHandler : public VelkEventHandler {
public:
    void handle(const VelkEvent& event) override;

private:
    PttServiceEvents events_;
};

/* The call of a notification's object; a null call when it carries none. */
VelkCall notificationCall(const QVariant& object);

#endif
