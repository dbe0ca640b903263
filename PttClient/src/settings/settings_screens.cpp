/*
 * Ties screen names to factories, so that code knowing only a name can have the registry build the
 * screen. Registration builds nothing; each factory ignores its arguments and returns a new screen
 * per call.
 */
#include "settings_screens.h"

#include "about_view_controller.h"
#include "app_settings.h"
#include "partner_view_controller.h"
#include "screen_registry.h"
#include "settings_view_controller.h"

void registerSettingsScreens()
{
    ScreenRegistry& registry = ScreenRegistry::shared();
    registry.registerFactory("SettingsViewController", [](const QVariantMap&) -> BaseViewController* {
        auto* screen = new SettingsViewController;
        // Without this flag the root would have no navigation controller and taps could not open
        // nested lists.
        screen->setUsesOwnNavigation(true);
        return screen;
    });
    registry.registerFactory("StartupSettingsViewController", [](const QVariantMap&) -> BaseViewController* {
        AppSettings* settings = AppSettings::sharedInstance();
        // The screen refers to the tree only weakly, so the settings object has to keep it alive
        // while the screen is in use.
        return new SettingsViewController(settings->startupSettings(), settings);
    });
    registry.registerFactory("AboutViewController",
                             [](const QVariantMap&) -> BaseViewController* { return new AboutViewController; });
    registry.registerFactory("PartnerViewController",
                             [](const QVariantMap&) -> BaseViewController* { return new PartnerViewController; });
}
