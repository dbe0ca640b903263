/*
 * Implements the instant-message service on top of the message store, the SIP layer and the upload
 * client. An outgoing message is first stored as pending, then handed to a visitor that either
 * sends a SIP MESSAGE at once or starts a media upload whose completion sends it. The outcome
 * arrives later through onSent or onUpload and is matched to the stored row by Call-ID, which
 * changes its flags and posts an event. Reading, counting and deleting go straight to the store.
 * Running uploads live in a map that the sending and event threads share under a mutex.
 */
#include "velk_im_core.h"

#include <cstdlib>

#include <QDateTime>
#include <QLocale>
#include <QRandomGenerator>

#include "velk_record.h"
#include "velk_core.h"
#include "velk_event.h"
#include "velk_event_delivery.h"
#include "velk_log.h"
#include "velk_message_db.h"
#include "velk_session.h"
#include "velk_sip.h"
#include "velk_sip_message.h"
#include "velk_utils.h"

/* ---- the do-nothing interface ---- */

void VelkIm::send(const VelkMessage&) {}
VelkList<VelkMessage> VelkIm::userMessages(const char*) { return VelkList<VelkMessage>(); }
VelkList<VelkMessage> VelkIm::groupMessages(const char*) { return VelkList<VelkMessage>(); }
VelkList<VelkMessage> VelkIm::serverMessages() { return VelkList<VelkMessage>(); }
VelkList<VelkMessage> VelkIm::lastMessages() { return VelkList<VelkMessage>(); }
VelkMessage VelkIm::lastMessageOf(int, const char*) { return VelkMessage(); }
void VelkIm::markMessageRead(const char*) {}
void VelkIm::deleteConversation(const VelkMessage&) {}
void VelkIm::deleteAll() {}
int VelkIm::unreadCountForUser(const char*) { return 0; }
int VelkIm::unreadCountUsers() { return 0; }
int VelkIm::unreadCountForGroup(const char*) { return 0; }
int VelkIm::unreadCountGroups() { return 0; }
int VelkIm::unreadCountServer() { return 0; }
int VelkIm::unreadCountForCall(const VelkCall&) { return 0; }
bool VelkIm::hasUnread() { return false; }
bool VelkIm::isNull() { return true; }
void VelkIm::update(const VelkMessage&) {}

namespace {

// The null service is a VelkImPrivate with a null core, not a plain VelkIm, because onSent and
// onMessage cast the result of VelkIm::im to VelkImPrivate before they ask isNull(). With a plain
// VelkIm that cast would be undefined behaviour.
VelkImPrivate& nullService()
{
    static VelkImPrivate service(nullptr);
    return service;
}

VelkMessageDb* storeOf(velk* core)
{
    return velk_get_message_db(core);
}

/* A Call-ID is a message's key in the store and must not be guessable by another sender:
 * 128 bits from the system's random source, at the host the SIP layer would use. */
QByteArray newCallId(velk* core)
{
    // Only the host part of this id is used: for "abc@host" the result is 32 random hex digits
    // followed by "@host". Without an '@' the digits stand alone.
    const QByteArray sipCallId = velk_sip_generate_call_id(core);
    const int at = sipCallId.indexOf('@');
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    // Each word is padded to 8 digits, so 0x1f becomes "0000001f" and the number is 32 characters
    // long whatever the random values are.
    QByteArray number;
    for (quint32 word : words)
        number += QByteArray::number(word, 16).rightJustified(8, '0');
    return at < 0 ? number : number + sipCallId.mid(at);
}

} // namespace

// The core has no service before velk_im_init_core has created it and after velk_im_release_core
// has reset it; callers then get the null service instead of a null pointer, so they need no check
// of their own.
VelkIm* VelkIm::im(velk* core)
{
    if (!core || !core->im)
        return &nullService();
    return core->im.data();
}

QSharedPointer<VelkIm> VelkIm::create(velk* core)
{
    return QSharedPointer<VelkIm>(new VelkImPrivate(core));
}

// The text carries no year, for example "Mar 5, 9:07:03" in an English locale, and month names
// follow the system language, so it suits display rather than sorting or parsing.
QByteArray velk_im_date_now()
{
    return QLocale::system().toString(QDateTime::currentDateTime(), QStringLiteral("MMM d, h:mm:ss")).toUtf8();
}

/* ---- the service ---- */

VelkImPrivate::VelkImPrivate(velk* owner) : core(owner) {}

VelkImPrivate::~VelkImPrivate()
{
    // Uploads still running are the service's: stop them (silently) and drop them.
    QMap<VelkRcs::Upload*, VelkMediaMessage> running;
    {
        // The map is emptied under the lock but the uploads are stopped after it is released: the
        // mutex is not recursive, and a stop that called back into this service would block on it.
        std::lock_guard<std::mutex> lock(uploadsMutex_);
        running.swap(uploads);
    }
    for (auto it = running.begin(); it != running.end(); ++it) {
        if (rcsClient)
            rcsClient->stopUpload(it.key());
        // An upload is deleted only after the client has been told to stop it, so that the client
        // is not left working on a freed object.
        delete it.key();
    }
}

// Until this is called uploadMedia returns false, so a media message sent earlier is marked
// failed. The service shares ownership of the client and can still stop uploads in its destructor.
void VelkImPrivate::setRcsClient(const QSharedPointer<VelkRcs::Client>& client)
{
    rcsClient = client;
}

void VelkImPrivate::post(const VelkEvent& event)
{
    // The shared pointer keeps the handler alive until the post has returned, even if the core's
    // handler is replaced meanwhile.
    std::shared_ptr<VelkEventHandler> handler = velk_get_event_handler(core);
    velk_event_post(event, handler.get());
}

// Double dispatch on the message kind: accept() calls the visit() of the concrete type. Text,
// adverts and callback requests leave as a MESSAGE right away, while media has to be uploaded
// first because its MESSAGE needs the remote URL.
class VelkImPrivate::SendVisitor : public VelkMessageVisitor {
public:
    explicit SendVisitor(VelkImPrivate* im) : im_(im) {}
    void visit(const VelkTextMessage& message) override { left = im_->createMessageRequest(message); }
    void visit(const VelkGroupAdvert& message) override { left = im_->createMessageRequest(message); }
    void visit(const VelkCallbackRequest& message) override { left = im_->createMessageRequest(message); }
    void visit(const VelkMediaMessage& message) override { left = im_->uploadMedia(message); }

    bool left = false; // the request or the upload is under way

private:
    VelkImPrivate* im_;
};

// Works on a copy that gets its Call-ID, sender, date and flags here, so the caller's message is
// unchanged. A null service or a null message is ignored without an event.
void VelkImPrivate::send(const VelkMessage& message)
{
    if (isNull() || message.isNull())
        return;
    VelkMessage sending = message;
    // A message sent again keeps its Call-ID: its row is replaced below in one statement.
    if (velk_str_is_empty(sending.callId()))
        sending.setCallId(newCallId(core).constData());
    sending.setLocalParty(velk_get_myself(core));
    sending.setDate(velk_im_date_now().constData());
    // Clearing all flags first removes a FAILED left by an earlier attempt, so a message sent
    // again starts as outgoing and pending only.
    sending.setFlags(0);
    sending.setFlag(VELK_MESSAGE_FLAG_OUTGOING | VELK_MESSAGE_FLAG_PENDING);
    // The row has to exist before anything leaves: the answer comes in on the events thread and
    // finds its message by Call-ID in the store.
    velk_message_db_insert(storeOf(core), sending);

    SendVisitor visitor(this);
    sending.accept(visitor);
    // Posted before any error event below, so for a message that fails at once the application
    // still sees pending first and failed second.
    post(VelkMessagePendingEvent(sending));
    // A message that cannot leave would otherwise stay pending for ever.
    if (!visitor.left)
        post(VelkMessageErrorEvent(markFailed(QByteArray(sending.callId()))));
}

// Returning true means only that the SIP layer took the request; whether the recipient's side
// accepted it is learnt later in onSent. The caller has to mark the message failed on false.
bool VelkImPrivate::createMessageRequest(const VelkMessage& message)
{
    if (isNull())
        return false;
    const VelkContact recipient = message.recipient();
    osip_message_t* request = nullptr;
    if (recipient.isNull() ||
        velk_sip_new_request_message(core, &request, "MESSAGE", recipient.uri()) != 1) {
        velk_log(VELK_LOG_WARNING, "[im]: Failed to create MESSAGE request!\n");
        return false;
    }
    message.fillRequest(request);
    // A request the SIP layer refuses before taking it stays ours.
    if (!request->from || !request->to || !request->call_id || !request->cseq) {
        velk_log(VELK_LOG_WARNING, "[im]: Failed to create MESSAGE request!\n");
        // The request has not been handed over yet, so it is freed here. Past this check it is no
        // longer freed by this method, whatever the send returns.
        osip_message_free(request);
        return false;
    }
    return velk_sip_send_request(core, request) == 1;
}

bool VelkImPrivate::uploadMedia(const VelkMediaMessage& message)
{
    if (!rcsClient) {
        velk_log(VELK_LOG_ERROR, "[im]: uploadMedia: RCS client is NULL!\n");
        return false;
    }
    VelkRcs::Upload* upload = rcsClient->createUpload(message.localUrl(), message.mimeType());
    if (!upload)
        return false; // no file to send: reported failed like a failed upload
    auto* callable = new VelkImUploadCallable(VelkImPrivate::onUpload, this);
    {
        // The entry is inserted before the upload starts, because a callback may come at once and
        // takeUpload must find the message. The lock is released before the client is called.
        std::lock_guard<std::mutex> lock(uploadsMutex_);
        uploads.insert(upload, message);
    }
    rcsClient->startUpload(upload, callable);
    return true;
}

// Runs for each status report of an upload. On completion or failure the message is taken out of
// the map before finishUpload, which drops the entry and deletes the upload; in the other order
// the message would be lost.
void VelkImPrivate::onUpload(VelkImPrivate* im, VelkRcs::Upload::Status status, VelkRcs::Upload* upload)
{
    const QByteArray local = upload->localUrl();
    switch (status) {
    case VelkRcs::Upload::COMPLETED:
        velk_log(VELK_LOG_INFO, "[im]: Upload completed: %s --> %s\n", local.constData(),
                 upload->remoteUrl().constData());
        im->onUploadCompleted(upload);
        im->finishUpload(upload);
        break;
    case VelkRcs::Upload::STOPPED:
        velk_log(VELK_LOG_INFO, "[im]: Upload stopped: %s\n", local.constData());
        im->finishUpload(upload);
        break;
    // Progress is the one status that keeps the upload alive, since more reports will follow; the
    // other three end it.
    case VelkRcs::Upload::PROGRESS:
        velk_log(VELK_LOG_INFO, "[im]: Upload progress: %f\n", upload->progress());
        break;
    case VelkRcs::Upload::FAILED:
        velk_log(VELK_LOG_INFO, "[im]: Upload failed: %s\n", local.constData());
        im->onUploadFailed(upload);
        im->finishUpload(upload);
        break;
    }
}

/* Stopping deletes the callable that is calling us; nothing is touched afterwards. */
void VelkImPrivate::finishUpload(VelkRcs::Upload* upload)
{
    {
        std::lock_guard<std::mutex> lock(uploadsMutex_);
        // After a completion or failure takeUpload has already removed the entry, and removing a
        // missing key does nothing.
        uploads.remove(upload); // a stop that comes without completion or failure
    }
    if (!rcsClient)
        velk_log(VELK_LOG_ERROR, "[im]: uploadCallback: RCS client is NULL!\n");
    else
        rcsClient->stopUpload(upload);
    delete upload;
}

// Finding and removing happen under one lock, so a message is handed out once per upload. It
// returns false and leaves the output alone when the upload is not in the map.
bool VelkImPrivate::takeUpload(VelkRcs::Upload* upload, VelkMediaMessage* message)
{
    std::lock_guard<std::mutex> lock(uploadsMutex_);
    auto it = uploads.find(upload);
    if (it == uploads.end()) {
        velk_log(VELK_LOG_ERROR, "[im]: Cannot find upload on internal map: %s\n", upload->localUrl().constData());
        return false;
    }
    *message = it.value();
    // Erasing invalidates the iterator, so the message is copied out first.
    uploads.erase(it);
    return true;
}

void VelkImPrivate::onUploadCompleted(VelkRcs::Upload* upload)
{
    VelkMediaMessage message;
    if (!takeUpload(upload, &message))
        return;
    // The remote URL is known only now. The message is the copy made in send(), with the same
    // Call-ID, so a failure here marks the row stored back then.
    message.setRemoteUrl(upload->remoteUrl().constData());
    if (!createMessageRequest(message))
        post(VelkMessageErrorEvent(markFailed(QByteArray(message.callId()))));
}

void VelkImPrivate::onUploadFailed(VelkRcs::Upload* upload)
{
    VelkMediaMessage message;
    if (!takeUpload(upload, &message))
        return;
    post(VelkMessageErrorEvent(markFailed(QByteArray(message.callId()))));
}

// The row is read before its flag is changed, so the returned message still shows the flags it had
// before. A Call-ID that is not in the store gives a null message and changes nothing.
VelkMessage VelkImPrivate::markSent(const QByteArray& callId)
{
    VelkMessage stored = velk_message_db_message_by_call_id(storeOf(core), callId.constData());
    if (!stored.isNull())
        velk_message_db_update_message_flags(storeOf(core), callId.constData(), VELK_MESSAGE_FLAG_PENDING, false);
    return stored;
}

// Swaps PENDING for FAILED in one store call, so no reader finds the row with neither flag. As in
// markSent, the returned message was read before the change.
VelkMessage VelkImPrivate::markFailed(const QByteArray& callId)
{
    VelkMessage stored = velk_message_db_message_by_call_id(storeOf(core), callId.constData());
    if (!stored.isNull())
        velk_message_db_change_message_flags(storeOf(core), callId.constData(), VELK_MESSAGE_FLAG_PENDING,
                                             VELK_MESSAGE_FLAG_FAILED);
    return stored;
}

void VelkImPrivate::onSent(velk* core, osip_message_t* message)
{
    auto* im = static_cast<VelkImPrivate*>(VelkIm::im(core));
    if (im->isNull() || !message)
        return;
    const QByteArray callId = velk_sip_message_call_id(message);
    const int status = message->status_code;
    // Provisional answers such as 100 are not the outcome; the message stays pending until a final
    // status comes.
    if (status >= 100 && status < 200)
        return;
    // Any 2xx is a success: a relay answers 202 Accepted for a message it will deliver.
    if (status >= 200 && status < 300) {
        velk_log(VELK_LOG_DEBUG, "[im]: Message successfully sent\n");
        im->post(VelkMessageSentEvent(im->markSent(callId)));
        return;
    }
    // Everything outside 100 to 299 ends here, so a redirect such as 302 fails the message just as
    // 404 or 503 does.
    velk_log(VELK_LOG_DEBUG, "[im]: Message sent failed\n");
    im->post(VelkMessageErrorEvent(im->markFailed(callId)));
}

/* ---- reading ---- */

VelkList<VelkMessage> VelkImPrivate::readConversation(int context, const char* uri)
{
    if (isNull())
        return VelkList<VelkMessage>();
    // The unread flag is cleared before the messages are read, so the list returned already shows
    // them as read. Callers that must not change flags use lastMessages or lastMessageOf.
    velk_message_db_update_flags(storeOf(core), context, uri, VELK_MESSAGE_FLAG_UNREAD, false);
    return velk_message_db_messages(storeOf(core), context, uri);
}

VelkList<VelkMessage> VelkImPrivate::userMessages(const char* uri)
{
    return readConversation(VELK_MESSAGE_CONTEXT_USER, uri);
}

VelkList<VelkMessage> VelkImPrivate::groupMessages(const char* uri)
{
    return readConversation(VELK_MESSAGE_CONTEXT_GROUP, uri);
}

VelkList<VelkMessage> VelkImPrivate::serverMessages()
{
    return readConversation(VELK_MESSAGE_CONTEXT_SERVER, "");
}

VelkList<VelkMessage> VelkImPrivate::lastMessages()
{
    return isNull() ? VelkList<VelkMessage>() : velk_message_db_last_messages(storeOf(core));
}

VelkMessage VelkImPrivate::lastMessageOf(int context, const char* uri)
{
    return isNull() ? VelkMessage() : velk_message_db_last_message(storeOf(core), context, uri);
}

void VelkImPrivate::markMessageRead(const char* callId)
{
    if (!isNull())
        velk_message_db_update_message_flags(storeOf(core), callId, VELK_MESSAGE_FLAG_UNREAD, false);
}

void VelkImPrivate::deleteConversation(const VelkMessage& message)
{
    if (!isNull())
        velk_message_db_delete_conversation(storeOf(core), message);
}

void VelkImPrivate::deleteAll()
{
    if (!isNull())
        velk_message_db_delete_all(storeOf(core));
}

void VelkImPrivate::update(const VelkMessage& message)
{
    if (!isNull())
        velk_message_db_update(storeOf(core), message);
}

int VelkImPrivate::unreadCountForUser(const char* uri)
{
    return isNull() ? 0 : velk_message_db_count(storeOf(core), VELK_MESSAGE_CONTEXT_USER, uri, VELK_MESSAGE_FLAG_UNREAD);
}

// Counts over the whole user context, whereas unreadCountForUser restricts the count to one URI.
// The group pair works the same way.
int VelkImPrivate::unreadCountUsers()
{
    return isNull() ? 0
                    : velk_message_db_count_context(storeOf(core), VELK_MESSAGE_CONTEXT_USER, VELK_MESSAGE_FLAG_UNREAD);
}

int VelkImPrivate::unreadCountForGroup(const char* uri)
{
    return isNull() ? 0
                    : velk_message_db_count(storeOf(core), VELK_MESSAGE_CONTEXT_GROUP, uri, VELK_MESSAGE_FLAG_UNREAD);
}

int VelkImPrivate::unreadCountGroups()
{
    return isNull() ? 0
                    : velk_message_db_count_context(storeOf(core), VELK_MESSAGE_CONTEXT_GROUP, VELK_MESSAGE_FLAG_UNREAD);
}

int VelkImPrivate::unreadCountServer()
{
    return isNull() ? 0
                    : velk_message_db_count_context(storeOf(core), VELK_MESSAGE_CONTEXT_SERVER, VELK_MESSAGE_FLAG_UNREAD);
}

// The call type decides how the contact's URI is understood: as a group for chat group and
// prearranged calls, as a user for one-to-one calls. Other types have no conversation here and
// count 0.
int VelkImPrivate::unreadCountForCall(const VelkCall& call)
{
    if (isNull())
        return 0;
    // Copied into a byte array so that the text outlives the contact it was read from.
    const QByteArray uri = call.contact().uri();
    switch (call.type()) {
    case VELK_CALL_TYPE_CHAT_GROUP:
    case VELK_CALL_TYPE_PREARRANGED:
        return unreadCountForGroup(uri.constData());
    case VELK_CALL_TYPE_ONE_TO_ONE:
        return unreadCountForUser(uri.constData());
    default:
        return 0;
    }
}

/* Unread messages of every conversation count: a badge that hides group or server messages
 * would let them go unseen. */
bool VelkImPrivate::hasUnread()
{
    if (isNull())
        return false;
    // For example, no user messages, 2 group messages and 1 server message sum to 3, which gives
    // true.
    return unreadCountUsers() + unreadCountGroups() + unreadCountServer() > 0;
}

/* ---- SIP event handlers ---- */

void velk_im_on_sip_message_result(velk* core, osip_message_t* message)
{
    // A free function with the signature the SIP event registration takes; it passes on to the
    // static member, which finds the service from the core.
    VelkImPrivate::onSent(core, message);
}

void velk_im_on_sip_message_received(velk* core, osip_message_t* request)
{
    VelkImPrivate::onMessage(core, request);
}
