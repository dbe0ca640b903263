/*
 * Starts and stops the engine's shared libraries, builds and tears down engine cores, and forwards
 * talk and audio requests to a core's calls. velk_init sets up the process-wide parts and has to
 * come before velk_new, which makes a core in a fixed order: settings, SIP, event loop, transport
 * and the modules using that loop, then the threads. velk_free takes the same parts down, ending
 * calls while the events thread still runs and freeing memory only once both threads have stopped.
 * If building fails, giveUpCore releases whatever exists so far through the same releaseCoreParts.
 * The talk and audio functions look up a call, act on it and drop their reference before
 * returning.
 */
#include "velk.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include <QDir>
#include <QFileInfo>

#include <curl/curl.h>
#include <event2/thread.h>
#include <sys/time.h>
#include <osip2/osip.h>
#include <osipparser2/osip_port.h>

#include "velk_call_setup.h"
#include "velk_codec.h"
#include "velk_core.h"
#include "velk_event_delivery.h"
#include "velk_http.h"
#include "velk_im_core.h"
#include "velk_log.h"
#include "velk_net.h"
#include "velk_presence.h"
#include "velk_rtp.h"
#include "velk_sip_control.h"
#include "velk_session.h"
#include "velk_talkburst.h"
#include "velk_sip.h"
#include "velk_subscription_conference.h"
#include "velk_net_tcp.h"
#include "velk_utils.h"
#include "velk_voice_recorder.h"
#include "velk_xdm_cache.h"
#include "velk_xdm_edits.h"
#include "velk_xdm_rules.h"

#ifndef VELK_BUILD_DATE
// Used when the build passes no date. A build that defines the macro must give a quoted string,
// since velk_get_build_date returns it as a const char*.
#define VELK_BUILD_DATE "unknown"
#endif

namespace {

// Makes repeated velk_init and velk_deinit calls harmless. It is a plain bool without a lock, so
// the application must not run the two at the same time.
bool g_initialised = false;

/* libosip2's trace hook takes its own level type; hand it on to the engine log. */
void osipTraceHook(const char* file, int line, osip_trace_level_t level, const char* format, va_list args)
{
    velk_log_osip_trace(file, line, static_cast<int>(level), format, args);
}

/* The hook for every level, then the levels below the log's switched off again: libosip2
 * formats each trace it has on, whatever the log then does with it. */
void installOsipTrace()
{
    // Registering with END_TRACE_LEVEL turns on every level up to it. Setting the log level to its
    // own current value is therefore not idle: it applies that level to libosip2 again.
    osip_trace_initialize_func(static_cast<osip_trace_level_t>(END_TRACE_LEVEL), osipTraceHook);
    velk_log_set_level(velk_log_get_level());
}

} // namespace

// Returns 1 when the engine is ready and 0 when a callback is null, in which case nothing has been
// set up and the call can be repeated. A second call after success returns 1 at once and ignores
// its arguments, so the first pair of callbacks stays in force. libevent has to be told about
// pthreads before the first event base exists, which is why this must precede velk_new.
int velk_init(velk_event_callback_t event_callback, velk_audio_callback_t audio_callback)
{
    if (g_initialised)
        return 1;
    if (!event_callback || !audio_callback) {
        velk_log(VELK_LOG_DEBUG, "[velk]: Error initializing velk library: %p %p\n",
                 reinterpret_cast<void*>(event_callback), reinterpret_cast<void*>(audio_callback));
        return 0;
    }
    (void)evthread_use_pthreads();

    velk_log(VELK_LOG_DEBUG, "[velk]: Initializing audio codecs\n");
    velk_codec_init();

    velk_log(VELK_LOG_DEBUG, "[velk]: Initializing RTP stack\n");
    (void)velk_rtp_init();

    velk_log(VELK_LOG_DEBUG, "[velk]: Initializing libCURL\n");
    // A failure here is logged but does not stop initialisation; velk_init still returns 1.
    if (curl_global_init(CURL_GLOBAL_NOTHING) != CURLE_OK)
        velk_log(VELK_LOG_DEBUG, "[velk]: Error initializing CURL\n");

    velk_log(VELK_LOG_DEBUG, "[velk]: Initializing oSIP\n");
    installOsipTrace();

    velk_log(VELK_LOG_DEBUG, "[velk]: Initializing callback functions\n");
    velk_store_library_callbacks(event_callback, audio_callback);

    velk_log(VELK_LOG_DEBUG, "[velk]: velk library Initialized\n");
    g_initialised = true;
    return 1;
}

// Returns 1 whether or not the engine was initialised. It frees no core: each one needs its own
// velk_free.
int velk_deinit()
{
    velk_log(VELK_LOG_DEBUG, "[velk]: velk_deinit\n");
    if (!g_initialised)
        return 1;
    velk_rtp_exit();
    velk_codec_deinit();
    velk_clear_settings_path();
    g_initialised = false;
    return 1;
}

const char* velk_get_version()
{
    // A string literal with static storage: valid for the life of the process, and not to be freed
    // by the caller.
    return "3.2";
}

const char* velk_get_build_date()
{
    return VELK_BUILD_DATE;
}

/* ---- core creation and tear-down ---- */

namespace {

/* The core's settings store, on the file the application named (else the default location),
 * and the core's own listeners on it. The presence module's listeners of 26 and 13 join it
 * with that module. */
void velk_init_settings(VelkCore* core)
{
    QByteArray path = velk_get_settings_path();
    // The local QByteArray keeps the path's bytes alive during the call. The Call0Ignore2 wrapper
    // below drops the key and the new value, so a change to one of the four settings simply runs
    // set_republish_poc_settings on the core.
    core->settings = path.isEmpty() ? velk_settings_new() : velk_settings_new_with_path(path.constData());
    // One callable for the four keys: the store deletes it once.
    auto* republish = new VelkCallable::Call0Ignore2<VelkSettingsKey, VelkVariant>(
        new VelkCallable::Call0Func1<int (*)(VelkCore*), VelkCore*>(set_republish_poc_settings, core));
    for (int key : {VELK_SETTINGS_POC_SETTINGS_AAM, VELK_SETTINGS_POC_SETTINGS_IPAB, VELK_SETTINGS_POC_SETTINGS_ISB,
                    VELK_SETTINGS_POC_SETTINGS_SSS})
        core->settings->addChangeCallback(key, republish);
}

// Reads the RTP port range from the store, so velk_init_settings must have run first. The ports
// are taken once: a later change in the store does not reach these fields through here.
void storeInitialValues(VelkCore* core)
{
    core->nat_rport = 0;
    core->rtp_port_first = static_cast<uint16_t>(velk_settings_get_int(core->settings.data(), VELK_SETTINGS_RTP_PORT_START));
    core->rtp_port_last = static_cast<uint16_t>(velk_settings_get_int(core->settings.data(), VELK_SETTINGS_RTP_PORT_END));
    core->sip_transport = 0;
    core->udp_max_request = 1492;
    core->nat_traversal = false;
    core->t10_interval_ms = 1000;
    core->t10_tries = 3;
    core->t11_interval_ms = 1000;
    core->t11_tries = 6;
    core->last_udp_keepalive = 0;
    core->last_tcp_keepalive = 0;
    core->reg_subscription_refresh = 0;
    core->nat_detected = false;
}

bool velk_init_event_loop(VelkCore* core)
{
    velk_log(VELK_LOG_INFO, "[velk]: Initializing event loop ...\n");
    // On failure the loop object stays in core->loop, and the tear-down then calls destroy() on
    // it, so destroy() has to cope with a loop whose init() failed.
    core->loop = std::make_shared<VelkAsync::Loop>();
    if (core->loop->init())
        return true;
    velk_log(VELK_LOG_ERROR, "[velk]: Failed to initialize event loop\n");
    return false;
}

/* The transport hands what it receives, its losses and its failures to the SIP stack. */
void velk_init_sip_transport(VelkCore* core)
{
    // Spells out the function pointer type that the callable template needs as an argument.
    typedef int (*Chop)(VelkSipStream&, char**);
    core->net = VelkNet::Service::create(core->loop);
    core->net->setFramingCallback(
        new VelkCallable::Call2Func2<VelkSipStream&, char**, Chop>(velk_utils_sip_stream_chop));
    // The callbacks hold the bare core pointer and pass it to the SIP functions ahead of the
    // received data. The core must therefore outlive the transport, which releaseCoreParts ensures
    // by resetting net before the core is deleted.
    core->net->setReceiveCallback(
        new VelkCallable::Call2Func3Pre<char*, unsigned long, void (*)(velk*, char*, unsigned long), velk*>(
            velk_sip_receive, core));
    core->net->setErrorCallback(
        new VelkCallable::Call2Func3Pre<velk_transport_t, VelkNet::Operation,
                                        void (*)(velk*, velk_transport_t, VelkNet::Operation), velk*>(
            velk_sip_on_net_error, core));
    core->net->setReregisterCallback(VelkRunnable::func(velk_sip_on_net_reregister, static_cast<velk*>(core)));
}

// Builds the play mutex, the stop condition with its mutex, the events thread and the RTP thread,
// in that order, and returns 1 when all four exist. On a failure it undoes the finished steps in
// reverse and returns 0. For example, if the RTP thread cannot be created, the loop is stopped,
// then the stop pair is destroyed, then the play mutex, so the caller has no thread to clean up.
int velk_create_threads(VelkCore* core)
{
    velk_log(VELK_LOG_DEBUG, "[velk]: Creating threads ...\n");
    // Both flags are written before the RTP thread exists, so they need no lock here.
    core->rtp_wake = false;
    core->rtp_thread_stopping = false;
    if (pthread_mutex_init(&core->rtp_play_mutex, nullptr) != 0) {
        velk_log(VELK_LOG_DEBUG, "[sip]: Error initializing RTP play mutex");
        return 0;
    }
    if (velk_utils_stop_sync_init(&core->rtp_stop_cond, &core->rtp_stop_mutex)) {
        if (core->loop->start() != 0) {
            velk_log(VELK_LOG_DEBUG, "[sip]: Error creating events thread: %m\n");
        } else if (pthread_create(&core->rtp_thread, nullptr, velk_rtp_send_thread, core) == 0) {
            // Set only after pthread_create has succeeded, because rtp_thread holds no usable id
            // before that.
            core->rtp_thread_created = true;
            velk_log(VELK_LOG_DEBUG, "[rtp]: RTP thread id: %ju\n",
                     static_cast<uintmax_t>(velk_utils_thread_id(core->rtp_thread)));
            return 1;
        } else {
            velk_log(VELK_LOG_DEBUG, "[rtp]: Error creating RTP send thread: %m\n");
            velk_log(VELK_LOG_DEBUG, "[velk]: Joining events thread\n");
            core->loop->stop();
        }
        velk_log(VELK_LOG_DEBUG, "[velk]: Destroying RTP send cond and mutex\n");
        velk_utils_stop_sync_destroy(&core->rtp_stop_cond, &core->rtp_stop_mutex);
    }
    velk_log(VELK_LOG_DEBUG, "[velk]: Destroying RTP play mutex\n");
    pthread_mutex_destroy(&core->rtp_play_mutex);
    return 0;
}

// Needs a core for which velk_create_threads returned 1. The RTP thread goes first, then the
// condition and mutexes it shares, because destroying a mutex or condition still in use is
// undefined. Errors are logged and the remaining steps still run.
void velk_destroy_threads(VelkCore* core)
{
    // A signal can interrupt sem_wait with EINTR, so that case waits again; any other error ends
    // the wait.
    while (sem_wait(&core->rtp_start_semaphore) != 0 && errno == EINTR) {
    }
    velk_log(VELK_LOG_DEBUG, "[velk]: Destroying RTP threads ...\n");
    if (velk_rtp_threads_destroy(core) == 1)
        velk_log(VELK_LOG_DEBUG, "[velk]: RTP threads destroyed\n");
    else
        velk_log(VELK_LOG_ERROR, "[velk]: Error destroying RTP threads\n");
    if (!velk_utils_stop_sync_destroy(&core->rtp_stop_cond, &core->rtp_stop_mutex))
        velk_log(VELK_LOG_ERROR, "[velk]: Error destroying cond or mutex");
    if (pthread_mutex_destroy(&core->rtp_play_mutex) != 0)
        velk_log(VELK_LOG_ERROR, "[velk]: Error destroying RTP play mutex");
    velk_log(VELK_LOG_DEBUG, "[velk]: Destroying events thread ...\n");
    if (core->loop->stop() != 0)
        velk_log(VELK_LOG_ERROR, "[velk]: Error on events join: %m\n");
    else
        velk_log(VELK_LOG_DEBUG, "[velk]: Events thread joined\n");
}

int velk_destroy_event_loop(VelkCore* core)
{
    velk_log(VELK_LOG_DEBUG, "[velk]: Destroying event loop ...\n");
    if (core->net)
        core->net->close();
    // An event has to be released before the event base it belongs to, hence before the loop is
    // destroyed.
    velk_event_free_and_null(&core->sip_timer_event);
    if (core->loop)
        core->loop->destroy();
    return 0;
}

/* Tear-down of what velk_new built before its threads; shared by velk_free and the
 * failure path of velk_new. */
void releaseCoreParts(VelkCore* core)
{
    // The order matters: whatever has events on the loop's base is released before
    // velk_destroy_event_loop takes the base away. The steps run on partly built cores too, so
    // pointers not set yet must be accepted.
    velk_presence_free(core); // its notifier's timer lives on the loop's base
    velk_im_release_core(core); // its uploads hold transfers of the HTTP client
    core->net.reset(); // its events live on the loop's base
    core->http_client.reset(); // so do its socket items and timer
    velk_destroy_event_loop(core);
    if (core->voice_recorder)
        velk_voice_recorder_destroy(core->voice_recorder);
    core->voice_recorder = nullptr;
    velk_sessions_free(core->sessions); // nothing when velk_free has done it already
    core->sessions = nullptr;
    velk_log(VELK_LOG_DEBUG, "[velk]: Freeing structure\n");
    velk_sip_free(core);
    velk_im_free_store(core);
}

void freeCoreStrings(VelkCore* core)
{
    char** strings[] = {&core->own_address, &core->nickname, &core->password,
                        &core->conference_factory_uri, &core->user_agent};
    for (char** text : strings) {
        // free() accepts null, so strings that were never set need no test. Clearing the pointer
        // keeps a repeated call from freeing the text twice.
        free(*text);
        *text = nullptr;
    }
}

/* Every call ends on the events thread, where its timers and sockets live; velk_free waits. */
void velk_clear_sessions_on_events_thread(VelkCore* core)
{
    if (!core->sessions || !core->loop || !core->loop->isRunning())
        return;
    // This only clears the sessions; the sessions object itself stays, and velk_free releases it
    // after the threads have ended.
    core->loop->runOnThreadAndWait(
        new VelkRunnable::RunFunc1<void (*)(VelkSessionsData*), VelkSessionsData*>(velk_sessions_clear, core->sessions));
}

/* The settings listeners each core registered while it was built: the store can outlive the
 * core (the application holds handles on it), and must then no longer call into it. */
std::mutex g_listenersMutex;
// Maps each core to its listeners, guarded by g_listenersMutex. An entry lives from the end of
// velk_new's building until removeCoreListeners takes it out.
std::map<const velk*, QList<VelkSettingsCallable*>> g_coreListeners;

// Takes a snapshot of the callbacks in the store at this moment, so it must run after all modules
// have registered theirs. Listeners added later, for instance by the application, are not in the
// list and survive removeCoreListeners.
void rememberCoreListeners(VelkCore* core)
{
    std::lock_guard<std::mutex> lock(g_listenersMutex);
    g_coreListeners[core] = core->settings ? core->settings->changeCallbacks() : QList<VelkSettingsCallable*>();
}

void removeCoreListeners(VelkCore* core)
{
    QList<VelkSettingsCallable*> listeners;
    {
        std::lock_guard<std::mutex> lock(g_listenersMutex);
        auto found = g_coreListeners.find(core);
        // Reached when velk_new gives up before rememberCoreListeners, or when the entry has
        // already been taken out.
        if (found == g_coreListeners.end())
            return;
        // The list is copied and its entry erased under the lock, but the callbacks are deleted
        // after it is released, so the store's own work never runs while g_listenersMutex is held.
        listeners = found->second;
        g_coreListeners.erase(found);
    }
    if (core->settings)
        core->settings->deleteChangeCallbacks(listeners);
}

/* A core that can't run is given up whole: what was built so far goes with it. */
void giveUpCore(VelkCore* core)
{
    removeCoreListeners(core);
    releaseCoreParts(core);
    velk_xdmc_control_free(core);
    velk_xdmc_pocrules_clear(core);
    freeCoreStrings(core);
    delete core;
}

} // namespace

// Returns a core with both threads running, to be released with velk_free, or null when memory,
// the event loop or the threads fail. Settings come first because the initial values are read from
// them, and the loop comes before the transport and the HTTP client, which are created on it.
velk* velk_new()
{
    VelkCore* core = new (std::nothrow) VelkCore();
    if (!core) {
        velk_log(VELK_LOG_DEBUG, "[velk]: Error in calloc\n");
        return nullptr;
    }
    velk_log(VELK_LOG_DEBUG, "[velk]: New velk is: %p\n", static_cast<void*>(static_cast<velk*>(core)));

    velk_init_settings(core);
    (void)velk_sip_init(core);
    velk_session_register_sip_events(core);
    storeInitialValues(core);
    velk_event_handler_init(core);
    if (!velk_init_event_loop(core)) {
        // Nothing may be built on a loop without its base or its wake pair.
        giveUpCore(core);
        return nullptr;
    }
    velk_init_sip_transport(core);
    core->http_client = VelkHttp::Client::create(core->loop);
    core->voice_recorder = velk_voice_recorder_new();
    velk_im_init_core(core);
    velk_presence_init(core);
    velk_sip_register_conference_package(core);
    core->sessions = velk_sessions_new(core);
    core->jitter_delay_ms = 300;
    core->tbcp_request_extra_length = 0;
    core->tbcp_copies = 4;
    velk_xdmc_register_edit_hooks();
    velk_xdmc_control_load(core);
    velk_xdmc_pocrules_load(core);
    rememberCoreListeners(core);

    // The threads start last, so they find a core whose parts are all in place.
    if (velk_create_threads(core) != 1) {
        // A core without its threads could never be freed: give it up instead.
        giveUpCore(core);
        return nullptr;
    }
    return core;
}

// Accepts null, and returns 1 in every case. The handle is invalid afterwards. The call blocks
// until the events thread has cleared the sessions and both threads have been shut down.
int velk_free(velk* handle)
{
    if (!handle)
        return 1;
    auto* core = static_cast<VelkCore*>(handle);
    velk_log(VELK_LOG_DEBUG, "[velk]: Freeing velk: %p\n", static_cast<void*>(handle));
    removeCoreListeners(core); // first: the store may outlive the core
    velk_log(VELK_LOG_DEBUG, "[velk]: Closing sockets\n");
    if (core->net)
        core->net->close();

    // Must come before velk_destroy_threads: once the loop has stopped, this returns without
    // clearing anything.
    velk_clear_sessions_on_events_thread(core);
    velk_destroy_threads(core);
    velk_sessions_free(core->sessions);
    core->sessions = nullptr;
    releaseCoreParts(core);
    velk_log(VELK_LOG_DEBUG, "[velk]: Freeing xdm control table\n");
    velk_xdmc_control_free(core);
    velk_xdmc_pocrules_clear(core);
    freeCoreStrings(core);
    delete core;
    return 1;
}

/* ---- talk operations and the playback pull ---- */

namespace {

// Runs one talkburst operation on the active call and returns its result, or logs the refusal and
// returns 0 when no call is active.
int velk_talk_on_active_call(velk* velk, int (*operation)(velk_talkburst_t*), const char* refusal)
{
    VELK_ASSUME(velk != NULL, 0);
    VelkSessions sessions = velk_get_sessions(velk);
    VelkCallData* call = velk_sessions_get_active_call(sessions);
    if (!call) {
        // The text goes through "%s", so a percent sign in it would not be read as a format.
        velk_log(VELK_LOG_WARNING, "%s", refusal);
        return 0;
    }
    int result = operation(call->talkburst);
    // The lookup gave a reference, and it is dropped only after the operation, so the call and its
    // talkburst stay alive meanwhile.
    velk_call_unref(call);
    return result;
}

} // namespace

int velk_talk_request(velk* velk)
{
    return velk_talk_on_active_call(velk, velk_talkburst_request,
                                    "[velk]: Could not request talkburst (no active call)\n");
}

int velk_talk_preempt(velk* velk)
{
    return velk_talk_on_active_call(velk, velk_talkburst_preempt,
                                    "[velk]: Could not preempt talkburst (no active call)\n");
}

int velk_talk_stop(velk* velk)
{
    return velk_talk_on_active_call(velk, velk_talkburst_release, "[velk]: Could not stop talkburst (no active call)\n");
}

// Fills the buffer with playback audio of the named call and returns what velk_rtp_audio_get
// reports. An unknown call id gives 0 and leaves the buffer untouched, so the caller must not play
// it without checking the result.
int velk_audio_get(velk* velk, const char* callid, int size, int16_t* buffer)
{
    VELK_ASSUME(velk != NULL, 0);
    VELK_ASSUME(callid != NULL, 0);
    VELK_ASSUME(size > 0, 0);
    VelkCallData* call = velk_call_get_by_callid(velk, callid);
    if (!call) {
        velk_log(VELK_LOG_WARNING, "[velk]: Tried to get audio for invalid call: %s\n", callid);
        return 0;
    }
    int written = velk_rtp_audio_get(call, buffer, size);
    velk_call_unref(call);
    return written;
}

void velk_audio_reset(velk* velk, const char* callid)
{
    VELK_ASSUME_VOID(velk != NULL);
    VELK_ASSUME_VOID(callid != NULL);
    VelkCallData* call = velk_call_get_by_callid(velk, callid);
    if (!call) {
        velk_log(VELK_LOG_WARNING, "[velk]: Tried to reset audio for invalid call: %s\n", callid);
        return;
    }
    // Works on the reference from the lookup, which is why every path that found a call ends with
    // velk_call_unref.
    velk_rtp_audio_reset(call);
    velk_call_unref(call);
}

void velk_set_event_handler(velk* core, VelkEventHandler* handler)
{
    VELK_ASSUME_VOID(core != NULL);
    // The cast selects the overload taking a VelkCore*. Without it the call would resolve to this
    // same function and recurse without end.
    velk_set_event_handler(static_cast<VelkCore*>(core), handler);
}

void velk_sessions_call_adhoc_async(velk* core, const VelkList<VelkUser>& users)
{
    VELK_ASSUME_VOID(core != NULL);
    // Passing the core's sessions instead of the core selects the overload that does the work.
    velk_sessions_call_adhoc_async(velk_get_sessions(core), users);
}
