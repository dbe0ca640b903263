#ifndef VELK_IM_CORE_H
#define VELK_IM_CORE_H

#include <mutex>

#include <QMap>
#include <QSharedPointer>

#include "velk_im.h"
#include "velk_media_upload.h"

struct osip_message;

/* The core's instant-message service and what the engine does with MESSAGE requests; the
 * application sees only the interface of velk_im.h. */
class VelkImPrivate : public VelkIm {
public:
    explicit VelkImPrivate(velk* core);
    ~VelkImPrivate() override;
    VelkImPrivate(const VelkImPrivate&) = delete;
    VelkImPrivate& operator=(const VelkImPrivate&) = delete;

    void send(const VelkMessage& message) override;
    VelkList<VelkMessage> userMessages(const char* uri) override;
    VelkList<VelkMessage> groupMessages(const char* uri) override;
    VelkList<VelkMessage> serverMessages() override;
    VelkList<VelkMessage> lastMessages() override;
    VelkMessage lastMessageOf(int context, const char* uri) override;
    void markMessageRead(const char* callId) override;
    void deleteConversation(const VelkMessage& message) override;
    void deleteAll() override;
    int unreadCountForUser(const char* uri) override;
    int unreadCountUsers() override;
    int unreadCountForGroup(const char* uri) override;
    int unreadCountGroups() override;
    int unreadCountServer() override;
    int unreadCountForCall(const VelkCall& call) override;
    bool hasUnread() override;
    bool isNull() override { return core == nullptr; }
    void update(const VelkMessage& message) override;

    void setRcsClient(const QSharedPointer<VelkRcs::Client>& client);

    /* SIP events 3 and 4, on the events thread. */
    static void onSent(velk* core, osip_message* message);
    static void onMessage(velk* core, osip_message* request);
    /* The upload status callable's target. */
    static void onUpload(VelkImPrivate* im, VelkRcs::Upload::Status status, VelkRcs::Upload* upload);

    /* Builds and sends the MESSAGE of a message; false when it could not leave. */
    bool createMessageRequest(const VelkMessage& message);
    /* Starts the upload of a media message; false when nothing was started. */
    bool uploadMedia(const VelkMediaMessage& message);

    class SendVisitor;

    velk* core;

private:
    VelkList<VelkMessage> readConversation(int context, const char* uri);
    void onUploadCompleted(VelkRcs::Upload* upload);
    void onUploadFailed(VelkRcs::Upload* upload);
    void finishUpload(VelkRcs::Upload* upload);
    bool takeUpload(VelkRcs::Upload* upload, VelkMediaMessage* message);
    VelkMessage markSent(const QByteArray& callId);
    VelkMessage markFailed(const QByteArray& callId);
    bool storeIncoming(VelkMessage message);
    void post(const class VelkEvent& event);

    QSharedPointer<VelkRcs::Client> rcsClient;
    std::mutex uploadsMutex_; // the sending thread adds, the events thread takes
    QMap<VelkRcs::Upload*, VelkMediaMessage> uploads;
};

typedef VelkCallable::Call2Func3Pre<VelkRcs::Upload::Status, VelkRcs::Upload*,
                                    void (*)(VelkImPrivate*, VelkRcs::Upload::Status, VelkRcs::Upload*),
                                    VelkImPrivate*>
    VelkImUploadCallable;

/* The current local time as messages carry it: "MMM d, h:mm:ss" in the system locale. */
QByteArray velk_im_date_now();

/* Makes the core's message store, media-upload client (with its settings listeners) and IM
 * service, and registers the service's SIP event handlers; part of velk_new, before the
 * threads start. */
void velk_im_init_core(velk* core);
/* Registers the kinds' SIP forms with the message values (part of velk_im_init_core). */
void velk_message_register_sip_forms();
/* Releases the service, then the upload client (the HTTP client stays); after the threads. */
void velk_im_release_core(velk* core);
/* Frees the message store; last, as it may still be read while the service goes. */
void velk_im_free_store(velk* core);

/* The core's message handlers for SIP events 3 and 4 (registered by velk_new). */
void velk_im_on_sip_message_result(velk* core, osip_message* message);
void velk_im_on_sip_message_received(velk* core, osip_message* request);

/* The kind of a received MESSAGE from its Content-Type alone; VELK_MESSAGE_TYPE_NONE when it
 * carries no message. */
int velk_message_kind_of_request(osip_message* request);
/* The group-uri parameter of the From URI decides the conversation: empty gives context 1
 * and no group, a value context 2 and a new group of that URI. */
void velk_message_set_conversation_from_request(VelkMessage& message, osip_message* request);

#endif
