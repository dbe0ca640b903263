#ifndef VELK_TEST_SIP_SUPPORT_H
#define VELK_TEST_SIP_SUPPORT_H

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "velk_core.h"
#include "velk_net.h"

/* A real core (velk_new) with its own settings file, whose registration reports into this
 * object, and whose SIP service records what the registration tells it. One at a time. */
/* A SIP message as libosip2 prints it; empty when it cannot be printed. */
std::string printed(struct osip_message* message);

class SipHarness {
public:
    struct Outcomes {
        int registered = 0;
        std::vector<int> unregistered;       // reasons
        std::vector<int> registrationFailed; // statuses
        int networkErrors = 0;
    };

    SipHarness();
    ~SipHarness();
    SipHarness(const SipHarness&) = delete;
    SipHarness& operator=(const SipHarness&) = delete;

    /* Own address "sip:user@domain", the password (setting 6) and the proxy URI. */
    void configure(const std::string& user, const std::string& domain, const std::string& password,
                   const std::string& proxyUri, velk_transport_t transport);
    /* Opens the transport on the events thread (retrying while the peer starts). */
    bool connect(velk_transport_t transport, int attempts = 50);
    /* Starts the registration, on the events thread. */
    void startRegistration();
    void onLoop(const std::function<void()>& work);
    /* Waits up to `ms` for the predicate, running the transaction timers meanwhile. */
    bool waitFor(const std::function<bool(const Outcomes&)>& predicate, int ms);
    Outcomes outcomes();
    int regState();

    VelkCore* core = nullptr;

    // Recorded from the events thread.
    void recordRegistered();
    void recordUnregistered(int reason);
    void recordFailure(int status);
    void recordNetworkError();

private:
    std::string settingsPath_;
    std::mutex mutex_;
    Outcomes outcomes_;
};

/* A received message as the proxy would send it, CRLF line ends from "\n". */
std::string sipText(const std::string& lines);

#endif
