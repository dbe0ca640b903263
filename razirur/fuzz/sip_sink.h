#ifndef VELK_FUZZ_SIP_SINK_H
#define VELK_FUZZ_SIP_SINK_H

// A core connected over TCP to a listener on 127.0.0.1 that discards what it gets, so the
// receive path can answer as it would to a proxy. Shared by the SIP fuzz target and bench.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_core.h"
#include "velk.h"
#include "velk_core.h"
#include "velk_net_tcp.h"
#include "velk_session.h"
#include "velk_settings.h"
#include "velk_sip.h"
#include "velk_sip_uri.h"
#include "velk_utils.h"

class SipSinkCore {
public:
    SipSinkCore()
    {
        int port = 0;
        listener_ = fuzzLoopbackListener(&port);
        drain_ = std::thread([this] { discard(); });
        (void)velk_init([](int, intptr_t, intptr_t, void*) {}, [](int, int, int16_t*) { return 0; });
        char pattern[] = "/tmp/velk-sip-sink-XXXXXX";
        const char* dir = mkdtemp(pattern);
        settingsPath_ = std::string(dir ? dir : "/tmp") + "/ptt_settings.ini";
        velk_set_settings_path(settingsPath_.c_str());
        core = static_cast<VelkCore*>(velk_new());
        if (!core)
            abort();
        const std::string proxy = "sip:127.0.0.1:" + std::to_string(port) + ";transport=tcp";
        bool connected = false;
        onLoop([&] {
            core->own_address = strdup("sip:alice@poc.test");
            core->nickname = strdup("alice");
            core->sip_transport = 2;
            core->net->setProxyUri(VelkSipUri(proxy.c_str()));
            connected = core->net->connect(2);
        });
        if (!connected)
            abort();
    }

    ~SipSinkCore()
    {
        velk_free(core);
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        if (drain_.joinable())
            drain_.join();
        unlink(settingsPath_.c_str());
    }

    /* On the events thread: ends what the last messages began, the calls and every
     * transaction, which libosip2 would keep for half a minute. Each input then starts from
     * the same state, and grows nothing that the next inputs would carry (or search through). */
    void forgetDialogs()
    {
        velk_sessions_clear(core->sessions);
        velk_sip_run_transaction_timers(core);
        for (osip_list_t* list : {&core->sip_stack->osip_ict_transactions, &core->sip_stack->osip_ist_transactions,
                                  &core->sip_stack->osip_nict_transactions, &core->sip_stack->osip_nist_transactions})
            while (osip_list_size(list) > 0)
                velk_utils_free_transaction(osip_list_get(list, 0));
        velk_unused_transactions_clear(core);
    }

    void onLoop(const std::function<void()>& work) { fuzzOnEventsThread(core, work); }

    /* The one sink of a fuzz target, silent, freed at exit. */
    static SipSinkCore& shared()
    {
        static SipSinkCore* sink = [] {
            fuzzSilenceLog();
            auto* made = new SipSinkCore();
            atexit([] { delete &shared(); });
            return made;
        }();
        return *sink;
    }

    /* Keeps what the engine sends from now on, cut into messages, until forgotten. */
    void keepSent(bool keep)
    {
        std::lock_guard<std::mutex> lock(sentMutex_);
        keeping_ = keep;
        sent_.clear();
        stream_ = VelkSipStream();
    }

    /* The first message kept whose start line begins so, waiting up to `ms` for it; empty when
     * none came. The messages before it are dropped. */
    std::string waitForSent(const std::string& start, int ms)
    {
        std::unique_lock<std::mutex> lock(sentMutex_);
        std::string found;
        sentChanged_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            while (!sent_.empty()) {
                std::string first = sent_.front();
                sent_.erase(sent_.begin());
                if (first.compare(0, start.size(), start) == 0) {
                    found = first;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    VelkCore* core = nullptr;

private:
    void discard()
    {
        int connection = accept(listener_, nullptr, nullptr);
        if (connection < 0)
            return;
        char buffer[4096];
        ssize_t count;
        while ((count = recv(connection, buffer, sizeof(buffer), 0)) > 0)
            keep(buffer, static_cast<int>(count));
        ::close(connection);
    }

    void keep(const char* bytes, int count)
    {
        std::lock_guard<std::mutex> lock(sentMutex_);
        if (!keeping_)
            return;
        stream_.append(bytes, count);
        char* message = nullptr;
        while (velk_utils_sip_stream_chop(stream_, &message) == VELK_STREAM_MESSAGE) {
            sent_.emplace_back(message);
            free(message);
        }
        sentChanged_.notify_all();
    }

    std::mutex sentMutex_;
    std::condition_variable sentChanged_;
    bool keeping_ = false;
    VelkSipStream stream_;
    std::vector<std::string> sent_;

    int listener_ = -1;
    std::thread drain_;
    std::string settingsPath_;
};

#endif
