// The floor of the memory benchmark: a program linked to the engine driver's libraries that does
// the engine library's process-wide set-up (libevent's threading, the codecs, oRTP, libcurl,
// libosip2's trace hook) and nothing else: no core, no thread of the engine, no socket. What the
// driver holds beyond this program is the engine's own. It says "ready" and waits for its end.
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "velk.h"
#include "velk_log.h"

namespace {

void onEvent(int, intptr_t, intptr_t, void*) {}
int onAudio(int, int, int16_t*) { return 0; }
void onLog(int, const char*) {}

volatile sig_atomic_t g_stop = 0;
void onStop(int) { g_stop = 1; }

} // namespace

int main()
{
    // The driver installs its log callback first too, so the set-up's lines cost the same.
    velk_log_set_callback(onLog);
    if (velk_init(onEvent, onAudio) != 1)
        return 1;
    signal(SIGTERM, onStop);
    signal(SIGINT, onStop);
    printf("ready\n");
    fflush(stdout);
    while (!g_stop)
        pause();
    velk_deinit();
    return 0;
}
