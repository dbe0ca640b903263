// A small tour of the engine until the application exists: initialise the library, make a
// core, let its events thread run some posted work (visible in the log), then free it.
#include <atomic>
#include <cstdio>
#include <ctime>
#include <unistd.h>

#include <QRunnable>

#include "velk.h"
#include "velk_callable.h"
#include "velk_core.h"
#include "velk_log.h"

namespace {

void printLine(int level, const char* text)
{
    static const char* names[] = {"debug", "info", "?", "warning", "error"};
    printf("%-7s %s", level >= 0 && level <= 4 ? names[level] : "?", text);
    fflush(stdout);
}

void onEvent(int code, intptr_t a, intptr_t b, void*)
{
    printf("event   code=%d a=%jd b=%jd\n", code, static_cast<intmax_t>(a), static_cast<intmax_t>(b));
}

int onAudio(int, int, int16_t*)
{
    return 0;
}

std::atomic<int> g_done{0};

int work(VelkCore* core, int step)
{
    velk_log(VELK_LOG_INFO, "[demo]: step %d runs on the events thread: %s\n", step,
             core->isLoopThread() ? "yes" : "no");
    ++g_done;
    return 0;
}

} // namespace

int main()
{
    velk_log_set_callback(printLine);
    if (velk_init(onEvent, onAudio) != 1)
        return 1;
    printf("engine version %s, built %s\n", velk_get_version(), velk_get_build_date());

    auto* core = static_cast<VelkCore*>(velk_new());
    if (!core) {
        velk_deinit();
        return 1;
    }
    core->postDelayed(VelkRunnable::func(work, core, 3), 200);
    core->post(VelkRunnable::func(work, core, 1));
    core->post(VelkRunnable::func(work, core, 2));
    for (int i = 0; i < 100 && g_done < 3; ++i)
        usleep(10000);

    velk_free(core);
    velk_deinit();
    return g_done == 3 ? 0 : 1;
}
