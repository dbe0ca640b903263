#ifndef PTT_CONTACT_DETAILS_SCREENS_H
#define PTT_CONTACT_DETAILS_SCREENS_H

/* Registers "ContactDetailsViewController" with ScreenRegistry::shared(): arguments "user"
 * (VelkUser: a user's details) or "group" (VelkGroup: a group's), and "editable" (bool).
 * Main thread, at start-up. */
void registerContactDetailsScreens();

#endif
