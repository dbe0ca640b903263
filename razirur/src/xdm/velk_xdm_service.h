#ifndef VELK_XDM_SERVICE_H
#define VELK_XDM_SERVICE_H

#include <atomic>

#include "velk_interfaces.h"
#include "velk_observable.h"

/* Outcome of an XCAP request, of a synchronisation step and of a whole run. A finished run
 * only ever reports OK to UNAUTHORIZED. */
enum velk_xdmc_result_t {
    VELK_XDMC_OK = 0,
    VELK_XDMC_ERROR = 1,
    VELK_XDMC_TIMEOUT = 2,
    VELK_XDMC_UNAUTHORIZED = 3,
    VELK_XDMC_REPEAT = 4,
};

namespace VelkXdmState {
enum State {
    UNKNOWN = 0,
    UNSYNCHRONIZED = 1,
    SYNCHRONIZING = 2,
    SYNCHRONIZED = 3,
    TIMEOUT = 4,
    UNAUTHORIZED = 5,
    ERROR = 6,
};
State fromResult(int result);
bool isSynchronized(State state);
bool isFailure(State state);
} // namespace VelkXdmState

const char* velk_xdm_state_name(int state);

class VelkXdmObserver {
public:
    virtual void onXdmSynchronized() = 0;
};

/* The directory's face toward the engine and the application. The plain class does nothing,
 * so it is the substitute the application uses when a core gives no service. */
class VelkXdmService {
public:
    virtual ~VelkXdmService() = default;
    virtual void synchronize() {}
    virtual bool isSynchronized() { return false; }
    virtual void synchronizationFinished(int /*result*/) {}
    virtual VelkXdmState::State state() { return VelkXdmState::UNKNOWN; }
};

class VelkXdmServiceImpl : public VelkObservable<VelkXdmObserver*>, public VelkXdmService {
public:
    VelkXdmServiceImpl(VelkContactManager* contacts, VelkEventEmitter* emitter, VelkEventLoop* loop,
                       VelkXdmClient* client);

    void synchronize() override;
    bool isSynchronized() override;
    void synchronizationFinished(int result) override;
    VelkXdmState::State state() override;

    /* The only writer of the state; off the events thread it posts itself there. */
    void setState(VelkXdmState::State next);

private:
    std::atomic<int> state_{VelkXdmState::UNSYNCHRONIZED};
    VelkContactManager* contacts_;
    VelkEventEmitter* emitter_;
    VelkEventLoop* loop_;
    VelkXdmClient* client_;
};

#endif
