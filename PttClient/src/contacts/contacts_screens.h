#ifndef PTT_CONTACTS_SCREENS_H
#define PTT_CONTACTS_SCREENS_H

/* Registers the contacts area's screens with ScreenRegistry::shared(): "ContactsViewController"
 * (the contacts tab's root). Main thread, at start-up. */
void registerContactsScreens();

#endif
