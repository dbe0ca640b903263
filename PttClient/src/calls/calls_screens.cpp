#include "calls_screens.h"

#include "calls_view_controller.h"
#include "screen_registry.h"

void registerCallsScreens()
{
    ScreenRegistry::shared().registerFactory(
        "CallsViewController", [](const QVariantMap&) -> BaseViewController* { return new CallsViewController; });
}
