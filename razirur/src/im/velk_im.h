#ifndef VELK_IM_H
#define VELK_IM_H

#include <mutex>

#include <QMap>
#include <QSharedPointer>

#include "velk_call.h"
#include "velk_list.h"
#include "velk_message.h"

struct velk;

/* The engine's instant-message service. Every operation of this interface does nothing (empty
 * lists, counts of 0); it is what the static null service answers. */
class VelkIm {
public:
    virtual ~VelkIm() = default;
    virtual void send(const VelkMessage& message);
    /* Each marks its conversation read, then returns it. */
    virtual VelkList<VelkMessage> userMessages(const char* uri);
    virtual VelkList<VelkMessage> groupMessages(const char* uri);
    virtual VelkList<VelkMessage> serverMessages();
    /* The last message of every conversation, the latest conversation first; flags unchanged. */
    virtual VelkList<VelkMessage> lastMessages();
    /* The last message of one conversation of a context (1 user, 2 group: the peer's or the
     * group's URI; 3 server: the peer's URI, "" for the service itself), flags unchanged; a
     * null message when it has none. */
    virtual VelkMessage lastMessageOf(int context, const char* uri);
    /* Marks the message of that Call-ID read. */
    virtual void markMessageRead(const char* callId);
    virtual void deleteConversation(const VelkMessage& message);
    virtual void deleteAll();
    virtual int unreadCountForUser(const char* uri);
    virtual int unreadCountUsers();
    virtual int unreadCountForGroup(const char* uri);
    virtual int unreadCountGroups();
    virtual int unreadCountServer();
    virtual int unreadCountForCall(const VelkCall& call);
    virtual bool hasUnread();
    virtual bool isNull();
    /* Stores the message as it is now (insert or replace by Call-ID), without an event. */
    virtual void update(const VelkMessage& message);

    /* The core's service; the static null service for a null core. Never freed by callers. */
    static VelkIm* im(velk* core);
    static QSharedPointer<VelkIm> create(velk* core);
};

#endif
