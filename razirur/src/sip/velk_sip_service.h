/*
 * Defines the connection states, the interface through which SIP is driven and observed, and the
 * implementation that holds the current state. Calls arrive through the virtual operations,
 * setState() applies each change, and observers hear when a connection begins or ends. The base
 * class does nothing and reports UNKNOWN, whereas a fresh implementation reports DISCONNECTED.
 */
#ifndef VELK_SIP_SERVICE_H
#define VELK_SIP_SERVICE_H

#include <atomic>

#include "velk_countdown.h"
#include "velk_interfaces.h"
#include "velk_observable.h"

/* The connection-level view of SIP. Every operation has a harmless default, so a plain
 * VelkSipService is the null object the application uses when the core gives none. */
class VelkSipService {
public:
    /* The values are used as indexes into the name table and are sent out in events, so
       renumbering them changes what listeners receive. */
    enum State {
        UNKNOWN = 0,
        DISCONNECTED = 1,
        CONNECTING = 2,
        CONNECTED = 3,
        DISCONNECTING = 4,
        NETWORK_LOST = 5,
        NETWORK_ERROR = 6,
        SERVER_ERROR = 7,
        TIMEOUT = 8,
        UNAUTHORIZED = 9,
        CONFLICT = 10,
        CANCELED = 11,
        DISCONNECTED_BY_SERVER = 12,
    };
    enum Connectivity { OFFLINE = 0, ONLINE = 1 };

    static bool isConnectedState(int state) { return state == CONNECTED; }
    static bool isConnectingOrConnectedState(int state) { return state == CONNECTING || state == CONNECTED; }
    static bool isNetworkLostState(int state) { return state == NETWORK_LOST; }
    static bool isBusy(int state) { return state == CONNECTING || state == DISCONNECTING; }
    /* The states that start the reconnect countdown. NETWORK_LOST is not among them: it waits for
       networkConnectionAvailable() or reconnect(). */
    static bool isRetryState(int state)
    {
        return state == NETWORK_ERROR || state == SERVER_ERROR || state == TIMEOUT;
    }
    static const char* nameOf(int state);

    virtual ~VelkSipService() = default;
    virtual void connect(int /*connectivity*/) {}
    virtual void disconnect() {}
    virtual void registrationFailed(int /*statusCode*/) {}
    virtual void networkError() {}
    virtual void unregistered(int /*reason*/) {}
    virtual void serverError() {}
    virtual void registered() {}
    virtual void networkConnectionAvailable() {}
    virtual void reconnect() {}
    virtual void NetworkConnectionLost() {}
    virtual bool isConnected() { return false; }
    virtual bool isConnectingOrConnected() { return false; }
    virtual bool isNetworkLost() { return false; }
    virtual int state() { return UNKNOWN; }
    virtual const char* stateName() { return nameOf(UNKNOWN); }
};

class VelkSipObserver {
public:
    /* Called after the state is already CONNECTED, and paired with onSipDisconnected(), which
       comes once for each connection told. */
    virtual void onSipConnected() = 0;
    virtual void onSipDisconnected() = 0;
};

class VelkSipServiceImpl : public VelkObservable<VelkSipObserver*>, public VelkSipService {
public:
    VelkSipServiceImpl(VelkEventEmitter* emitter, VelkEventLoop* loop, VelkSipClient* client);

    void connect(int connectivity) override;
    void disconnect() override;
    /* This report and the other results of an attempt are not posted to the loop, unlike connect()
       and disconnect(), so they belong on the events thread. */
    void registrationFailed(int statusCode) override;
    void networkError() override;
    void unregistered(int reason) override;
    void serverError() override;
    void registered() override;
    void networkConnectionAvailable() override;
    void reconnect() override;
    void NetworkConnectionLost() override;
    bool isConnected() override { return isConnectedState(state_); }
    bool isConnectingOrConnected() override { return isConnectingOrConnectedState(state_); }
    bool isNetworkLost() override { return isNetworkLostState(state_); }
    int state() override { return state_; }
    const char* stateName() override { return nameOf(state_); }

private:
    class ReconnectTimer : public VelkCountDownTimer {
    public:
        ReconnectTimer(VelkEventLoop* loop, VelkSipServiceImpl* service)
            : VelkCountDownTimer(loop, 10000, 1000), service_(service)
        {
        }
        void onTick(int millisecondsLeft) override;
        void onFinish() override;

    private:
        VelkSipServiceImpl* service_;
    };

    /* Off the events thread: posts the call there and returns true. */
    template <typename M, typename... A>
    bool postedElsewhere(M method, A... args);
    /* Every state change has to go through here; writing state_ directly would skip the client
       calls, events and timer. */
    void setState(int next);
    void emitState(int code, int state);
    void tellConnected();
    void tellDisconnected();

    /* Atomic because the getters read it on the caller's own thread, without posting to the loop. */
    std::atomic<int> state_{DISCONNECTED};
    /* Declared before loop_, so it is built first; the constructor therefore hands it the
       parameter and not the member. */
    ReconnectTimer reconnectTimer_;
    VelkEventEmitter* emitter_;
    VelkEventLoop* loop_;
    VelkSipClient* client_;
    /* True between the two observer calls. It keeps a disconnect from being told twice when
       DISCONNECTING is followed by its final state. */
    bool observersConnected_ = false;
};

#endif
