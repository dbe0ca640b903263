#ifndef VELK_CONTACT_H
#define VELK_CONTACT_H

#include <mutex>
#include <vector>

#include <QByteArray>
#include <QSharedData>

#include "velk_shared.h"

struct velk;

/* The shared data of a contact: a SIP URI and a display name. Users and groups derive it and
 * implement the operations; on a plain contact they do nothing.
 *
 * Handles share one data object across threads (the events thread writes the values the core
 * holds while the application reads them), so every field is read and written under the
 * data's own mutex. The texts handed out by uriText()/nameText() must outlive a later change
 * made on another thread, so every text the data has held is kept until the data is
 * destroyed; a value that comes back reuses its kept text, so this grows only with the
 * number of different values, and names and URIs rarely change. */
class VelkContactData : public QSharedData {
public:
    VelkContactData() = default;
    VelkContactData(const VelkContactData&) = delete;
    VelkContactData& operator=(const VelkContactData&) = delete;
    virtual ~VelkContactData() = default;

    virtual void call(velk* core);
    virtual void add(velk* core);
    virtual void update(velk* core);
    virtual void remove(velk* core);
    virtual void dump(int level) const;

    QByteArray uri() const;
    QByteArray name() const;
    const char* uriText() const;
    const char* nameText() const;
    void setUri(const char* text);
    /* Stores the text without leading and trailing white space. */
    void setName(const char* text);

protected:
    /* Guards the fields of this class and of the derived data classes. */
    mutable std::mutex fields_;

private:
    void replaceText(QByteArray& field, const QByteArray& value);
    const QByteArray& keptText(const QByteArray& value);

    QByteArray uri_;
    QByteArray name_;
    std::vector<QByteArray> texts_; // every text held so far; the fields share these bytes
};

/* A handle on contact data, copied and assigned by value; a change through one handle is seen
 * through every handle of the same data. */
class VelkContact {
public:
    VelkContact() = default;
    explicit VelkContact(const char* uri);
    VelkContact(const char* uri, const char* name);
    VelkContact(const VelkContact& other) = default;
    VelkContact& operator=(const VelkContact& other) = default;
    virtual ~VelkContact() = default;

    /* Valid until the data is released; empty for a null handle. */
    const char* uri() const;
    const char* name() const;
    void setUri(const char* text);
    void setName(const char* text);
    bool isNull() const { return d.data() == nullptr; }

    /* The same data, or byte-equal URIs; names do not count. */
    bool operator==(const VelkContact& other) const;
    bool operator!=(const VelkContact& other) const { return !(*this == other); }

    void call(velk* core) const;
    void add(velk* core) const;
    void update(velk* core) const;
    void remove(velk* core) const;
    void dump(int level) const;

    VelkContactData* data() const { return d.data(); }

protected:
    VelkContact(VelkContactData* data, const char* uri, const char* name);
    explicit VelkContact(VelkContactData* data);

private:
    VelkConcurrentDataPointer<VelkContactData> d;
};

/* h = 31 * h + byte over the URI, starting from the seed (0 gives the plain hash). */
uint qHash(const VelkContact& contact, uint seed = 0);

/* Strips spaces and bytes 9 to 13 from both ends. */
QByteArray velk_contact_trimmed(const char* text);

/* Heap contacts of the function interface; the caller owns what new returns. */
VelkContact* velk_contact_new(const char* uri, const char* name);
void velk_contact_free(VelkContact* contact);
const char* velk_contact_get_uri(const VelkContact* contact);
const char* velk_contact_get_name(const VelkContact* contact);

#endif
