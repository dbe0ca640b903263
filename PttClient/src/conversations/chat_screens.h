#ifndef PTT_CHAT_SCREENS_H
#define PTT_CHAT_SCREENS_H

/* Registers the chat screen, "ConversationViewController" ("peer": VelkContact, "context": int). */
void registerChatScreens();

#endif
