/*
 * Builds the contact details screen from a map of arguments: the contact decides which model is
 * made, and the model then goes to a new screen.
 */
#include "contact_details_screens.h"

#include "app_log.h"
#include "app_manager.h"
#include "contact_details_view_controller.h"
#include "group_details_view_model.h"
#include "screen_registry.h"
#include "user_details_view_model.h"

namespace {

/* The model of the contact the arguments name; null when they name none this build shows. */
ContactDetailsViewModel* modelFor(const QVariantMap& arguments)
{
    // The user is looked at first, so it wins when both keys are present.
    if (arguments.contains("user"))
        return new UserDetailsViewModel(arguments.value("user").value<VelkUser>());
    if (arguments.contains("group"))
        return new GroupDetailsViewModel(arguments.value("group").value<VelkGroup>());
    return nullptr;
}

} // namespace

void registerContactDetailsScreens()
{
    ScreenRegistry::shared().registerFactory("ContactDetailsViewController",
                                             [](const QVariantMap& arguments) -> BaseViewController* {
        ContactDetailsViewModel* model = modelFor(arguments);
        // Checked before the screen is made, so a failed request leaves nothing to delete.
        if (!model)
            return nullptr;
        auto* screen = new ContactDetailsViewController;
        // The screen owns the model from here on.
        screen->setViewModel(model);
        // A missing argument counts as editable.
        screen->setEditable(arguments.value("editable", true).toBool());
        return screen;
    });
}
