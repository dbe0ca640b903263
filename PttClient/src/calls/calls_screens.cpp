/*
 * Fills the screen registry with factories for the calls tab's root and the incoming call screen,
 * which gets its call from the "call" entry of the arguments.
 */
#include "calls_screens.h"

#include "calls_view_controller.h"
#include "incoming_call_view_controller.h"
#include "screen_registry.h"

void registerCallsScreens()
{
    ScreenRegistry::shared().registerFactory(
        "CallsViewController", [](const QVariantMap&) -> BaseViewController* { return new CallsViewController; });
    ScreenRegistry::shared().registerFactory("IncomingCallViewController", [](const QVariantMap& arguments) -> BaseViewController* { return new IncomingCallViewController(arguments.value("call").value<VelkCall>()); });
}
