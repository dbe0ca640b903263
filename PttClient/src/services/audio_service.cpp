#include "audio_service.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include <QProcess>
#include <QStandardPaths>

#include "app_log.h"
#include "app_notifications.h"
#include "app_shell.h"
#include "capture_ring_buffer.h"
#include "empty_pull_counter.h"
#include "event_sound_queue.h"
#include "main_queue.h"
#include "notification_center.h"
#include "ptt_service.h"
#include "pulse_connection.h"
#include "pulse_devices.h"
#include "pulse_route_watcher.h"
#include "pulse_sink_volume.h"
#include "pulse_voice_streams.h"
#include "serial_queue.h"
#include "settings_service.h"
#include "sound_file_player.h"
#include "string_table.h"

/* The session modes on the sound server. The server has no session categories; what a
 * client can say is its streams' media.role, which the server's role policies (role-cork,
 * role-ducking) act on:
 *   exclusive: the call audio is a "phone" stream, the role those policies let take over
 *              from music and video (they are corked or ducked while it plays);
 *   shared:    after another program interrupted us, the call audio plays as an "event"
 *              stream, which the policies neither cork nor let cork others: it mixes with
 *              whatever else plays. Ducking others as the phone's shared mode does has no
 *              client-side counterpart here.
 * The option bits are still computed (they say what is allowed, Bluetooth among them). */
namespace {

constexpr unsigned kMixWithOthers = 1;
constexpr unsigned kDuckOthers = 2;
constexpr unsigned kAllowBluetooth = 4;
constexpr unsigned kAllowBluetoothA2dp = 32;

unsigned optionsFor(int shareCategory, bool bluetooth)
{
    unsigned options = 0;
    if (shareCategory == AudioService::ShareShared)
        options |= kMixWithOthers | kDuckOthers;
    if (bluetooth)
        options |= kAllowBluetooth | kAllowBluetoothA2dp;
    return options;
}

const char* roleFor(int shareCategory)
{
    return shareCategory == AudioService::ShareShared ? "event" : "phone";
}

AudioService::BluetoothPromptPresenter& promptPresenter()
{
    static AudioService::BluetoothPromptPresenter presenter;
    return presenter;
}

std::mutex& promptMutex()
{
    static std::mutex mutex;
    return mutex;
}

constexpr const char* kNoSoundServerKey = "Audio_NoSoundServer";

} // namespace

class AudioService::Impl : public PulseConnection::Listener {
public:
    explicit Impl(AudioService& owner) : owner_(owner) {}

    AudioService& owner_;
    PttService* ptt = nullptr;
    PulseConnection connection{"PTT client"};
    std::unique_ptr<CaptureRingBuffer> ring;
    std::atomic<int> state{IDLE};
    std::atomic<int> share{ShareNone};
    // The mode whose streams were asked for last: a server that comes back after a failed
    // switch brings them back in it.
    std::atomic<int> wantedMode{ShareNone};
    // There is no sound server now; the user is still to be told so (once for each absence).
    std::atomic<bool> soundMissing{false};
    std::atomic<bool> noticeOwed{false};
    std::mutex stateMutex;
    std::mutex sessionMutex; // one session switch at a time
    std::mutex callIdMutex;
    std::shared_ptr<const std::string> callId; // under callIdMutex
    EmptyPullCounter emptyPulls;               // audio I/O thread only
    std::unique_ptr<PulseVoiceStreams> voice;
    std::unique_ptr<PulseRouteWatcher> routes;
    std::unique_ptr<PulseSinkVolume> volume;
    std::unique_ptr<SoundFilePlayer> silence;
    std::unique_ptr<EventSoundQueue> events;
    std::mutex radioMutex;
    std::function<bool()> radioEnabled; // under radioMutex
    // Work that the audio I/O thread hands on: it must not wait for the server itself.
    std::unique_ptr<SerialQueue> control;
    std::atomic<bool> disposed{false};

    std::shared_ptr<const std::string> currentCall()
    {
        std::lock_guard<std::mutex> lock(callIdMutex);
        return callId;
    }
    void setCurrentCall(std::shared_ptr<const std::string> id)
    {
        std::lock_guard<std::mutex> lock(callIdMutex);
        callId = std::move(id);
    }

    /* "Starts" and "stops" the audio unit: both voice streams are uncorked or corked. A stop
     * without streams has nothing to stop and succeeds; a start without them fails. */
    int startUnit() { return voice->setRunning(true) ? 0 : -1; }
    int stopUnit()
    {
        voice->setRunning(false);
        return 0;
    }

    void recordingCallback(const int16_t* samples, size_t count);
    void playbackCallback(int16_t* out, size_t bytes);
    void interruption(bool began);

    void pulseReady(pa_context*) override
    {
        soundMissing.store(false);
        noticeOwed.store(false);
    }
    void pulseLost() override
    {
        soundMissing.store(true);
        noticeOwed.store(true);
        control->async([this] {
            NotificationCenter::defaultCenter().post(AudioService::kMediaServicesResetNotification);
            tellIfSoundIsMissing();
        });
    }
    void streamsRestored()
    {
        int none = ShareNone;
        share.compare_exchange_strong(none, wantedMode.load());
    }
    void tellIfSoundIsMissing()
    {
        AppShell* shell = appShell();
        if (!shell || !soundMissing.load() || !noticeOwed.exchange(false))
            return;
        shell->showInAppNotification(localized(kNoSoundServerKey));
    }

    void switchSession(int mode);
    void runUnitAsStateSays();
    bool radioPowered();
    bool moveOutputTo(const PulseDevice& sink);
    bool overrideOutputToSpeaker();
    bool routeToBluetooth();
    bool settingOn(int key) const
    {
        SettingsService* settings = ptt ? ptt->settings() : nullptr;
        return settings && settings->isSet(key);
    }
};

/* The status check of every step that talks to the server. */
namespace {
bool statusOk(const char* operation, int line, int status)
{
    if (status == 0)
        return true;
    appLog(AppLog::Warning, QString("[audio] (%1 line:%2) CoreAudio status not 0! (got: %3)")
                                .arg(QString::fromUtf8(operation))
                                .arg(line)
                                .arg(status));
    return false;
}
} // namespace

/* ---- construction ---- */

AudioService::AudioService(PttService* pttService) : impl_(new Impl(*this))
{
    impl_->ptt = pttService;
    impl_->control.reset(new SerialQueue("ptt.audio.control"));
    // configureAudio: the ring buffer, the connection and the voice streams.
    impl_->ring.reset(new CaptureRingBuffer(CaptureRingBuffer::kCapacity));
    PulseVoiceStreams::Callbacks callbacks;
    callbacks.captured = [this](const int16_t* samples, size_t count) { impl_->recordingCallback(samples, count); };
    callbacks.playback = [this](int16_t* out, size_t bytes) { impl_->playbackCallback(out, bytes); };
    callbacks.interruption = [this](bool began) { impl_->interruption(began); };
    callbacks.restored = [this] { impl_->streamsRestored(); };
    impl_->voice.reset(new PulseVoiceStreams(impl_->connection, callbacks));
    impl_->connection.addListener(impl_);
    impl_->routes.reset(new PulseRouteWatcher(impl_->connection, [this](PulseRouteWatcher::Change change) {
        impl_->control->async([this, change] {
            audioRouteChangeListenerCallback(int(change), PulseRouteWatcher::changeName(change));
        });
    }));
    impl_->volume.reset(new PulseSinkVolume(impl_->connection, [](double) {
        NotificationCenter::defaultCenter().post(AudioService::kOutputVolumeNotification);
    }));
    statusOk("configureAudio", __LINE__, impl_->connection.start() ? 0 : -1);
    if (!impl_->connection.isReady()) {
        impl_->soundMissing.store(true);
        impl_->noticeOwed.store(true);
    }
    impl_->state.store(IDLE);
    impl_->share.store(ShareNone);

    impl_->silence.reset(
        new SoundFilePlayer(impl_->connection, SoundFile::load(":/sounds/silence"), true, "event"));
    // In the background the silence is what plays of ours: its interruption is the program's.
    impl_->silence->setInterruptionHandler([this](bool began) { impl_->interruption(began); });
    impl_->events.reset(new EventSoundQueue(impl_->connection));
    audioSessionUnique();
    if (!isHeadsetPluggedIn()) {
        appLog("[Audio] Overriding output audio port to speaker on startup");
        impl_->overrideOutputToSpeaker();
    }
    if (SettingsService* settings = pttService ? pttService->settings() : nullptr)
        settings->addListenerToKey(VELK_SETTINGS_BLUETOOTH_AUDIO, this, [this] { audioBluetoothAutoConnectChanged(); });
}

AudioService::~AudioService()
{
    impl_->disposed.store(true);
    if (SettingsService* settings = impl_->ptt ? impl_->ptt->settings() : nullptr)
        settings->removeObserver(this);
    impl_->control->close();
    impl_->events.reset();
    // Every operation still pending on the server is cancelled with the connection.
    impl_->connection.stop();
    impl_->silence.reset();
    impl_->routes.reset();
    impl_->volume.reset();
    impl_->voice.reset();
    delete impl_;
}

PulseConnection& AudioService::connection() const
{
    return impl_->connection;
}

/* ---- session ---- */

unsigned AudioService::audioOptions() const
{
    return optionsFor(impl_->share.load(), impl_->settingOn(VELK_SETTINGS_BLUETOOTH_AUDIO));
}

void AudioService::setAudioCategory()
{
    // Play and record always; the options decide the role of the streams made from now on.
    impl_->voice->setRole(roleFor(impl_->share.load()));
}

void AudioService::Impl::switchSession(int mode)
{
    if (share.load() == mode)
        return;
    appLog(mode == ShareShared ? "[Audio] Category change to SHARE" : "[Audio] Category change to NOT SHARE");
    stopUnit();
    voice->close(); // deactivating cannot fail here: our streams just go
    voice->setRole(roleFor(mode));
    wantedMode.store(mode);
    appLog(AppLog::Debug, QString("[Audio] Session options %1").arg(optionsFor(mode, settingOn(VELK_SETTINGS_BLUETOOTH_AUDIO))));
    if (!voice->open()) {
        appLog(AppLog::Warning, "[Audio] Category change FAILED to start audio: the sound server is not there");
        share.store(ShareNone);
        runUnitAsStateSays();
        return;
    }
    share.store(mode);
    if (mode == ShareExclusive) {
        startUnit();
        stopUnit();
    }
    runUnitAsStateSays();
}

/* A switch leaves the new streams stopped; call audio that was playing or being captured
 * goes on in them, so that the state and the streams agree. Without a server the streams
 * come back running, as the state says, when it does. */
void AudioService::Impl::runUnitAsStateSays()
{
    connection.locked([this](pa_context*) {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (state.load() != IDLE)
            startUnit();
        else
            stopUnit();
    });
}

/* Switches wait for the server with its loop unlocked meanwhile, so they hold neither the
 * loop's lock nor the state's: the playback callback may end playback during a switch. */
void AudioService::audioSessionUnique()
{
    std::lock_guard<std::mutex> lock(impl_->sessionMutex);
    impl_->switchSession(ShareExclusive);
}

void AudioService::audioSessionShare()
{
    std::lock_guard<std::mutex> lock(impl_->sessionMutex);
    impl_->switchSession(ShareShared);
}

bool AudioService::isHeadsetPluggedIn() const
{
    std::string output = impl_->voice->currentSink();
    if (output.empty())
        output = PulseDevices::defaultSinkName(impl_->connection);
    return PulseDevices::named(PulseDevices::sinks(impl_->connection), output).isHeadset();
}

/* ---- state machine ----
 * Each operation takes the server's loop lock before the service's own, the order the audio
 * I/O thread has when its playback callback ends playback. */

void AudioService::startCapture()
{
    impl_->connection.locked([this](pa_context*) {
        std::lock_guard<std::mutex> lock(impl_->stateMutex);
        if (impl_->state.load() != IDLE)
            return;
        impl_->state.store(RECORDING);
        if (!statusOk("startCapture", __LINE__, impl_->startUnit())) {
            // Streams that come back later must not start recording by themselves.
            impl_->stopUnit();
            impl_->state.store(IDLE);
            return;
        }
        appLog("[audio] Start capture");
    });
}

void AudioService::stopCapture()
{
    impl_->connection.locked([this](pa_context*) {
        std::lock_guard<std::mutex> lock(impl_->stateMutex);
        if (impl_->state.load() != RECORDING)
            return;
        appLog("[audio] Stop capture");
        statusOk("stopCapture", __LINE__, impl_->stopUnit());
        // The next talkburst starts with nothing of this one.
        impl_->ring->clear();
        impl_->state.store(IDLE);
    });
}

void AudioService::startPlayback(const char* callId)
{
    const std::string id = callId ? callId : "";
    impl_->connection.locked([this, &id](pa_context*) {
        std::lock_guard<std::mutex> lock(impl_->stateMutex);
        if (impl_->state.load() != IDLE)
            return;
        if (!statusOk("startPlayback", __LINE__, impl_->startUnit())) {
            impl_->stopUnit();
            return;
        }
        appLog("[audio] Start playback");
        impl_->setCurrentCall(std::make_shared<const std::string>(id));
        impl_->state.store(PLAYING);
    });
}

void AudioService::stopPlayback()
{
    impl_->connection.locked([this](pa_context*) {
        std::lock_guard<std::mutex> lock(impl_->stateMutex);
        if (impl_->state.load() != PLAYING)
            return;
        if (!statusOk("stopPlayback", __LINE__, impl_->stopUnit()))
            return;
        appLog("[audio] Stop playback");
        impl_->state.store(IDLE);
        impl_->setCurrentCall(nullptr);
    });
}

int AudioService::audioState() const
{
    return impl_->state.load();
}

int AudioService::shareCategory() const
{
    return impl_->share.load();
}

const char* AudioService::audioStateToString(int state)
{
    switch (state) {
    case IDLE:
        return "IDLE";
    case RECORDING:
        return "RECORDING";
    case PLAYING:
        return "PLAYING";
    default:
        return "UNKNOWN";
    }
}

int AudioService::stealCapturedAudioToBuffer(int16_t* buffer, int size)
{
    if (!buffer || size <= 0)
        return 0;
    return int(impl_->ring->read(buffer, size_t(size)));
}

/* ---- the audio I/O thread ---- */

void AudioService::Impl::recordingCallback(const int16_t* samples, size_t count)
{
    const int now = state.load();
    appLog(AppLog::Verbose, QString("[audio] Recording callback (audioState: %1)").arg(audioStateToString(now)));
    if (now != RECORDING)
        return;
    const size_t bytes = count * 2;
    appLog(AppLog::Verbose, QString("[audio] Recorded bytes: %1").arg(bytes));
    // Whole or not at all: the pull then finds older audio only.
    ring->write(samples, bytes);
}

void AudioService::Impl::playbackCallback(int16_t* out, size_t bytes)
{
    if (state.load() != PLAYING) {
        std::memset(out, 0, bytes);
        return;
    }
    // Our own reference: stopPlayback may clear the current one meanwhile.
    std::shared_ptr<const std::string> call = currentCall();
    const int asked = int(bytes / 2);
    appLog(AppLog::Verbose, QString("[audio] Trying to get audio (size: %1) from library...").arg(asked));
    const int got = (call && ptt) ? ptt->getAudioForCallId(call->c_str(), out, asked) : 0;
    if (got > 0) {
        // The pull may write fewer samples than asked: the rest is silence.
        std::memset(out + got, 0, size_t(asked - got) * 2);
        appLog(AppLog::Verbose, QString("[audio] Got %1 data from library audio buffer = > %2").arg(got).arg(asked));
        emptyPulls.filledPull(*call);
        return;
    }
    std::memset(out, 0, bytes);
    appLog(AppLog::Verbose, QString("[audio] Clearing output playback buffer of size: %1").arg(bytes));
    if (!call || !emptyPulls.emptyPull(*call))
        return;
    appLog("[audio] No more data in libvelk buffer. Reset");
    if (ptt)
        ptt->resetAudioForCallId(call->c_str());
    owner_.stopPlayback();
}

void AudioService::Impl::interruption(bool began)
{
    control->async([began] {
        NotificationCenter::defaultCenter().post(AudioService::kInterruptionNotification, QVariant(),
                                                 {{"type", began ? 1 : 0}});
    });
}

/* ---- life cycle ---- */

void AudioService::startSilence()
{
    impl_->silence->play();
}

void AudioService::stopSilence()
{
    impl_->silence->pause();
}

bool AudioService::isSilencePlaying() const
{
    return impl_->silence->isPlaying();
}

void AudioService::resetAudio()
{
    // The unit goes; the state stays as it was.
    impl_->voice->close();
}

double AudioService::outputVolume() const
{
    return impl_->volume->volume();
}

void AudioService::setOutputVolume(double volume)
{
    impl_->volume->setVolume(volume);
}

double AudioService::outputVolumeMaximum()
{
    return PulseSinkVolume::uiMaximum();
}

int AudioService::capturedBytesWaiting() const
{
    return int(impl_->ring->fill());
}

void AudioService::tellIfSoundIsMissing()
{
    impl_->tellIfSoundIsMissing();
}

bool AudioService::isSoundServerMissing() const
{
    return impl_->soundMissing.load();
}

bool AudioService::isAudioUnitReady() const
{
    return impl_->voice->isOpen();
}

std::string AudioService::currentOutput() const
{
    return impl_->voice->currentSink();
}

std::string AudioService::currentInput() const
{
    return impl_->voice->currentSource();
}

/* ---- event sounds ---- */

void AudioService::startEventSound(int index)
{
    impl_->events->startOnce(index);
}

void AudioService::startEventSoundUntilStopped(int index)
{
    impl_->events->startLoop(index);
}

void AudioService::stopEventSound()
{
    impl_->events->stop();
}

AudioService::EventSoundState AudioService::eventSoundState() const
{
    const EventSoundQueue::Current current = impl_->events->current();
    return EventSoundState{current.index, current.playing, current.loop, current.stream};
}

/* ---- routes ---- */

bool AudioService::Impl::moveOutputTo(const PulseDevice& sink)
{
    if (sink.index == PA_INVALID_INDEX)
        return false;
    return voice->moveToSink(sink.name);
}

bool AudioService::Impl::overrideOutputToSpeaker()
{
    const std::vector<PulseDevice> sinks = PulseDevices::sinks(connection);
    const PulseDevice preferred = PulseDevices::named(sinks, PulseDevices::defaultSinkName(connection));
    if (preferred.index != PA_INVALID_INDEX && preferred.isBuiltIn())
        return moveOutputTo(preferred);
    for (const PulseDevice& sink : sinks)
        if (sink.isBuiltIn())
            return moveOutputTo(sink);
    return false;
}

bool AudioService::Impl::routeToBluetooth()
{
    PulseDevice sink;
    for (const PulseDevice& candidate : PulseDevices::sinks(connection))
        if (candidate.isBluetooth()) {
            sink = candidate;
            break;
        }
    if (sink.index == PA_INVALID_INDEX)
        return false;
    appLog("[Audio] Routing audio to Bluetooth");
    moveOutputTo(sink);
    // The headset's microphone when it has one; else the input stays where it is.
    for (const PulseDevice& source : PulseDevices::sources(connection))
        if (source.isBluetooth() && !source.isMonitor)
            return voice->moveToSource(source.name);
    return true;
}

void AudioService::audioRouteChangeListenerCallback(int reason, const char* name)
{
    switch (reason) {
    case 1:
        appLog("[Audio] notification: New Device Available");
        break;
    case 2:
        appLog("[Audio] notification: Old Device Unavailable");
        impl_->overrideOutputToSpeaker();
        break;
    default:
        appLog(QString("[Audio] notification: %1").arg(QString::fromUtf8(name ? name : "")));
        break;
    }
}

/* ---- Bluetooth ---- */

void AudioService::setBluetoothRadioCheck(std::function<bool()> isEnabled)
{
    std::lock_guard<std::mutex> lock(impl_->radioMutex);
    impl_->radioEnabled = std::move(isEnabled);
}

bool AudioService::Impl::radioPowered()
{
    std::lock_guard<std::mutex> lock(radioMutex);
    return radioEnabled && radioEnabled();
}

bool AudioService::isBluetoothAvailable() const
{
    const bool radio = impl_->radioPowered();
    const bool setting = impl_->settingOn(VELK_SETTINGS_BLUETOOTH_AUDIO);
    appLog(QString("Is Bluetooth enabled: %1 is setting enabled: %2").arg(radio ? 1 : 0).arg(setting ? 1 : 0));
    return radio && setting;
}

bool AudioService::switchBluetooth(bool)
{
    setAudioCategory();
    // While Bluetooth is allowed the call audio goes to the Bluetooth device, when there is
    // one; otherwise to the built-in speaker and the default input.
    if (isBluetoothAvailable() && impl_->routeToBluetooth())
        return true;
    appLog("[Audio] Overriding output audio port to speaker");
    impl_->overrideOutputToSpeaker();
    return impl_->voice->moveToSource("@DEFAULT_SOURCE@");
}

void AudioService::audioBluetoothAutoConnectChanged()
{
    if (impl_->settingOn(VELK_SETTINGS_BLUETOOTH_AUDIO) && !impl_->radioPowered()) {
        presentEnableBluetoothAlert();
        return;
    }
    switchBluetooth(false);
}

void AudioService::setBluetoothPromptPresenter(BluetoothPromptPresenter presenter)
{
    std::lock_guard<std::mutex> lock(promptMutex());
    promptPresenter() = std::move(presenter);
}

QStringList AudioService::bluetoothSettingsCommand()
{
    // The desktops' own Bluetooth settings, in the order they are likeliest to be there.
    const QList<QStringList> candidates = {
        {"blueman-manager"}, {"gnome-control-center", "bluetooth"}, {"blueberry"}, {"systemsettings", "kcm_bluetooth"}};
    for (const QStringList& command : candidates)
        if (!QStandardPaths::findExecutable(command.first()).isEmpty())
            return command;
    return {};
}

void AudioService::presentEnableBluetoothAlert()
{
    BluetoothPromptPresenter presenter;
    {
        std::lock_guard<std::mutex> lock(promptMutex());
        presenter = promptPresenter();
    }
    if (!presenter)
        return; // no shell to show it: the setting stays on
    runOnMain([presenter] {
        presenter([](bool openSettings) {
            if (openSettings) {
                const QStringList command = bluetoothSettingsCommand();
                if (!command.isEmpty())
                    QProcess::startDetached(command.first(), command.mid(1));
            }
            // The service of the moment: the alert may outlive the one that asked for it.
            PttService* service = PttService::existingInstance();
            if (AudioService* audio = service ? service->audio() : nullptr)
                audio->disableBluetoothAndReloadAppSettings();
        });
    });
}

void AudioService::disableBluetoothAndReloadAppSettings()
{
    if (SettingsService* settings = impl_->ptt ? impl_->ptt->settings() : nullptr)
        settings->setBool(VELK_SETTINGS_BLUETOOTH_AUDIO, false);
    NotificationCenter::defaultCenter().post(AppNotifications::kSettingsReload);
}
