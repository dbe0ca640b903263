#ifndef PTT_APP_RESOURCES_H
#define PTT_APP_RESOURCES_H

/* Makes the application's compiled-in resources reachable: its text tables under
 * ":/strings/" and its named images under ":/images/" (PttClient/resources/). Safe to call
 * more than once. */
void initApplicationResources();

#endif
