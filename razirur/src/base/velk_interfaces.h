#ifndef VELK_INTERFACES_H
#define VELK_INTERFACES_H

#include <cstdint>

class QRunnable;
class VelkEvent;

/* The six narrow views of the core that the services call back through. */

class VelkContactManager {
public:
    virtual void updateUserLists() = 0;
};

class VelkEventEmitter {
public:
    virtual void emit(int code, intptr_t a, intptr_t b, void* data) = 0;
    virtual void post(const VelkEvent& event) = 0;
};

class VelkEventLoop {
public:
    virtual bool isLoopThread() = 0;
    /* False once the loop has stopped: the runnable then stays the caller's. */
    virtual bool post(QRunnable* runnable) = 0;
    virtual bool postDelayed(QRunnable* runnable, int milliseconds) = 0;
};

class VelkPocObserver {
public:
    virtual void pocConnected() = 0;
    virtual void pocDisconnected() = 0;
};

class VelkSipClient {
public:
    virtual void connect() = 0;
    virtual int disconnect() = 0;
    virtual void reconnect() = 0;
    virtual void connectionLost() = 0;
};

class VelkXdmClient {
public:
    virtual void sync() = 0;
};

#endif
