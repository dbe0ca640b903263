// The floor of the memory benchmark: a program linked to the engine driver's libraries that does
// the engine library's process-wide set-up (libevent's threading, the codecs, oRTP, libcurl,
// libosip2's trace hook), and the one-time set-up of the two libraries that the engine's core
// does at its first use (libosip2's parser tables, libxml2's parser), and nothing else: no
// core, no thread of the engine, no socket. What the driver holds beyond this program is the
// engine's own. It says "ready" and waits for its end.
#include <signal.h>
#include <unistd.h>

#include <sys/time.h> // before osip2's headers, which need it in C++

#include <cstdint>
#include <cstdio>

#include <libxml/parser.h>
#include <osip2/osip.h>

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
    // A stack kept for the program's life, as a core keeps its own: its first one builds the
    // parser's process-wide tables.
    osip_t* stack = nullptr;
    if (osip_init(&stack) != OSIP_SUCCESS)
        return 1;
    xmlInitParser();
    signal(SIGTERM, onStop);
    signal(SIGINT, onStop);
    printf("ready\n");
    fflush(stdout);
    while (!g_stop)
        pause();
    osip_release(stack);
    velk_deinit();
    return 0;
}
