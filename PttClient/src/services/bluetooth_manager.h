#ifndef PTT_BLUETOOTH_MANAGER_H
#define PTT_BLUETOOTH_MANAGER_H

#include <atomic>
#include <memory>

#include <QObject>

class AudioService;
class BluetoothRadio;

/* Whether the Bluetooth radio is powered, only that: each change of the radio posts the
 * settings reload and re-applies the audio's routing. Made on the main thread, before the
 * audio service, which it is given afterwards (setAudio). */
class BluetoothManager : public QObject {
    Q_OBJECT
public:
    explicit BluetoothManager(QObject* parent = nullptr);
    ~BluetoothManager() override;

    /* Any thread. */
    bool isEnabled() const { return enabled_.load(); }
    /* Not owned; null before the audio service exists and after it went. */
    void setAudio(AudioService* audio);

    /* The radio's state changed (and once at construction). Main thread. */
    void centralManagerDidUpdateState();

private:
    std::unique_ptr<BluetoothRadio> manager_;
    std::atomic<bool> enabled_{false};
    AudioService* audio_ = nullptr; // main thread
};

#endif
