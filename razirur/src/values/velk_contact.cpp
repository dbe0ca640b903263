/*
 * Implements contact handles and the data object they share. A handle forwards each call to its
 * data, or does nothing, or gives empty text, when it has none. Setters build the new text first,
 * then take the data's mutex and pass through replaceText() and keptText(), which keep every
 * non-empty text so that pointers already handed out stay valid. Equality and hashing both rest on
 * the URI alone, and the velk_contact_* functions wrap heap-allocated handles.
 */
#include "velk_contact.h"

#include <cstring>

#include "velk_log.h"
#include "velk_utils.h"

namespace {
bool isTrimmedByte(char c)
{
    return c == ' ' || (c >= 9 && c <= 13);
}
}

namespace {

/* The text without its leading and trailing blanks, as a range of the given bytes. */
void trimmedRange(const char* text, const char** begin, const char** end)
{
    *begin = text;
    *end = text + strlen(text);
    while (*begin < *end && isTrimmedByte(**begin))
        ++*begin;
    // The bound check comes first, so the byte before the start is never read. For three spaces
    // the first loop already moves begin to end, and the result is empty.
    while (*end > *begin && isTrimmedByte((*end)[-1]))
        --*end;
}

} // namespace

QByteArray velk_contact_trimmed(const char* text)
{
    if (!text)
        return QByteArray();
    const char* begin = nullptr;
    const char* end = nullptr;
    trimmedRange(text, &begin, &end);
    return QByteArray(begin, int(end - begin));
}

void VelkContactData::call(velk*) {}
void VelkContactData::add(velk*) {}
void VelkContactData::update(velk*) {}
void VelkContactData::remove(velk*) {}

void VelkContactData::dump(int level) const
{
    QByteArray uri = this->uri();
    QByteArray name = this->name();
    velk_log(level, "[contact]: Contact: %s <%s>\n", uri.constData(), name.constData());
}

QByteArray VelkContactData::uri() const
{
    std::lock_guard<std::mutex> lock(fields_);
    return uri_;
}

QByteArray VelkContactData::name() const
{
    std::lock_guard<std::mutex> lock(fields_);
    return name_;
}

const char* VelkContactData::uriText() const
{
    // The lock covers only the fetch of the pointer. The bytes stay alive afterwards because
    // texts_ shares them.
    std::lock_guard<std::mutex> lock(fields_);
    return uri_.constData();
}

const char* VelkContactData::nameText() const
{
    std::lock_guard<std::mutex> lock(fields_);
    return name_.constData();
}

// Null is stored as empty text. Unlike a name, the URI is kept untrimmed.
void VelkContactData::setUri(const char* text)
{
    std::lock_guard<std::mutex> lock(fields_);
    replaceText(uri_, QByteArray(text ? text : ""));
}

void VelkContactData::setName(const char* text)
{
    const char* begin = "";
    const char* end = begin;
    if (text)
        trimmedRange(text, &begin, &end);
    const size_t length = static_cast<size_t>(end - begin);
    std::lock_guard<std::mutex> lock(fields_);
    // The same name again (a directory read repeats every name) changes nothing: no copy made.
    if (static_cast<size_t>(name_.size()) == length && memcmp(name_.constData(), begin, length) == 0)
        return;
    replaceText(name_, QByteArray(begin, static_cast<int>(length)));
}

// The caller must hold fields_. The mutex is not recursive, so calling uri() or name() from here
// would deadlock.
void VelkContactData::replaceText(QByteArray& field, const QByteArray& value)
{
    if (field == value)
        return;
    field = keptText(value);
}

// Setting "Ann", "Bob", then "Ann" again leaves two entries, and the third call returns the first
// one. The reference points into the vector and may dangle after the next push_back, so the caller
// copies it at once.
const QByteArray& VelkContactData::keptText(const QByteArray& value)
{
    static const QByteArray empty; // its bytes are static: nothing to keep
    if (value.isEmpty())
        return empty;
    for (const QByteArray& text : texts_)
        if (text == value)
            return text;
    texts_.push_back(value);
    return texts_.back();
}

VelkContact::VelkContact(const char* uri) : VelkContact(uri, nullptr) {}

VelkContact::VelkContact(const char* uri, const char* name) : d(new VelkContactData)
{
    setUri(uri);
    setName(name);
}

VelkContact::VelkContact(VelkContactData* data, const char* uri, const char* name) : d(data)
{
    setUri(uri);
    setName(name);
}

VelkContact::VelkContact(VelkContactData* data) : d(data) {}

const char* VelkContact::uri() const
{
    return d ? d->uriText() : "";
}

const char* VelkContact::name() const
{
    return d ? d->nameText() : "";
}

void VelkContact::setUri(const char* text)
{
    if (d)
        d->setUri(text);
}

void VelkContact::setName(const char* text)
{
    if (d)
        d->setName(text);
}

bool VelkContact::operator==(const VelkContact& other) const
{
    VelkContactData* mine = d.data();
    VelkContactData* theirs = other.d.data();
    // This also makes two null handles equal, while a null handle never equals one with data.
    if (mine == theirs)
        return true;
    if (!mine || !theirs)
        return false;
    // One lock at a time: two threads comparing a with b and b with a must not deadlock.
    return mine->uri() == theirs->uri();
}

void VelkContact::call(velk* core) const
{
    if (d)
        d->call(core);
}

void VelkContact::add(velk* core) const
{
    if (d)
        d->add(core);
}

void VelkContact::update(velk* core) const
{
    if (d)
        d->update(core);
}

void VelkContact::remove(velk* core) const
{
    if (d)
        d->remove(core);
}

void VelkContact::dump(int level) const
{
    if (d)
        d->dump(level);
}

// Equal contacts hash alike. With seed 0, "ab" gives 31 * 97 + 98 = 3105. Changing the URI of a
// contact used as a hash key makes it unfindable.
uint qHash(const VelkContact& contact, uint seed)
{
    QByteArray uri = contact.data() ? contact.data()->uri() : QByteArray();
    uint h = seed;
    for (char byte : uri)
        h = 31 * h + static_cast<unsigned char>(byte);
    return h;
}

VelkContact* velk_contact_new(const char* uri, const char* name)
{
    return new VelkContact(uri, name);
}

void velk_contact_free(VelkContact* contact)
{
    delete contact;
}

// The text belongs to the contact's data, so the caller must not free it.
const char* velk_contact_get_uri(const VelkContact* contact)
{
    VELK_ASSUME(contact != NULL, nullptr);
    return contact->uri();
}

const char* velk_contact_get_name(const VelkContact* contact)
{
    VELK_ASSUME(contact != NULL, nullptr);
    return contact->name();
}
