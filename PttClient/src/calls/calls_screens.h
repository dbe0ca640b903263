#ifndef PTT_CALLS_SCREENS_H
#define PTT_CALLS_SCREENS_H

/* Registers the calls area's screens with ScreenRegistry::shared(): "CallsViewController"
 * (the calls tab's root). Main thread, at start-up. */
void registerCallsScreens();

#endif
