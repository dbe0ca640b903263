/*
 * Passes a row's kept contact or call to the push-to-talk service, then switches to the calls tab.
 * Without a service the request is dropped, but the tab is still shown if there is a shell.
 */
#include "callable_cell.h"

#include "app_log.h"
#include "app_shell.h"
#include "ptt_service.h"

CallableCell::CallableCell(const QString& reuseIdentifier, QWidget* parent) : TableViewCell(reuseIdentifier, parent) {}

void CallableCell::call()
{
    appLog("[CallableCell] Call");
    if (PttService* service = PttService::existingInstance())
        service->call(VelkContact(managedContact_));
    if (AppShell* shell = appShell())
        shell->showCallsTab();
}

void CallableCell::hangup()
{
    appLog("[CallableCell] Hangup");
    if (PttService* service = PttService::existingInstance())
        service->disconnectFromCall(VelkCall(managedCall_));
    if (AppShell* shell = appShell())
        shell->showCallsTab();
}
