/*
 * Passes the map module's factory function directly, not by symbol name.
 */
#include "map_screens.h"

#include "map_module_entry.h"
#include "screen_registry.h"

void registerMapScreens()
{
    ScreenRegistry::shared().registerFactory("MapViewController", ptt_map_make_screen);
}
