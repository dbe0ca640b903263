/*
 * Registers a factory that builds the chat from its arguments; a missing "context" reads as 0, a
 * missing "peer" as a default contact.
 */
#include "chat_screens.h"

#include "app_manager.h"
#include "conversation_view_controller.h"
#include "screen_registry.h"

void registerChatScreens()
{
    ScreenRegistry::shared().registerFactory("ConversationViewController", [](const QVariantMap& arguments) -> BaseViewController* {
        return new ConversationViewController(arguments.value("peer").value<VelkContact>(),
                                              arguments.value("context").toInt());
    });
}
