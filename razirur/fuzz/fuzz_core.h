#ifndef VELK_FUZZ_CORE_H
#define VELK_FUZZ_CORE_H

// One core for the process, with its settings file and directory cache in the scratch folder
// and no connection, for the targets whose parsers take a core (the cache's control files,
// the message store). Work on it runs on its events thread, as in the engine.
#include <functional>
#include <string>

#include <QRunnable>

#include "fuzz_support.h"
#include "velk.h"
#include "velk_core.h"
#include "velk_settings.h"

/* Runs the work on the core's events thread and waits for it. */
inline void fuzzOnEventsThread(VelkCore* core, const std::function<void()>& work)
{
    struct Work : QRunnable {
        explicit Work(const std::function<void()>& w) : work(w) {}
        void run() override { work(); }
        std::function<void()> work;
    };
    core->loop->runOnThreadAndWait(new Work(work));
}

class FuzzCore {
public:
    static FuzzCore& instance()
    {
        static FuzzCore* made = [] {
            fuzzSilenceLog();
            auto* core = new FuzzCore;
            atexit([] { delete &instance(); });
            return core;
        }();
        return *made;
    }

    void onLoop(const std::function<void()>& work) { fuzzOnEventsThread(core, work); }

    VelkCore* core = nullptr;

private:
    FuzzCore()
    {
        (void)velk_init([](int, intptr_t, intptr_t, void*) {}, [](int, int, int16_t*) { return 0; });
        const std::string settings = fuzzScratchDir() + "/ptt_settings.ini";
        velk_set_settings_path(settings.c_str());
        core = static_cast<VelkCore*>(velk_new());
        if (!core)
            abort();
        velk_settings_set_string(core->settings.data(), VELK_SETTINGS_XCAP_DATA_DIR, fuzzScratchDir().c_str());
    }
    ~FuzzCore() { velk_free(core); }
};

#endif
