/*
 * Keeps the shell pointer in an atomic, so any thread can read it while another sets it; storing a
 * new one never deletes the old.
 */
#include "app_shell.h"

#include <atomic>

static std::atomic<AppShell*> g_shell{nullptr};

AppShell* appShell()
{
    return g_shell.load();
}

void setAppShell(AppShell* shell)
{
    g_shell.store(shell);
}
