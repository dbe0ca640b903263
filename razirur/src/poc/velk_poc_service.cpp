/*
 * Joins two conditions into one state: SIP being registered and the directory being synchronised.
 * Whichever handler runs second finds the other service ready and moves the state to CONNECTED,
 * while a lost SIP connection alone takes it back. Both directions pass through setState, which
 * tells the observers first and then posts the event.
 */
#include "velk_poc_service.h"

#include "velk_event.h"
#include "velk_log.h"

const char* velk_poc_state_name(int state)
{
    switch (state) {
    case VelkPocService::DISCONNECTED:
        return "DISCONNECTED";
    case VelkPocService::CONNECTED:
        return "CONNECTED";
    default:
        return "(unknown)";
    }
}

VelkPocServiceImpl::VelkPocServiceImpl(VelkEventEmitter* emitter, VelkSipService* sip, VelkXdmService* xdm)
    : emitter_(emitter), sip_(sip), xdm_(xdm)
{
}

void VelkPocServiceImpl::onSipConnected()
{
    if (xdm_->state() == VelkXdmState::SYNCHRONIZED)
        setState(CONNECTED);
}

void VelkPocServiceImpl::onXdmSynchronized()
{
    if (sip_->state() == VelkSipService::CONNECTED)
        setState(CONNECTED);
}

void VelkPocServiceImpl::onSipDisconnected()
{
    setState(DISCONNECTED);
}

void VelkPocServiceImpl::setState(State next)
{
    State old = state();
    velk_log(VELK_LOG_INFO, "[poc_service]: State change from %s to %s\n", velk_poc_state_name(old),
             velk_poc_state_name(next));
    state_ = next;
    // The old state is compared so that a repeated CONNECTED is logged but not announced again.
    if (old != CONNECTED && next == CONNECTED) {
        for (VelkPocObserver* observer : observers())
            observer->pocConnected();
        emitter_->post(VelkPocConnectedEvent());
    }
    if (old != DISCONNECTED && next == DISCONNECTED) {
        for (VelkPocObserver* observer : observers())
            observer->pocDisconnected();
        emitter_->post(VelkPocDisconnectedEvent());
    }
}
