#ifndef VELK_GROUP_H
#define VELK_GROUP_H

#include <QByteArray>

#include "velk_contact.h"
#include "velk_list.h"
#include "velk_user.h"

enum VelkGroupType {
    VELK_GROUP_TYPE_CHAT = 0,
    VELK_GROUP_TYPE_PREARRANGED = 1,
    VELK_GROUP_TYPE_NEW = 2, // made from URI and name, before a type is chosen
};

enum VelkGroupFlag {
    VELK_GROUP_FLAG_OWNED = 0,
    VELK_GROUP_FLAG_KEY_PARTICIPANT = 1,
    VELK_GROUP_FLAG_AUTO_CONNECT = 2,
    VELK_GROUP_FLAG_DEFAULT = 3,
    VELK_GROUP_FLAG_PERMANENT = 4,
    VELK_GROUP_FLAG_COUNT = 5,
};

class VelkGroupData : public VelkContactData {
public:
    explicit VelkGroupData(int type) : type_(type) {}

    void call(velk* core) override;
    void add(velk* core) override;
    void update(velk* core) override;
    void remove(velk* core) override;
    void dump(int level) const override;

    int type() const;
    void setType(int type);
    /* An index outside the five flags reads false and is never written. */
    bool flag(int index) const;
    void setFlag(int index, bool on);
    VelkList<VelkUser> memberList() const;
    void setMemberList(const VelkList<VelkUser>& members);

private:
    int32_t type_;
    bool flags_[VELK_GROUP_FLAG_COUNT] = {false, false, false, false, false};
    VelkList<VelkUser> members_;
};

struct VelkGroupSortKey {
    QByteArray foldedName;
    bool operator<(const VelkGroupSortKey& other) const { return foldedName < other.foldedName; }
};

class VelkGroup : public VelkContact {
public:
    VelkGroup() = default;
    VelkGroup(const char* uri, const char* name);
    explicit VelkGroup(const VelkContact& contact);
    explicit VelkGroup(VelkGroupData* data);
    VelkGroup(const VelkGroup& other) = default;
    VelkGroup& operator=(const VelkGroup& other) = default;
    ~VelkGroup() override = default;

    int type() const;
    void setType(int type);
    bool flag(int index) const;
    void enableFlag(int index);
    void disableFlag(int index);
    void setFlag(int index, bool on);
    void copyFlags(const VelkGroup& other);
    /* The members in user order, each once. */
    VelkList<VelkUser> members() const;
    /* The group shares the given list from then on. */
    void setMembers(const VelkList<VelkUser>& members);

    /* A new group with its own data and member list; the member users stay shared. */
    static VelkGroup copyOf(const VelkGroup& group);
    void replaceWith(velk* core, const VelkGroup& other) const;

    /* By display name, ignoring ASCII case. */
    bool operator<(const VelkGroup& other) const { return sortKey() < other.sortKey(); }
    VelkGroupSortKey sortKey() const;

private:
    VelkConcurrentDataPointer<VelkGroupData> d;
};

/* Heap groups for the message, call and XML code; the caller owns what new returns. */
VelkGroup* velk_group_new(const char* uri, const char* name);
void velk_group_free(VelkGroup* group);
void velk_group_set_type(VelkGroup* group, int type);
int velk_group_get_type(const VelkGroup* group);
bool velk_group_get_flag(const VelkGroup* group, int index);
VelkContact* velk_group_as_contact(VelkGroup* group);

#endif
