#ifndef PTT_LOCATION_PROMPT_H
#define PTT_LOCATION_PROMPT_H

class AppManager;

/* The location-not-available alert over the manager's window, as the location service asks
 * for it: "Dismiss", or "Settings", which shows the settings tab where sending the location is
 * switched. Main thread. */
void installLocationPermissionAlert(AppManager* manager);

#endif
