#ifndef PTT_MAP_SCREENS_H
#define PTT_MAP_SCREENS_H

/* Registers the map with ScreenRegistry::shared(): "MapViewController", the map tab without
 * arguments, the one-user map with "user" (VelkUser). Main thread, at start-up. */
void registerMapScreens();

#endif
