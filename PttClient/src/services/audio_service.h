#ifndef PTT_AUDIO_SERVICE_H
#define PTT_AUDIO_SERVICE_H

#include <cstdint>

class PttService;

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

private:
    class Impl;
    Impl* impl_;
};

#endif
