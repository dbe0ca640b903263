#ifndef VELK_FUZZ_SIP_SINK_H
#define VELK_FUZZ_SIP_SINK_H

// A core connected over TCP to a listener on 127.0.0.1 that discards what it gets, so the
// receive path can answer as it would to a proxy. Shared by the SIP fuzz target and bench.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "velk.h"
#include "velk_core.h"
#include "velk_settings.h"
#include "velk_sip.h"
#include "velk_sip_uri.h"

class SipSinkCore {
public:
    SipSinkCore()
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            listen(listener_, 4) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            abort();
        drain_ = std::thread([this] { discard(); });
        (void)velk_init([](int, intptr_t, intptr_t, void*) {}, [](int, int, int16_t*) { return 0; });
        char pattern[] = "/tmp/velk-sip-sink-XXXXXX";
        const char* dir = mkdtemp(pattern);
        settingsPath_ = std::string(dir ? dir : "/tmp") + "/ptt_settings.ini";
        velk_set_settings_path(settingsPath_.c_str());
        core = static_cast<VelkCore*>(velk_new());
        if (!core)
            abort();
        const std::string proxy = "sip:127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + ";transport=tcp";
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

    void onLoop(const std::function<void()>& work)
    {
        struct Work : QRunnable {
            explicit Work(const std::function<void()>& w) : work(w) {}
            void run() override { work(); }
            std::function<void()> work;
        };
        core->loop->runOnThreadAndWait(new Work(work));
    }

    VelkCore* core = nullptr;

private:
    void discard()
    {
        int connection = accept(listener_, nullptr, nullptr);
        if (connection < 0)
            return;
        char buffer[4096];
        while (recv(connection, buffer, sizeof(buffer), 0) > 0) {
        }
        ::close(connection);
    }

    int listener_ = -1;
    std::thread drain_;
    std::string settingsPath_;
};

#endif
