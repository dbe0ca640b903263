#ifndef PTT_CONVERSATION_LIST_SCREENS_H
#define PTT_CONVERSATION_LIST_SCREENS_H

/* Registers the conversation list with ScreenRegistry::shared(): "MessagesViewController"
 * (the conversations tab's root). Main thread, at start-up. */
void registerConversationListScreens();

#endif
