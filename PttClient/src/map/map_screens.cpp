#include "map_screens.h"

#include "app_manager.h"
#include "map_view_controller.h"
#include "screen_registry.h"

void registerMapScreens()
{
    ScreenRegistry::shared().registerFactory("MapViewController", [](const QVariantMap& arguments) -> BaseViewController* {
        return new MapViewController(arguments.value("user").value<VelkUser>());
    });
}
