/*
 * Registers a factory that builds a new conversation list each time and ignores its arguments.
 */
#include "conversation_list_screens.h"

#include "messages_view_controller.h"
#include "screen_registry.h"

void registerConversationListScreens()
{
    ScreenRegistry::shared().registerFactory(
        "MessagesViewController", [](const QVariantMap&) -> BaseViewController* { return new MessagesViewController; });
}
