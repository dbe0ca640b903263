#ifndef VELK_USER_H
#define VELK_USER_H

#include <QByteArray>

#include "velk_contact.h"
#include "velk_list.h"
#include "velk_presence_location.h"
#include "velk_presence_poc.h"

/* Access rules of a user on the directory server. */
enum VelkAccessRule {
    VELK_ACCESS_RULE_NONE_SET = 0, // a user made from a plain contact, and a null user
    VELK_ACCESS_RULE_ACCEPTED = 1,
    VELK_ACCESS_RULE_BLOCKED = 2,
    VELK_ACCESS_RULE_NEITHER = 3,
};

class VelkUserData : public VelkContactData {
public:
    explicit VelkUserData(int accessRule) : accessRule_(accessRule) {}

    void call(velk* core) override;
    void add(velk* core) override;
    void update(velk* core) override;
    void remove(velk* core) override;
    void dump(int level) const override;

    int accessRule() const;
    void setAccessRule(int rule);
    VelkPresencePoc presence() const;
    void setPresence(const VelkPresencePoc& presence);
    VelkPresenceLocation location() const;
    void setLocation(const VelkPresenceLocation& location);

private:
    int32_t accessRule_;
    VelkPresencePoc presence_;
    VelkPresenceLocation location_;
};

/* What the user order compares, read at one moment: users that are online or do-not-disturb
 * first, then the name ignoring ASCII case, then the higher status. */
struct VelkUserSortKey {
    bool unavailable; // offline or unknown
    QByteArray foldedName;
    int status;

    bool operator<(const VelkUserSortKey& other) const;
};

class VelkUser : public VelkContact {
public:
    VelkUser() = default;
    VelkUser(const char* uri, const char* name);
    explicit VelkUser(const VelkContact& contact);
    explicit VelkUser(VelkUserData* data);
    VelkUser(const VelkUser& other) = default;
    VelkUser& operator=(const VelkUser& other) = default;
    ~VelkUser() override = default;

    VelkPresencePoc presence() const;
    void setPresence(const VelkPresencePoc& presence);
    VelkPresenceLocation location() const;
    void setLocation(const VelkPresenceLocation& location);
    int accessRule() const;
    void setAccessRule(int rule);

    /* A new user with its own data holding this one's values. */
    static VelkUser copyOf(const VelkUser& user);
    void replaceWith(velk* core, const VelkUser& other) const;

    /* Same presence: by name. Otherwise online and do-not-disturb users come first; among
     * those, and among the offline and unknown ones, by name, then the higher status. */
    bool operator<(const VelkUser& other) const { return sortKey() < other.sortKey(); }
    VelkUserSortKey sortKey() const;

private:
    VelkConcurrentDataPointer<VelkUserData> d;
};

/* Names compared ignoring the case of ASCII letters, byte by byte. */
QByteArray velk_fold_ascii_case(const QByteArray& text);

#endif
