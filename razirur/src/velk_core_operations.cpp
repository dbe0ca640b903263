// The core's operations: it makes and wires its services, and serves as their narrow views
// (contact manager, event emitter, events loop, PoC observer, SIP and directory client).
#include "velk_core.h"

#include "velk.h"
#include "velk_call_setup.h"
#include "velk_event_delivery.h"
#include "velk_log.h"
#include "velk_poc_service.h"
#include "velk_presence.h"
#include "velk_sip_control.h"
#include "velk_sip_service.h"
#include "velk_user_factory.h"
#include "velk_utils.h"
#include "velk_xdm_service.h"
#include "velk_xdm_sync.h"

// The SIP and directory services are made first because the PoC service is given raw pointers to
// both. The PoC service then observes those two and the core observes it, so a change below
// reaches the core by way of the PoC service.
VelkCore::VelkCore()
{
    // Starts at zero, so a wait on it blocks until the RTP send thread posts it as its first step.
    sem_init(&rtp_start_semaphore, 0, 0);
    auto sip = std::make_shared<VelkSipServiceImpl>(this, this, this);
    auto xdm = std::make_shared<VelkXdmServiceImpl>(this, this, this, this);
    auto poc = std::make_shared<VelkPocServiceImpl>(this, sip.get(), xdm.get());
    xdm->addObserver(poc.get());
    sip->addObserver(poc.get());
    poc->addObserver(this);
    sip_service = sip;
    xdm_service = xdm;
    poc_service = poc;
}

VelkCore::~VelkCore()
{
    // A semaphore must not be destroyed while a thread waits on it, and the RTP send thread must
    // already have made its post.
    sem_destroy(&rtp_start_semaphore);
}

// Copies the cached access rules onto the local users. Listed users without a local entry are
// skipped, and local users on neither list keep the rule they had.
void VelkCore::updateUserLists()
{
    struct Marking {
        VelkList<VelkUser> users;
        int rule;
        const char* line;
    };
    // The order decides a conflict: a user on both lists is first marked accepted, then blocked,
    // and so ends blocked.
    const Marking markings[] = {{velk_get_accepted_users(this), VELK_ACCESS_RULE_ACCEPTED, "[velk]: VelkUser: %s is accepted\n"},
                                {velk_get_blocked_users(this), VELK_ACCESS_RULE_BLOCKED, "[velk]: VelkUser: %s is blocked\n"}};
    for (const Marking& marking : markings) {
        for (const VelkUser& listed : marking.users.elements()) {
            VelkUser local = velk_find_user(this, listed.uri());
            if (local.isNull())
                continue;
            local.setAccessRule(marking.rule);
            velk_log(VELK_LOG_DEBUG, marking.line, listed.uri());
        }
    }
}

void VelkCore::emit(int code, intptr_t a, intptr_t b, void* data)
{
    velk_event_emit(this, code, a, b, data);
}

void VelkCore::post(const VelkEvent& event)
{
    velk_event_post(event, velk_get_event_handler(this).get());
}

bool VelkCore::isLoopThread()
{
    return velk_is_events_thread(this);
}

// False means that the runnable was not handed to the loop, so it still belongs to the caller. The
// null delay asks for no waiting time, unlike postDelayed.
bool VelkCore::post(QRunnable* runnable)
{
    if (velk_is_event_loop_stopped(this))
        return false;
    velk_run_on_events_thread(this, runnable, nullptr);
    return true;
}

bool VelkCore::postDelayed(QRunnable* runnable, int milliseconds)
{
    if (velk_is_event_loop_stopped(this))
        return false;
    struct timeval delay = velk_utils_ms_to_timeval(milliseconds);
    velk_run_on_events_thread(this, runnable, &delay);
    return true;
}

// Places the calls due on a new connection: regional groups for the current access point, then
// autoconnect groups, then pre-established sessions. Presence starts after them, and only when its
// setting is on.
void VelkCore::pocConnected()
{
    velk_sessions_call_regional_groups(this, QByteArray(), current_access_point);
    velk_sessions_call_autoconnect_groups(this);
    velk_sessions_call_pre_established(this);
    if (velk_settings_get_bool(settings.data(), VELK_SETTINGS_PRESENCE_SUPPORT))
        velk_presence_start(this);
}

void VelkCore::pocDisconnected()
{
}

void VelkCore::connect()
{
    velk_sip_connect(this);
}

int VelkCore::disconnect()
{
    return velk_sip_disconnect(this);
}

void VelkCore::reconnect()
{
    velk_sip_reconnect(this);
}

void VelkCore::connectionLost()
{
    velk_sip_network_lost(this);
}

void VelkCore::sync()
{
    velk_xdmc_sync(this);
}
