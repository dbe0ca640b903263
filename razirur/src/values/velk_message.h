#ifndef VELK_MESSAGE_H
#define VELK_MESSAGE_H

#include <cstdint>
#include <mutex>
#include <vector>

#include <QByteArray>
#include <QExplicitlySharedDataPointer>
#include <QSharedData>

#include "velk_contact.h"
#include "velk_group.h"
#include "velk_shared.h"

struct velk;
struct osip_message;
class QSqlQuery;

/* The kind codes, as stored in the message table. There is no kind 4. */
enum VelkMessageType {
    VELK_MESSAGE_TYPE_NONE = 0,
    VELK_MESSAGE_TYPE_TEXT = 1,
    VELK_MESSAGE_TYPE_CALLBACK_REQUEST = 2,
    VELK_MESSAGE_TYPE_GROUP_ADVERT = 3,
    VELK_MESSAGE_TYPE_MEDIA = 5,
};

enum VelkMessageContext {
    VELK_MESSAGE_CONTEXT_NONE = 0,
    VELK_MESSAGE_CONTEXT_USER = 1,
    VELK_MESSAGE_CONTEXT_GROUP = 2,
    VELK_MESSAGE_CONTEXT_SERVER = 3, // messages from the service itself
};

enum VelkMessageFlag {
    VELK_MESSAGE_FLAG_OUTGOING = 1,
    VELK_MESSAGE_FLAG_PENDING = 2,
    VELK_MESSAGE_FLAG_FAILED = 4,
    VELK_MESSAGE_FLAG_UNREAD = 8,
};

class VelkMessageVisitor;
class VelkTextMessage;
class VelkMediaMessage;
class VelkGroupAdvert;
class VelkCallbackRequest;

/* Every text a message data has held, so that a C string handed out stays valid when another
 * thread changes the field; a value that comes back reuses its kept copy. */
class VelkKeptTexts {
public:
    const char* keep(const QByteArray& value);

private:
    std::vector<QByteArray> texts_;
};

/* The shared data of a message; the message kinds derive it. Handles on one data object
 * cross threads (the events thread writes the remote URL of a media message that the sender
 * still holds), so every field is read and written under the data's own mutex. */
class VelkMessageImpl : public QSharedData {
public:
    VelkMessageImpl() = default;
    VelkMessageImpl(const VelkMessageImpl&) = delete;
    VelkMessageImpl& operator=(const VelkMessageImpl&) = delete;
    virtual ~VelkMessageImpl() = default;

    virtual void accept(VelkMessageVisitor& visitor) = 0;
    /* Writes the kind's SIP form (From, To, Call-ID and its content) with the writer the IM
     * layer registered for its type. */
    virtual void fillRequest(osip_message* request);
    virtual int type() const = 0;

    const char* callId() const;
    const char* date() const;
    uint32_t flags() const;
    int context() const;
    VelkContact peer() const;
    VelkContact localParty() const;
    VelkGroup group() const;
    void setCallId(const char* text);
    void setDate(const char* text);
    void setFlags(uint32_t bits);
    void orFlags(uint32_t bits);
    void setContext(int context);
    void setPeer(const VelkContact& contact);
    void setLocalParty(const VelkContact& contact);
    void setGroup(const VelkGroup& group);

    /* For a user conversation the peer, for a group the group; none otherwise. */
    VelkContact outgoingRecipient() const;

protected:
    const char* keepText(const QByteArray& value) const { return kept_.keep(value); }
    void storeText(QByteArray& field, const char* text);

    mutable std::mutex fields_; // guards the fields of this class and of the kinds

private:
    mutable VelkKeptTexts kept_;
    QByteArray callId_;
    QByteArray date_;
    uint32_t flags_ = 0;
    int32_t context_ = VELK_MESSAGE_CONTEXT_NONE;
    VelkContact peer_;
    VelkContact localParty_;
    VelkGroup group_;
};

class VelkTextMessageImpl : public VelkMessageImpl {
public:
    void accept(VelkMessageVisitor& visitor) override;
    int type() const override { return VELK_MESSAGE_TYPE_TEXT; }
    const char* text() const;
    void setText(const char* text);

private:
    QByteArray text_;
};

class VelkCallbackRequestImpl : public VelkMessageImpl {
public:
    void accept(VelkMessageVisitor& visitor) override;
    int type() const override { return VELK_MESSAGE_TYPE_CALLBACK_REQUEST; }
};

class VelkGroupAdvertImpl : public VelkMessageImpl {
public:
    void accept(VelkMessageVisitor& visitor) override;
    int type() const override { return VELK_MESSAGE_TYPE_GROUP_ADVERT; }
    VelkGroup advertisedGroup() const;
    void setAdvertisedGroup(const VelkGroup& group);

private:
    VelkGroup advertisedGroup_;
};

class VelkMediaMessageImpl : public VelkMessageImpl {
public:
    void accept(VelkMessageVisitor& visitor) override;
    int type() const override { return VELK_MESSAGE_TYPE_MEDIA; }
    const char* remoteUrl() const;
    const char* localUrl() const;
    const char* mimeType() const;
    void setRemoteUrl(const char* url);
    void setLocalUrl(const char* url);
    void setMimeType(const char* type);

private:
    QByteArray remoteUrl_;
    QByteArray localUrl_;
    QByteArray mimeType_;
};

/* A handle on one message; copies share its data, and a change through any handle is seen
 * through all of them. A handle without data is a null message. */
class VelkMessage {
public:
    VelkMessage() = default;
    explicit VelkMessage(VelkMessageImpl* data) : d(data) {}
    VelkMessage(const VelkMessage& other) = default;
    VelkMessage& operator=(const VelkMessage& other) = default;
    virtual ~VelkMessage() = default;

    /* Texts stay valid while the data lives; "" for a null message. */
    const char* callId() const;
    const char* date() const;
    uint32_t flags() const;
    int context() const;
    int type() const;
    VelkContact peer() const;
    VelkGroup group() const;
    VelkContact localParty() const;
    /* The own side for an outgoing message, else the peer. */
    VelkContact sender() const;
    VelkContact recipient() const;
    bool hasFlag(uint32_t bits) const;
    bool isOutgoing() const { return hasFlag(VELK_MESSAGE_FLAG_OUTGOING); }
    bool isIncoming() const { return !isOutgoing(); }
    bool isPending() const { return hasFlag(VELK_MESSAGE_FLAG_PENDING); }
    bool isFailed() const { return hasFlag(VELK_MESSAGE_FLAG_FAILED); }
    bool isNull() const { return d.data() == nullptr; }

    /* Each is ignored on a null message. setFlags replaces all bits, setFlag ORs them in. */
    void setCallId(const char* text);
    void setDate(const char* text);
    void setPeer(const VelkContact& contact);
    void setLocalParty(const VelkContact& contact);
    void setContext(int context);
    void setGroup(const VelkGroup& group);
    void setFlags(uint32_t bits);
    void setFlag(uint32_t bits);

    /* Calls the visitor's operation of the message's kind with a handle sharing the data. */
    void accept(VelkMessageVisitor& visitor) const;
    /* Writes the message into a MESSAGE request made by velk_sip_new_request_message. */
    virtual void fillRequest(osip_message* request) const;

    /* The message of the current row of a query over the table Messages (columns in table
     * order); a null message for an unknown kind code. Its local party is the user's own user:
     * `localParty` when given (a read of many rows looks it up once), else the core's. */
    static VelkMessage fromRow(const QSqlQuery& query, velk* core, const VelkContact* localParty = nullptr);

    VelkMessageImpl* data() const { return d.data(); }

private:
    VelkConcurrentDataPointer<VelkMessageImpl> d;
};

/* The kind handles. A kind view made of a message of another kind is a null message. */
class VelkTextMessage : public VelkMessage {
public:
    VelkTextMessage();
    VelkTextMessage(const VelkContact& peer, const char* text);
    VelkTextMessage(const VelkContact& peer, const VelkGroup& group, const char* text);
    explicit VelkTextMessage(const VelkMessage& message);
    const char* text() const;
    void setText(const char* text);

private:
    VelkTextMessageImpl* typed() const { return static_cast<VelkTextMessageImpl*>(data()); }
};

class VelkCallbackRequest : public VelkMessage {
public:
    VelkCallbackRequest();
    explicit VelkCallbackRequest(const VelkContact& peer);
    explicit VelkCallbackRequest(const VelkMessage& message);
};

class VelkGroupAdvert : public VelkMessage {
public:
    VelkGroupAdvert();
    /* From the service itself: context 3, no peer. */
    explicit VelkGroupAdvert(const VelkGroup& group);
    VelkGroupAdvert(const VelkContact& peer, const VelkGroup& group);
    explicit VelkGroupAdvert(const VelkMessage& message);
    /* The advertised group (not the conversation's group: that is VelkMessage::group). */
    VelkGroup group() const;
    void setGroup(const VelkGroup& group);

private:
    VelkGroupAdvertImpl* typed() const { return static_cast<VelkGroupAdvertImpl*>(data()); }
};

class VelkMediaMessage : public VelkMessage {
public:
    /* A null message: unlike the other kinds no data is made. */
    VelkMediaMessage() = default;
    VelkMediaMessage(const VelkContact& peer, const char* localUrl, const char* mimeType);
    VelkMediaMessage(const VelkGroup& group, const char* localUrl, const char* mimeType);
    explicit VelkMediaMessage(const VelkMessage& message);
    /* A received media message: identities, context and the reference it carries. */
    static VelkMediaMessage fromRequest(osip_message* request);
    const char* remoteUrl() const;
    const char* localUrl() const;
    const char* mimeType() const;
    void setRemoteUrl(const char* url);
    void setLocalUrl(const char* url);

private:
    VelkMediaMessageImpl* typed() const { return static_cast<VelkMediaMessageImpl*>(data()); }
};

class VelkMessageVisitor {
public:
    virtual ~VelkMessageVisitor() = default;
    virtual void visit(const VelkTextMessage& message) = 0;
    virtual void visit(const VelkGroupAdvert& message) = 0;
    virtual void visit(const VelkCallbackRequest& message) = 0;
    virtual void visit(const VelkMediaMessage& message) = 0;
};

/* The SIP forms of the kinds are the IM layer's: it registers one writer per kind at velk_new,
 * which writes From, To, Call-ID and the kind's content into an outgoing MESSAGE. A kind
 * without a writer writes nothing. Any thread. */
typedef void (*velk_message_form_writer_t)(const VelkMessageImpl& message, osip_message* request);
void velk_message_register_form_writer(int type, velk_message_form_writer_t writer);

#endif
