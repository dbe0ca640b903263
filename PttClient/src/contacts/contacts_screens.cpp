/*
 * Registers a factory that makes a contacts screen and fits it with its filter and search.
 */
#include "contacts_screens.h"

#include "contacts_search_behavior.h"
#include "contacts_view_controller.h"
#include "screen_registry.h"

void registerContactsScreens()
{
    ScreenRegistry::shared().registerFactory("ContactsViewController",
                                             [](const QVariantMap&) -> BaseViewController* {
                                                 auto* screen = new ContactsViewController;
                                                 // Runs after construction, because it needs the view
                                                 // model, layout and table that the screen already
                                                 // holds.
                                                 installContactsBehaviors(screen);
                                                 return screen;
                                             });
}
