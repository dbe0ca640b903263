#ifndef PTT_SETTINGS_SCREENS_H
#define PTT_SETTINGS_SCREENS_H

/* Registers the settings area's screens with ScreenRegistry::shared():
 * "SettingsViewController" (the settings tab's root over AppSettings' main tree, going
 * through the navigation controller it sits in), "StartupSettingsViewController" (the
 * account and server settings, a new tree each time), "AboutViewController" and
 * "PartnerViewController". Main thread, at start-up. */
void registerSettingsScreens();

#endif
