#ifndef VELK_XDM_STEP_H
#define VELK_XDM_STEP_H

#include "velk_xdm_request.h"
#include "velk_xdm_sync.h"

/* The continuation of a run's step after its request: hands the response to `receive`, which
 * goes on with the run. When the request is dropped uncalled (the core is freed while it is
 * in flight) the run ends there, and its closure with it. */
class VelkXdmcStepCompletion : public velk_xdmc_completion_t {
public:
    typedef void (*Receive)(VelkXdmcClosure* closure, velk_xdmc_response_s* response);

    VelkXdmcStepCompletion(VelkXdmcClosure* closure, Receive receive) : closure_(closure), receive_(receive) {}
    ~VelkXdmcStepCompletion() override { delete closure_; }
    VelkXdmcStepCompletion(const VelkXdmcStepCompletion&) = delete;
    VelkXdmcStepCompletion& operator=(const VelkXdmcStepCompletion&) = delete;

    void call(velk_xdmc_response_s* response) override
    {
        VelkXdmcClosure* closure = closure_;
        closure_ = nullptr;
        receive_(closure, response);
    }

private:
    VelkXdmcClosure* closure_;
    Receive receive_;
};

inline velk_xdmc_completion_t* velk_xdmc_step_completion(VelkXdmcClosure* closure, VelkXdmcStepCompletion::Receive receive)
{
    return new VelkXdmcStepCompletion(closure, receive);
}

#endif
