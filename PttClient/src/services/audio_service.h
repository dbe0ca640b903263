#ifndef PTT_AUDIO_SERVICE_H
#define PTT_AUDIO_SERVICE_H

#include <cstdint>
#include <functional>
#include <string>

#include <QStringList>

class PttService;
class PulseConnection;

/* The event sounds, by what they are played for. Idle and denied/revoked share one file. */
enum EventSoundIndex {
    EventSoundMessageSent = 0,
    EventSoundMessageReceived = 1,
    EventSoundFloorTaken = 2,
    EventSoundFloorIdle = 3,
    EventSoundFloorDeniedOrRevoked = 4,
    EventSoundFloorGranted = 5,
    EventSoundRinging = 6,
};

/* The program's one owner of the desktop's audio (the sound server): one capture and one
 * playback stream in the engine's format (8 kHz, mono, signed 16-bit), the capture ring buffer
 * the engine's RTP send thread pulls from, the engine's playback pull, the silence loop, the
 * event sounds and the routing. Made by PttService at start-up; reached as PttService::audio().
 *
 * startCapture, stopCapture, startPlayback and stopPlayback exclude each other under the
 * service's lock; a call in a state where it does not apply does nothing. */
class AudioService {
public:
    enum AudioState { IDLE = 0, RECORDING = 1, PLAYING = 2 };
    enum ShareCategory { ShareNone = 0, ShareExclusive = 1, ShareShared = 2 };

    explicit AudioService(PttService* pttService);
    ~AudioService();
    AudioService(const AudioService&) = delete;
    AudioService& operator=(const AudioService&) = delete;

    /* ---- session ---- */
    void audioSessionUnique();
    void audioSessionShare();
    void setAudioCategory();
    unsigned audioOptions() const;
    bool isHeadsetPluggedIn() const;

    /* ---- state machine ---- */
    void startCapture();
    void stopCapture();
    void startPlayback(const char* callId);
    void stopPlayback();
    int audioState() const;
    int shareCategory() const;
    static const char* audioStateToString(int state);

    /* The capture pull, on the RTP send thread: `size` bytes or nothing (0). */
    int stealCapturedAudioToBuffer(int16_t* buffer, int size);

    /* ---- life cycle ---- */
    void startSilence();
    void stopSilence();
    void resetAudio();

    /* ---- event sounds (their own serial queue) ---- */
    void startEventSound(int index);
    void startEventSoundUntilStopped(int index);
    void stopEventSound();

    /* ---- Bluetooth routing ---- */
    bool isBluetoothAvailable() const;
    bool switchBluetooth(bool unused);
    void audioBluetoothAutoConnectChanged();
    void presentEnableBluetoothAlert();
    void disableBluetoothAndReloadAppSettings();

    /* ---- desktop additions ---- */
    /* Whether the Bluetooth radio is powered; set by the Bluetooth manager (false unset). */
    void setBluetoothRadioCheck(std::function<bool()> isEnabled);
    /* The shell's presentation of the enable-Bluetooth alert: it shows the alert and calls
     * `done` with true for "set" and false for "cancel", on the main thread. Unset: no alert. */
    using BluetoothPromptPresenter = std::function<void(std::function<void(bool openSettings)> done)>;
    static void setBluetoothPromptPresenter(BluetoothPromptPresenter presenter);
    /* The desktop's Bluetooth settings program on PATH; empty when there is none. */
    static QStringList bluetoothSettingsCommand();
    /* Route changes as the sound server tells them (1 new device, 2 old device gone, other). */
    void audioRouteChangeListenerCallback(int reason, const char* name);
    /* Whether there is no sound server now (none at start, or lost since). */
    bool isSoundServerMissing() const;
    /* Tells the user in the window that there is no sound, once for each absence of the sound
     * server: a loss is told at once, no server at start-up when the main screens first show
     * (this call). Any thread. */
    void tellIfSoundIsMissing();
    /* Whether the voice streams exist on the server now (they return after a lost server). */
    bool isAudioUnitReady() const;
    /* The sink the call audio plays to and the source it records from; empty without streams. */
    std::string currentOutput() const;
    std::string currentInput() const;
    /* The event sound player now: its index, -1 for none; waits for the sound queue. */
    struct EventSoundState {
        int index = -1;
        bool playing = false;
        bool loop = false;
        uint32_t stream = 0xffffffffu;
    };
    EventSoundState eventSoundState() const;
    bool isSilencePlaying() const;
    /* Captured bytes waiting for the engine's pull. */
    int capturedBytesWaiting() const;
    PulseConnection& connection() const;
    /* The default sink's volume, its loudest channel: 1 is the server's normal volume, more
     * is amplified; -1 before the server told it. Setting it scales every channel alike, so
     * the balance stays. Changes are posted as kOutputVolumeNotification (nothing attached) on
     * the audio I/O thread. */
    double outputVolume() const;
    void setOutputVolume(double volume);
    /* The top of the volume's range as the desktop's mixers offer it (above 1). */
    static double outputVolumeMaximum();
    static constexpr const char* kOutputVolumeNotification = "PttAudioOutputVolumeChangedNotification";

    /* Posted on the audio service's control thread: the server asked our call audio to stop
     * ("request-cork", user info "type" 1) or allowed it again ("type" 0); and the server was
     * lost (the streams return by themselves when it is back). */
    static constexpr const char* kInterruptionNotification = "PttAudioSessionInterruptionNotification";
    static constexpr const char* kMediaServicesResetNotification = "PttAudioSessionMediaServicesResetNotification";

private:
    class Impl;
    Impl* impl_;
};

#endif
