#ifndef VELK_CORE_H
#define VELK_CORE_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <pthread.h>
#include <semaphore.h>
#include <vector>

#include <mutex>

#include <QMap>
#include <QSharedPointer>

#include "velk_async.h"
#include "velk_group.h"
#include "velk_list.h"
#include "velk_user.h"
#include "velk_interfaces.h"
#include "velk_record.h"
#include "velk_settings.h"

class VelkEventHandler;
struct VelkPresenceState;
struct VelkPublishMap;
struct VelkSubscriptions;
class VelkSipService;
class VelkXdmService;
class VelkPocService;
struct velk_xdmc_control_table;
class VelkSessionsData;
class VelkSessionsSnapshot;
class VelkUserFactory;
class VelkIm;
struct VelkMessageDb;
namespace VelkRcs {
class Client;
}
struct velk_voice_recorder_t;
struct velk_sip_reg_t;
struct osip;
struct osip_message;
struct osip_transaction;
namespace VelkNet {
class Service;
}
namespace VelkHttp {
class Client;
}

/* The record of one engine instance. Written during velk_new before the threads start,
 * afterwards mostly on the events thread; fields other threads write are atomic. */
struct velk {
    virtual ~velk();

    char* own_address = nullptr;
    char* nickname = nullptr;
    char* password = nullptr;
    char* conference_factory_uri = nullptr;
    std::atomic<uint16_t> nat_rport{0}; // the REGISTER handler writes it while senders build messages
    uint16_t rtp_port_first = 0;
    uint16_t rtp_port_last = 0;
    char* user_agent = nullptr;
    int sip_transport = 0;
    int udp_max_request = 1492;
    std::atomic<bool> nat_traversal{false};
    int t10_interval_ms = 1000;
    int t10_tries = 3;
    int t11_interval_ms = 1000;
    int t11_tries = 6;

    pthread_t rtp_thread;
    bool rtp_thread_created = false;
    bool rtp_wake = false;              // stop-sync flag, under rtp_stop_mutex
    bool rtp_thread_stopping = false;   // under rtp_stop_mutex
    pthread_cond_t rtp_stop_cond;
    pthread_mutex_t rtp_stop_mutex;
    pthread_mutex_t rtp_play_mutex;
    sem_t rtp_start_semaphore;

    std::shared_ptr<VelkAsync::Loop> loop;
    std::shared_ptr<VelkNet::Service> net; // the SIP transport
    QSharedPointer<VelkHttp::Client> http_client; // the XCAP requests and media uploads

    struct event* sip_timer_event = nullptr; // the persistent 3 s SIP timer, made at the first connect
    int last_udp_keepalive = 0;
    int last_tcp_keepalive = 0;
    int reg_subscription_refresh = 0;
    std::atomic<bool> nat_detected{false}; // likewise
    std::atomic<bool> republish_poc_settings{false};
    bool presence_subscribed = false;
    int presence_subscription_refresh = 0;

    std::atomic<int> jitter_delay_ms{300};
    int tbcp_request_extra_length = 0;
    int tbcp_copies = 4;

    // The installed handler, never empty once velk_new is done. Read and replaced only with
    // std::atomic_load/std::atomic_store (velk_get_event_handler, velk_set_event_handler).
    std::shared_ptr<VelkEventHandler> event_handler;

    std::shared_ptr<VelkSipService> sip_service;
    QByteArray current_access_point; // BSSID for regional groups; nothing in the engine sets it

    VelkUser own_user;
    VelkList<VelkUser> local_users;
    VelkList<VelkGroup> local_groups;
    QMap<int, bool> blocked_settings;
    VelkList<VelkUser> accepted_users;
    VelkList<VelkUser> blocked_users;
    std::unique_ptr<VelkUserFactory> user_factory; // made on first use
    std::once_flag user_factory_once;

    velk_voice_recorder_t* voice_recorder = nullptr; // its own worker thread writes the files

    VelkSessionsData* sessions = nullptr; // the core's reference; the calls of this core
    std::shared_ptr<VelkSessionsSnapshot> sessions_snapshot; // calls kept across a lost connection; events thread

    VelkConcurrentDataPointer<VelkSettingsData> settings; // for the core's whole life

    // The SIP stack (velk_sip.h): libosip2, the registration, the SIP event callbacks and the
    // finished transactions waiting to be freed; events thread after velk_new.
    struct osip* sip_stack = nullptr;
    velk_sip_reg_t* sip_reg = nullptr;
    void (*sip_event_callbacks[8])(velk*, struct osip_message*) = {};
    // Routes that the layers above the stack registered for their methods (velk_sip.h).
    struct SipRoute {
        int kind;
        const char* method;
        void (*handler)(int type, struct osip_transaction* transaction, struct osip_message* message);
        void (*message_handler)(velk* core, struct osip_message* message);
    };
    std::vector<SipRoute> sip_routes;
    // What connection control asks of the session layer, which fills the table at velk_new;
    // until then each entry does nothing.
    struct SessionHooks {
        void (*refresh)(velk* core, int now) = [](velk*, int) {};
        void (*end_all_calls)(velk* core) = [](velk*) {};
        void (*save_snapshot)(velk* core) = [](velk*) {};
        void (*restore_snapshot)(velk* core) = [](velk*) {};
        void (*clear)(velk* core) = [](velk*) {};
    };
    SessionHooks session_hooks;
    std::vector<struct osip_transaction*> unused_transactions;
    std::atomic<bool> sip_passes_queued{false}; // a pass after a send waits on the events thread
    // New requests refused while the server transactions are at their bound (velk_sip.h).
    bool sip_refusing = false;
    unsigned sip_refused = 0;
    int64_t sip_reclaim_after_ms = 0; // monotonic; a pass that found nothing is not run again before

    // Presence (velk_presence.h): publications, the reg and presence subscriptions, the
    // location history and the notifier; made by velk_presence_init.
    VelkPublishMap* publish_map = nullptr;
    VelkSubscriptions* subscriptions = nullptr;
    VelkPresenceState* presence = nullptr;

    // Messaging (velk_im.h, velk_message_db.h, velk_media_upload.h): made by velk_new, released
    // by velk_free after the threads have stopped.
    QSharedPointer<VelkIm> im;
    QSharedPointer<VelkRcs::Client> rcs_client;
    VelkMessageDb* message_db = nullptr;

    // The directory client (velk_xdm*.h): its service and the PoC service, the document
    // control table, which standard documents the server holds (velk_xdmc_standard_doc_t),
    // and the timeout retries left to the run; events thread after velk_new.
    std::shared_ptr<VelkXdmService> xdm_service;
    std::shared_ptr<VelkPocService> poc_service;
    velk_xdmc_control_table* xdmc_control = nullptr;
    bool xdmc_standard_docs[4] = {false, false, false, false};
    int xdmc_timeout_retries = 0;
    std::mutex blocked_settings_mutex; // blocked_settings is read on the application's thread
};

class VelkCore : public velk,
                 public VelkContactManager,
                 public VelkEventEmitter,
                 public VelkEventLoop,
                 public VelkPocObserver,
                 public VelkSipClient,
                 public VelkXdmClient {
public:
    VelkCore();
    ~VelkCore() override;
    VelkCore(const VelkCore&) = delete;
    VelkCore& operator=(const VelkCore&) = delete;

    void updateUserLists() override;
    void emit(int code, intptr_t a, intptr_t b, void* data) override;
    void post(const VelkEvent& event) override;
    bool isLoopThread() override;
    bool post(QRunnable* runnable) override;
    bool postDelayed(QRunnable* runnable, int milliseconds) override;
    void pocConnected() override;
    void pocDisconnected() override;
    void connect() override;
    int disconnect() override;
    void reconnect() override;
    void connectionLost() override;
    void sync() override;
};

/* Raises one event through the emit path (handler, then the notification callback). */
void velk_event_emit(velk* core, int code, intptr_t a, intptr_t b, void* data);
/* Hands an event object to a handler through the post path. */
void velk_event_post(const VelkEvent& event, VelkEventHandler* handler);

/* Events-thread access for the modules (any thread). */
void velk_run_on_events_thread(velk* core, QRunnable* runnable, const struct timeval* timeout);
bool velk_is_events_thread(velk* core);
bool velk_is_event_loop_stopped(velk* core);
struct event* velk_event_new_timer(velk* core, event_callback_fn callback, void* arg);
struct event* velk_event_new(velk* core, int fd, short flags, event_callback_fn callback, void* arg);
bool velk_event_add(velk* core, struct event* ev, const struct timeval* timeout);
void velk_event_free_and_null(struct event** ev);

/* Hands one event code to the notification callback of velk_init, when one is set; on the
 * calling thread, never through the installed handler. */
void velk_event_notify(int code, intptr_t a, intptr_t b, void* data);

/* velk_init's callbacks for every core of the process; the settings path forgotten. */
void velk_store_library_callbacks(velk_event_callback_t event_callback, velk_audio_callback_t audio_callback);
void velk_clear_settings_path();

/* Marks the PoC settings for republishing at the next SIP timer tick. */
int set_republish_poc_settings(VelkCore* velk);

#endif
