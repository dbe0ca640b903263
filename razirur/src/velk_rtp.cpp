#include "velk_rtp.h"

#include <cstdlib>
#include <ctime>

#include <ortp/ortp.h>

#include "velk_core.h"
#include "velk_log.h"
#include "velk_utils.h"

int velk_rtp_init()
{
    srandom(static_cast<unsigned>(time(nullptr)));
    ortp_init();
    ortp_set_log_handler(velk_log_ortp);
    // bctoolbox levels: every one, so that the engine's mapping decides what goes through.
    ortp_set_log_level_mask("ortp", ORTP_DEBUG | ORTP_TRACE | ORTP_MESSAGE | ORTP_WARNING | ORTP_ERROR | ORTP_FATAL);
    return 1;
}

int velk_rtp_exit()
{
    ortp_exit();
    return 1;
}

namespace {
bool stopRequested(velk* core)
{
    pthread_mutex_lock(&core->rtp_stop_mutex);
    bool stopping = core->rtp_thread_stopping;
    pthread_mutex_unlock(&core->rtp_stop_mutex);
    return stopping;
}
}

void* velk_rtp_send_thread(void* arg)
{
    auto* core = static_cast<velk*>(arg);
    sem_post(&core->rtp_start_semaphore);
    // Sleeps until woken: a granted floor or the core stopping the thread.
    while (velk_utils_stop_sync_wait(&core->rtp_stop_cond, &core->rtp_stop_mutex, &core->rtp_wake)) {
        if (stopRequested(core))
            break;
    }
    return nullptr;
}

int velk_rtp_threads_destroy(velk* core)
{
    VELK_ASSUME(core != NULL, 0);
    velk_log(VELK_LOG_INFO, "[rtp]: Joining RTP threads...\n");
    if (!core->rtp_thread_created)
        return 0;
    pthread_mutex_lock(&core->rtp_stop_mutex);
    core->rtp_thread_stopping = true;
    pthread_mutex_unlock(&core->rtp_stop_mutex);
    // Joined cooperatively rather than cancelled: a thread cancelled inside its condition
    // wait would leave the stop mutex locked when it is destroyed.
    if (!velk_utils_stop_sync_send(&core->rtp_stop_cond, &core->rtp_stop_mutex, &core->rtp_wake))
        return 0;
    if (pthread_join(core->rtp_thread, nullptr) != 0)
        return 0;
    core->rtp_thread_created = false;
    return 1;
}
