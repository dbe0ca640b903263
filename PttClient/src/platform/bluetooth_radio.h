#ifndef PTT_BLUETOOTH_RADIO_H
#define PTT_BLUETOOTH_RADIO_H

#include <QObject>

/* The Bluetooth radio's power as BlueZ tells it on the system bus (DBUS_SYSTEM_BUS_ADDRESS
 * when set): powered while any org.bluez.Adapter1 has Powered=true; adapters that come and go
 * and changes of Powered are followed. stateChanged is emitted on the main thread, once when
 * the first state is known and at each change; no BlueZ on the bus means not powered. */
class BluetoothRadio : public QObject {
    Q_OBJECT
public:
    explicit BluetoothRadio(QObject* parent = nullptr);
    ~BluetoothRadio() override;

    bool isPowered() const;

Q_SIGNALS:
    void stateChanged();

private:
    class Impl;
    Impl* impl_;
};

#endif
