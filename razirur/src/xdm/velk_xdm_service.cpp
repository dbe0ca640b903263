#include "velk_xdm_service.h"

#include "velk_callable.h"
#include "velk_event.h"
#include "velk_log.h"

namespace VelkXdmState {

State fromResult(int result)
{
    switch (result) {
    case VELK_XDMC_OK:
        return SYNCHRONIZED;
    case VELK_XDMC_ERROR:
        return ERROR;
    case VELK_XDMC_TIMEOUT:
        return TIMEOUT;
    case VELK_XDMC_UNAUTHORIZED:
        return UNAUTHORIZED;
    default:
        return UNKNOWN;
    }
}

bool isSynchronized(State state)
{
    return state == SYNCHRONIZED;
}

bool isFailure(State state)
{
    return state == TIMEOUT || state == UNAUTHORIZED || state == ERROR;
}

} // namespace VelkXdmState

const char* velk_xdm_state_name(int state)
{
    static const char* const names[] = {"UNKNOWN", "UNSYNCHRONIZED", "SYNCHRONIZING", "SYNCHRONIZED",
                                        "TIMEOUT", "UNAUTHORIZED", "ERROR"};
    if (state < 0 || state >= static_cast<int>(sizeof(names) / sizeof(names[0])))
        return "(unknown)";
    return names[state];
}

VelkXdmServiceImpl::VelkXdmServiceImpl(VelkContactManager* contacts, VelkEventEmitter* emitter, VelkEventLoop* loop,
                                       VelkXdmClient* client)
    : contacts_(contacts), emitter_(emitter), loop_(loop), client_(client)
{
}

void VelkXdmServiceImpl::synchronize()
{
    setState(VelkXdmState::SYNCHRONIZING);
}

bool VelkXdmServiceImpl::isSynchronized()
{
    return VelkXdmState::isSynchronized(state());
}

void VelkXdmServiceImpl::synchronizationFinished(int result)
{
    setState(VelkXdmState::fromResult(result));
    emitter_->emit(VELK_EVENT_XDM_STATE, result, 0, nullptr);
}

VelkXdmState::State VelkXdmServiceImpl::state()
{
    return static_cast<VelkXdmState::State>(state_.load());
}

void VelkXdmServiceImpl::setState(VelkXdmState::State next)
{
    if (!loop_->isLoopThread()) {
        QRunnable* again = new VelkRunnable::RunMethodPtr1<VelkXdmServiceImpl, void (VelkXdmServiceImpl::*)(VelkXdmState::State),
                                                           VelkXdmState::State>(this, &VelkXdmServiceImpl::setState, next);
        if (!loop_->post(again))
            delete again;
        return;
    }
    VelkXdmState::State old = state();
    velk_log(VELK_LOG_DEBUG, "[xdm_service]: State change from %s to %s\n", velk_xdm_state_name(old),
             velk_xdm_state_name(next));
    state_ = next;
    if (old != VelkXdmState::SYNCHRONIZING && next == VelkXdmState::SYNCHRONIZING)
        client_->sync();
    if (old != VelkXdmState::SYNCHRONIZED && next == VelkXdmState::SYNCHRONIZED) {
        velk_log(VELK_LOG_INFO, "[xdm_service]: XDM synchronization succeeded\n");
        contacts_->updateUserLists();
        for (VelkXdmObserver* observer : observers())
            observer->onXdmSynchronized();
    }
    if (!VelkXdmState::isFailure(old) && VelkXdmState::isFailure(next))
        velk_log(VELK_LOG_ERROR, "[xdm_service]: XDM synchronization failed: %s\n", velk_xdm_state_name(next));
}
