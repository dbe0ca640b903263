/*
 * Implements messages as handles over shared, mutex-guarded data, with one data class and one
 * handle class per kind. A VelkMessage forwards to its data and turns calls on a null message into
 * empty results or no-ops. Kind handles are made from a general message by a checked cast, which
 * is also how a visitor receives the right type. Texts go out as C strings backed by copies the
 * data keeps for its whole life. To be sent, a message looks up the writer registered for its
 * type, so registration has to come before the first send.
 */
#include "velk_message.h"

#include <atomic>

#include "velk_log.h"

// Returns a pointer into a stored copy that is never changed or removed. Growing the vector moves
// the QByteArray objects but not their characters, so earlier pointers survive. Storing "a", "b",
// "a" leaves two entries, and the third call returns the first pointer. The list grows with each
// distinct value and is searched linearly. It has no lock of its own: callers hold fields_.
const char* VelkKeptTexts::keep(const QByteArray& value)
{
    for (const QByteArray& text : texts_) {
        if (text == value)
            return text.constData();
    }
    texts_.push_back(value);
    return texts_.back().constData();
}

/* ---- common data ---- */

void VelkMessageImpl::storeText(QByteArray& field, const char* text)
{
    // A null text is stored as "". The characters are copied before the field changes, so text may
    // be a pointer that a getter returned earlier.
    field = QByteArray(text ? text : "");
    (void)kept_.keep(field);
}

// The lock covers both the field and the kept texts, which a read may extend: the first read of a
// field never set adds an empty entry. The result is never null.
const char* VelkMessageImpl::callId() const
{
    std::lock_guard<std::mutex> lock(fields_);
    return keepText(callId_);
}

const char* VelkMessageImpl::date() const
{
    std::lock_guard<std::mutex> lock(fields_);
    return keepText(date_);
}

uint32_t VelkMessageImpl::flags() const
{
    std::lock_guard<std::mutex> lock(fields_);
    return flags_;
}

int VelkMessageImpl::context() const
{
    std::lock_guard<std::mutex> lock(fields_);
    return context_;
}

// The handle is copied out under the lock, so the caller keeps its contact even if another thread
// sets a new peer right after.
VelkContact VelkMessageImpl::peer() const
{
    std::lock_guard<std::mutex> lock(fields_);
    return peer_;
}

VelkContact VelkMessageImpl::localParty() const
{
    std::lock_guard<std::mutex> lock(fields_);
    return localParty_;
}

VelkGroup VelkMessageImpl::group() const
{
    std::lock_guard<std::mutex> lock(fields_);
    return group_;
}

void VelkMessageImpl::setCallId(const char* text)
{
    std::lock_guard<std::mutex> lock(fields_);
    storeText(callId_, text);
}

void VelkMessageImpl::setDate(const char* text)
{
    std::lock_guard<std::mutex> lock(fields_);
    storeText(date_, text);
}

void VelkMessageImpl::setFlags(uint32_t bits)
{
    std::lock_guard<std::mutex> lock(fields_);
    flags_ = bits;
}

// Reads and writes under one lock; flags() followed by setFlags() could lose a bit set in between.
// Flags 1 with bits 2 become 3. No bit is ever cleared here, that takes setFlags.
void VelkMessageImpl::orFlags(uint32_t bits)
{
    std::lock_guard<std::mutex> lock(fields_);
    flags_ |= bits;
}

void VelkMessageImpl::setContext(int context)
{
    std::lock_guard<std::mutex> lock(fields_);
    context_ = context;
}

void VelkMessageImpl::setPeer(const VelkContact& contact)
{
    std::lock_guard<std::mutex> lock(fields_);
    peer_ = contact;
}

void VelkMessageImpl::setLocalParty(const VelkContact& contact)
{
    std::lock_guard<std::mutex> lock(fields_);
    localParty_ = contact;
}

void VelkMessageImpl::setGroup(const VelkGroup& group)
{
    std::lock_guard<std::mutex> lock(fields_);
    group_ = group;
}

VelkContact VelkMessageImpl::outgoingRecipient() const
{
    // Read once, so that the tests and the log line agree on the value. fields_ must not be held
    // here, since context(), peer() and group() each lock it.
    const int kind = context();
    if (kind == VELK_MESSAGE_CONTEXT_USER)
        return peer();
    if (kind == VELK_MESSAGE_CONTEXT_GROUP) {
        VelkGroup conversation = group();
        // Builds a plain contact from the group's URI and name, without its type, flags or
        // members. The local handle keeps the group alive while its texts are read.
        return VelkContact(conversation.uri(), conversation.name());
    }
    // Reached for contexts 0 and 3, none and server, which name no one to send to.
    velk_log(VELK_LOG_ERROR, "[message]: %s: Unexpected message context: %d\n",
             "const VelkContact VelkMessageImpl::outgoingRecipient() const", kind);
    return VelkContact();
}

/* ---- kinds ---- */

void VelkTextMessageImpl::accept(VelkMessageVisitor& visitor)
{
    // The static type of the argument selects the visit overload. The data must already be held by
    // a handle, as it is when called through VelkMessage::accept, or dropping these temporaries
    // would delete it. No lock is held, so the visitor may use getters and setters.
    visitor.visit(VelkTextMessage(VelkMessage(this)));
}

const char* VelkTextMessageImpl::text() const
{
    std::lock_guard<std::mutex> lock(fields_);
    return keepText(text_);
}

void VelkTextMessageImpl::setText(const char* text)
{
    std::lock_guard<std::mutex> lock(fields_);
    storeText(text_, text);
}

void VelkCallbackRequestImpl::accept(VelkMessageVisitor& visitor)
{
    visitor.visit(VelkCallbackRequest(VelkMessage(this)));
}

void VelkGroupAdvertImpl::accept(VelkMessageVisitor& visitor)
{
    visitor.visit(VelkGroupAdvert(VelkMessage(this)));
}

VelkGroup VelkGroupAdvertImpl::advertisedGroup() const
{
    std::lock_guard<std::mutex> lock(fields_);
    return advertisedGroup_;
}

void VelkGroupAdvertImpl::setAdvertisedGroup(const VelkGroup& group)
{
    std::lock_guard<std::mutex> lock(fields_);
    advertisedGroup_ = group;
}

void VelkMediaMessageImpl::accept(VelkMessageVisitor& visitor)
{
    visitor.visit(VelkMediaMessage(VelkMessage(this)));
}

const char* VelkMediaMessageImpl::remoteUrl() const
{
    std::lock_guard<std::mutex> lock(fields_);
    return keepText(remoteUrl_);
}

const char* VelkMediaMessageImpl::localUrl() const
{
    std::lock_guard<std::mutex> lock(fields_);
    return keepText(localUrl_);
}

const char* VelkMediaMessageImpl::mimeType() const
{
    std::lock_guard<std::mutex> lock(fields_);
    return keepText(mimeType_);
}

void VelkMediaMessageImpl::setRemoteUrl(const char* url)
{
    std::lock_guard<std::mutex> lock(fields_);
    storeText(remoteUrl_, url);
}

void VelkMediaMessageImpl::setLocalUrl(const char* url)
{
    std::lock_guard<std::mutex> lock(fields_);
    storeText(localUrl_, url);
}

void VelkMediaMessageImpl::setMimeType(const char* type)
{
    std::lock_guard<std::mutex> lock(fields_);
    storeText(mimeType_, type);
}

/* ---- the handle ---- */

const char* VelkMessage::callId() const
{
    return d ? d->callId() : "";
}

const char* VelkMessage::date() const
{
    return d ? d->date() : "";
}

uint32_t VelkMessage::flags() const
{
    return d ? d->flags() : 0;
}

int VelkMessage::context() const
{
    return d ? d->context() : 0;
}

int VelkMessage::type() const
{
    // Needs no lock: the kinds return constants.
    return d ? d->type() : 0;
}

VelkContact VelkMessage::peer() const
{
    return d ? d->peer() : VelkContact();
}

VelkGroup VelkMessage::group() const
{
    return d ? d->group() : VelkGroup();
}

VelkContact VelkMessage::localParty() const
{
    return d ? d->localParty() : VelkContact();
}

VelkContact VelkMessage::sender() const
{
    if (!d)
        return VelkContact();
    return isOutgoing() ? d->localParty() : d->peer();
}

// An incoming message goes to the local party even in a group conversation; only an outgoing one
// looks at the context. With the outgoing flag and context 2 the result is the group, not the
// peer.
VelkContact VelkMessage::recipient() const
{
    if (!d)
        return VelkContact();
    return isOutgoing() ? d->outgoingRecipient() : d->localParty();
}

// True only if all the given bits are set: flags 3 tested with 6 leave 2, so the answer is false.
// A null message has no flags and therefore counts as incoming.
bool VelkMessage::hasFlag(uint32_t bits) const
{
    return d && (d->flags() & bits) == bits;
}

void VelkMessage::setCallId(const char* text)
{
    if (d)
        d->setCallId(text);
}

void VelkMessage::setDate(const char* text)
{
    if (d)
        d->setDate(text);
}

void VelkMessage::setPeer(const VelkContact& contact)
{
    if (d)
        d->setPeer(contact);
}

void VelkMessage::setLocalParty(const VelkContact& contact)
{
    if (d)
        d->setLocalParty(contact);
}

void VelkMessage::setContext(int context)
{
    if (d)
        d->setContext(context);
}

void VelkMessage::setGroup(const VelkGroup& group)
{
    if (d)
        d->setGroup(group);
}

void VelkMessage::setFlags(uint32_t bits)
{
    if (d)
        d->setFlags(bits);
}

void VelkMessage::setFlag(uint32_t bits)
{
    if (d)
        d->orFlags(bits);
}

void VelkMessage::accept(VelkMessageVisitor& visitor) const
{
    if (d)
        d->accept(visitor);
}

void VelkMessage::fillRequest(osip_message* request) const
{
    // The data's fillRequest picks the writer by type; a null message or request leaves nothing to
    // write.
    if (d && request)
        d->fillRequest(request);
}

/* ---- kind handles ---- */

namespace {

// Returns a handle sharing the data if it is of the wanted kind, else a null message; null input
// stays null. The static_cast in each typed() relies on this check, so a kind handle must not be
// built from a general message without it.
template <typename Impl>
VelkMessage viewOf(const VelkMessage& message)
{
    return dynamic_cast<Impl*>(message.data()) ? message : VelkMessage();
}

} // namespace

VelkTextMessage::VelkTextMessage() : VelkMessage(new VelkTextMessageImpl) {}

// Delegates first so that data exists; on a null message the setters would do nothing. Flags and
// local party are left unset, so the message reads as incoming until the caller sets
// VELK_MESSAGE_FLAG_OUTGOING.
VelkTextMessage::VelkTextMessage(const VelkContact& peer, const char* text) : VelkTextMessage()
{
    setContext(VELK_MESSAGE_CONTEXT_USER);
    setPeer(peer);
    setText(text);
}

VelkTextMessage::VelkTextMessage(const VelkContact& peer, const VelkGroup& group, const char* text)
    : VelkTextMessage()
{
    setContext(VELK_MESSAGE_CONTEXT_GROUP);
    // The peer is stored as well, but with the group context outgoingRecipient() takes the group.
    setPeer(peer);
    setGroup(group);
    setText(text);
}

VelkTextMessage::VelkTextMessage(const VelkMessage& message) : VelkMessage(viewOf<VelkTextMessageImpl>(message)) {}

const char* VelkTextMessage::text() const
{
    return typed() ? typed()->text() : "";
}

void VelkTextMessage::setText(const char* text)
{
    if (typed())
        typed()->setText(text);
}

VelkCallbackRequest::VelkCallbackRequest() : VelkMessage(new VelkCallbackRequestImpl) {}

VelkCallbackRequest::VelkCallbackRequest(const VelkContact& peer) : VelkCallbackRequest()
{
    setContext(VELK_MESSAGE_CONTEXT_USER);
    setPeer(peer);
}

VelkCallbackRequest::VelkCallbackRequest(const VelkMessage& message)
    : VelkMessage(viewOf<VelkCallbackRequestImpl>(message))
{
}

VelkGroupAdvert::VelkGroupAdvert() : VelkMessage(new VelkGroupAdvertImpl) {}

VelkGroupAdvert::VelkGroupAdvert(const VelkGroup& group) : VelkGroupAdvert()
{
    setContext(VELK_MESSAGE_CONTEXT_SERVER);
    // This is VelkGroupAdvert::setGroup, which hides the base method: it fills the advertised
    // group and leaves the conversation's group null.
    setGroup(group);
}

VelkGroupAdvert::VelkGroupAdvert(const VelkContact& peer, const VelkGroup& group) : VelkGroupAdvert()
{
    setContext(VELK_MESSAGE_CONTEXT_USER);
    setPeer(peer);
    setGroup(group);
}

VelkGroupAdvert::VelkGroupAdvert(const VelkMessage& message) : VelkMessage(viewOf<VelkGroupAdvertImpl>(message)) {}

// Not virtual, so the same call through a VelkMessage reference returns the conversation's group
// instead. For a null advert this gives a group that has data but empty URI and name, where
// VelkMessage::group gives a null one.
VelkGroup VelkGroupAdvert::group() const
{
    return typed() ? typed()->advertisedGroup() : VelkGroup("", "");
}

void VelkGroupAdvert::setGroup(const VelkGroup& group)
{
    if (typed())
        typed()->setAdvertisedGroup(group);
}

// The remote URL stays empty until setRemoteUrl is called.
VelkMediaMessage::VelkMediaMessage(const VelkContact& peer, const char* localUrl, const char* mimeType)
    : VelkMessage(new VelkMediaMessageImpl)
{
    setContext(VELK_MESSAGE_CONTEXT_USER);
    setPeer(peer);
    setLocalUrl(localUrl);
    // Goes straight to the data, since the handle has no setter for the MIME type; typed() can't
    // be null because the data was just made.
    typed()->setMimeType(mimeType);
}

VelkMediaMessage::VelkMediaMessage(const VelkGroup& group, const char* localUrl, const char* mimeType)
    : VelkMessage(new VelkMediaMessageImpl)
{
    setContext(VELK_MESSAGE_CONTEXT_GROUP);
    // Sets the conversation's group, from which outgoingRecipient() takes the address; the peer is
    // left unset.
    VelkMessage::setGroup(group);
    setLocalUrl(localUrl);
    typed()->setMimeType(mimeType);
}

VelkMediaMessage::VelkMediaMessage(const VelkMessage& message) : VelkMessage(viewOf<VelkMediaMessageImpl>(message)) {}

const char* VelkMediaMessage::remoteUrl() const
{
    return typed() ? typed()->remoteUrl() : "";
}

const char* VelkMediaMessage::localUrl() const
{
    return typed() ? typed()->localUrl() : "";
}

const char* VelkMediaMessage::mimeType() const
{
    return typed() ? typed()->mimeType() : "";
}

void VelkMediaMessage::setRemoteUrl(const char* url)
{
    if (typed())
        typed()->setRemoteUrl(url);
}

void VelkMediaMessage::setLocalUrl(const char* url)
{
    if (typed())
        typed()->setLocalUrl(url);
}

/* ---- the kinds' SIP forms, registered by the IM layer ---- */

namespace {

// One writer per type; every core registers the same ones, so a start on one core may
// overlap a send on another.
std::atomic<velk_message_form_writer_t> g_form_writers[VELK_MESSAGE_TYPE_MEDIA + 1];

// Runs without fields_ held, so the writer can call the message's getters, which lock it.
void writeForm(const VelkMessageImpl& message, osip_message* request)
{
    const int type = message.type();
    if (type < 0 || type > VELK_MESSAGE_TYPE_MEDIA)
        return;
    // Loaded once, so the pointer tested is the one called even if another thread registers
    // meanwhile. Slots start out null, and a type without a writer leaves the request untouched.
    if (velk_message_form_writer_t writer = g_form_writers[type].load())
        writer(message, request);
}

} // namespace

// A later registration replaces the earlier one for that type, and a null writer empties the slot.
// Types outside 0 to 5 are ignored, which keeps the index within the array.
void velk_message_register_form_writer(int type, velk_message_form_writer_t writer)
{
    if (type >= 0 && type <= VELK_MESSAGE_TYPE_MEDIA)
        g_form_writers[type] = writer;
}

void VelkMessageImpl::fillRequest(osip_message* request)
{
    writeForm(*this, request);
}
