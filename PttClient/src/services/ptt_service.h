#ifndef PTT_PTT_SERVICE_H
#define PTT_PTT_SERVICE_H

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <QString>
#include <QVariantMap>

#include "partner_branding.h"
#include "velk.h"

class AppStartupDelegate;
class AudioService;
class BluetoothManager;
class MessageService;
class ReachabilityMonitor;
class SerialQueue;
class SettingsService;
struct Notification;

/* The calls screen's side of floor control: told of the floor codes of the engine's
 * notification callback, synchronously on the engine thread that raised them (the command
 * queue's, the events thread or the audio thread). It moves its view work to the main thread. */
class PttServiceFloorControlProtocol {
public:
    virtual ~PttServiceFloorControlProtocol() = default;
    virtual void receivedTalkburstGranted() = 0;
    virtual void receivedTalkburstIdle() = 0;
    virtual void receivedTalkburstTaken() = 0;
    virtual void receivedTalkburstDenied() = 0;
    virtual void receivedTalkburstRevoked() = 0;
};

/* The application's one owner of the engine. Commands that change engine state run, in
 * order, on its serial command queue and return at once; queries and contact edits call the
 * engine on the caller's thread. Made by the first sharedInstance(), on the main thread. */
class PttService {
public:
    using ContactsBlock = std::function<void(const VelkList<VelkUser>& users, const VelkList<VelkGroup>& groups)>;
    using SuccessBlock = std::function<void()>;
    using FailureBlock = std::function<void(int reason)>;

    /* Made once per process, with the whole start-up, at the first call. */
    static PttService* sharedInstance();
    /* The instance if one exists, never making one: for engine threads and queued work that
     * may run while the service is going away. */
    static PttService* existingInstance();
    /* Shut-down on the main thread: the command queue is closed and drained, the core pointer
     * cleared, then the core freed and the engine deinitialised. A later sharedInstance()
     * starts a new service (tests rely on this; the program disposes once, at exit). */
    static void disposeSharedInstance();

    PttService(const PttService&) = delete;
    PttService& operator=(const PttService&) = delete;

    /* ---- owned parts ---- */
    /* Null when the engine could not make a core, and after shut-down began. */
    velk* core() const { return core_.load(); }
    /* The user's data folder (owner-only), holding "ptt_settings.ini"; empty when none. */
    const QString& basePath() const { return basePath_; }
    QString settingsFilePath() const;
    /* Null without a core. */
    SettingsService* settings() const { return settings_.get(); }
    /* Instant messages; works on the engine's do-nothing service without a core. */
    MessageService* im() const { return im_.get(); }
    /* The partner's logo and texts, one for the program's life. */
    PartnerBranding* partnerBranding() const { return PartnerBranding::shared(); }
    ReachabilityMonitor* pttReachability() const { return reachability_.get(); }
    /* The program's audio: capture, playback, sounds and routing; made last at start-up. */
    AudioService* audio() const { return audio_.get(); }
    /* Whether the Bluetooth radio is powered; made before the audio service. */
    BluetoothManager* bluetooth() const { return bluetooth_.get(); }
    /* The core's services, or do-nothing substitutes when it gives none. Owned by the core:
     * never kept across a shut-down. */
    VelkSipService* sipService();
    VelkXdmService* xdmService();

    /* Strong; may be set from any thread, called on engine threads. */
    void setCallsDelegate(std::shared_ptr<PttServiceFloorControlProtocol> delegate);
    std::shared_ptr<PttServiceFloorControlProtocol> callsDelegate() const;
    /* Not owned. Setting another (or null) waits until a call of the old one that is under way
     * on another thread has returned, so its owner may go right after clearing it. */
    void setStartupDelegate(AppStartupDelegate* delegate);
    /* Runs `call` with the delegate, if one is set, holding it in place for the call. */
    void withStartupDelegate(const std::function<void(AppStartupDelegate&)>& call);

    /* ---- commands (queued) ---- */
    /* False without a core. */
    bool connect();
    void disconnect();
    void reloadContacts();
    bool loadContacts(ContactsBlock block);
    /* Display names containing `text`, byte for byte, case told apart. */
    bool loadContactsHavingName(const QString& text, ContactsBlock block);
    bool call(const VelkContact& contact);
    bool callAdhoc(const VelkList<VelkUser>& users);
    /* 0 accept, 1 reject, 2 not answered. */
    void callAnswer(const VelkCall& call, int code);
    bool disconnectFromCall(const VelkCall& call);
    bool tryTalking();
    bool tryPreempting();
    bool stopTalking();

    /* ---- queries (caller's thread) ---- */
    bool isConnected();
    /* Network lost, connecting or connected. */
    bool isConnecting();
    bool isNetworkReachable() const;
    VelkUser myself() const;
    VelkList<VelkUser> localUsers() const;
    VelkUser findUser(const char* uri) const;
    VelkGroup findGroup(const char* uri) const;
    VelkList<VelkCall> loadCallList() const;
    VelkCall callForContact(const VelkContact& contact) const;
    /* Playback pull on the audio thread: samples written. */
    int getAudioForCallId(const char* callId, int16_t* buffer, int samples) const;
    void resetAudioForCallId(const char* callId) const;
    void coreRefreshWithPeriod(uint16_t seconds) const;
    /* Stops watching reachability and resets the start-up screen. */
    void reset();

    /* ---- contact edits (main thread) ----
     * Each edit is settled by the engine's report of that same change (its kind and the
     * contact's URI), never by another edit's or a synchronisation's; the blocks run on the
     * main thread. Without a core the failure block runs at once with reason 0. */
    void addUser(const VelkUser& user, SuccessBlock onSuccess, FailureBlock onFailure);
    void updateUser(const VelkUser& user, SuccessBlock onSuccess, FailureBlock onFailure);
    void removeUser(const VelkUser& user, SuccessBlock onSuccess, FailureBlock onFailure);
    void replaceUser(const VelkUser& oldUser, const VelkUser& newUser, SuccessBlock onSuccess, FailureBlock onFailure);
    void addGroup(const VelkGroup& group, SuccessBlock onSuccess, FailureBlock onFailure);
    void updateGroup(const VelkGroup& group, SuccessBlock onSuccess, FailureBlock onFailure);
    void removeGroup(const VelkGroup& group, SuccessBlock onSuccess, FailureBlock onFailure);
    void replaceGroup(const VelkGroup& oldGroup, const VelkGroup& newGroup, SuccessBlock onSuccess,
                      FailureBlock onFailure);
    /* Edits still waiting for their report (for tests and diagnostics). */
    int pendingContactEdits() const;

    /* ---- what the engine and the notifications call ---- */
    /* The engine's log line: info and above to the application log, debug only when the
     * application's log is at debug or verbose. */
    static void engineLogLine(int level, const char* text);
    /* The engine's level for the application log's: debug lines only when it writes them. */
    static int engineLogLevel();
    static void engineNotification(int code, intptr_t a, intptr_t b, void* data);
    static int engineAudioCapture(int state, int samples, int16_t* buffer);
    /* The engine's location of a PttAppDidReceiveNewLocationNotification's user info:
     * micro-degrees and whole metres, rounded half away from zero, seconds since 1970. */
    static VelkPresenceLocation locationFromFix(const QVariantMap& info);
    /* "{8-4-4-4-12}" of a 32-character identifier; the empty text for any other length. */
    static QString formattedUuid(const QString& identifier);
    /* Whether the reachability notification is observed now (between connect and reset). */
    bool isWatchingReachability() const;

private:
    PttService();
    ~PttService();

    void start();
    void shutDown();
    void applyFixedValues(velk* core);
    void migrateSettings(bool settingsFileExisted);
    QString proxyHost() const;
    void createReachabilityMonitor();
    void registerObservers();
    void startWatchingReachability();
    void stopWatchingReachability();
    bool enqueue(std::function<void(velk* core)> command);

    void receivedXdmsConnectionStatus(const Notification& notification);
    void receivedReachabilityChanged(const Notification& notification);
    void receivedNewLocation(const Notification& notification);
    void receivedContactsReport(const Notification& notification, bool changed);

    struct PendingEdit;
    void awaitContactReport(int kind, const VelkContact& contact, SuccessBlock onSuccess, FailureBlock onFailure);
    void edit(int kind, const VelkContact& contact, std::function<void(velk*)> apply, SuccessBlock onSuccess,
              FailureBlock onFailure);

    std::atomic<velk*> core_{nullptr};
    QString basePath_;
    std::unique_ptr<SerialQueue> queue_;
    std::unique_ptr<SettingsService> settings_;
    std::unique_ptr<ReachabilityMonitor> reachability_;
    std::unique_ptr<MessageService> im_;
    std::unique_ptr<BluetoothManager> bluetooth_;
    std::unique_ptr<AudioService> audio_;

    std::mutex servicesMutex_;
    VelkSipService* sip_ = nullptr;
    VelkXdmService* xdm_ = nullptr;
    VelkSipService nullSip_;
    VelkXdmService nullXdm_;

    mutable std::mutex callsDelegateMutex_;
    std::shared_ptr<PttServiceFloorControlProtocol> callsDelegate_;
    std::recursive_mutex startupDelegateMutex_; // held while the delegate is called
    AppStartupDelegate* startupDelegate_ = nullptr;

    std::atomic<bool> watchingReachability_{false};
    uint64_t reachabilityToken_ = 0;

    mutable std::mutex editsMutex_;
    std::vector<std::shared_ptr<PendingEdit>> pendingEdits_;
};

#endif
