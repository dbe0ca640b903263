#ifndef VELK_POC_SERVICE_H
#define VELK_POC_SERVICE_H

#include <atomic>

#include "velk_interfaces.h"
#include "velk_observable.h"
#include "velk_sip_service.h"
#include "velk_xdm_service.h"

/* Whether the client can take part in PoC sessions: SIP registered and the directory
 * synchronised. Only SIP leaving CONNECTED makes it DISCONNECTED again. */
class VelkPocService {
public:
    enum State { DISCONNECTED = 0, CONNECTED = 1 };
    virtual ~VelkPocService() = default;
    virtual State state() = 0;
};

const char* velk_poc_state_name(int state);

class VelkPocServiceImpl : public VelkObservable<VelkPocObserver*>,
                           public VelkPocService,
                           public VelkSipObserver,
                           public VelkXdmObserver {
public:
    VelkPocServiceImpl(VelkEventEmitter* emitter, VelkSipService* sip, VelkXdmService* xdm);

    State state() override { return static_cast<State>(state_.load()); }
    void onSipConnected() override;
    void onSipDisconnected() override;
    void onXdmSynchronized() override;

    /* The only writer of the state; runs where the two services notify, the events thread. */
    void setState(State next);

private:
    std::atomic<int> state_{DISCONNECTED};
    VelkEventEmitter* emitter_;
    VelkSipService* sip_;
    VelkXdmService* xdm_;
};

#endif
