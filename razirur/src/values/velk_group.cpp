/*
 * Gives groups a shared data object, value handles and a small pointer API. A VelkGroup forwards
 * its calls to one VelkGroupData that its copies share, and a handle without data reads as
 * defaults and ignores writes. The data reads and writes its type, flags and members under the
 * mutex fields_, one access at a time. Add, update, remove and replace change nothing here: they
 * log the group and post an edit to the contact code.
 */
#include "velk_group.h"

#include "velk_log.h"
#include "velk_contact_hooks.h"
#include "velk_utils.h"

namespace {
bool isFlagIndex(int index)
{
    return index >= 0 && index < VELK_GROUP_FLAG_COUNT;
}

const char* yesNo(bool on)
{
    return on ? "YES" : "NO";
}
}

void VelkGroupData::call(velk* core)
{
    // The temporary handle shares this object, so another handle must already hold it; otherwise
    // the end of the temporary would release the data in the middle of its own method.
    velk_contact_call_group(core, VelkGroup(this));
}

void VelkGroupData::add(velk* core)
{
    QByteArray uri = this->uri(), name = this->name();
    velk_log(VELK_LOG_DEBUG, "[VelkGroup]: Adding new group: %s<%s>\n", name.constData(), uri.constData());
    // The empty last group means there is no successor; only replaceWith passes one.
    velk_contact_post_group_edit(core, VELK_XDMC_CHANGE_ADDED, VelkGroup(this), VelkGroup());
}

void VelkGroupData::update(velk* core)
{
    QByteArray uri = this->uri(), name = this->name();
    velk_log(VELK_LOG_DEBUG, "[VelkGroup]: Update group: %s<%s>\n", name.constData(), uri.constData());
    velk_contact_post_group_edit(core, VELK_XDMC_CHANGE_UPDATED, VelkGroup(this), VelkGroup());
}

void VelkGroupData::remove(velk* core)
{
    QByteArray uri = this->uri(), name = this->name();
    velk_log(VELK_LOG_DEBUG, "[VelkGroup]: Removing group: %s<%s>\n", name.constData(), uri.constData());
    velk_contact_post_group_edit(core, VELK_XDMC_CHANGE_REMOVED, VelkGroup(this), VelkGroup());
}

// Takes no lock itself: type() and flag() each lock fields_, and a std::mutex can't be locked
// twice by one thread. A change made during the dump can therefore show up in the later lines
// only.
void VelkGroupData::dump(int level) const
{
    velk_log(level, "[group]: ====== Group Info ======\n");
    VelkContactData::dump(level);
    velk_log(level, "[group]: Group type: %d\n", type());
    velk_log(level, "[group]: Auto Connect: %s\n", yesNo(flag(VELK_GROUP_FLAG_AUTO_CONNECT)));
    velk_log(level, "[group]: Default: %s\n", yesNo(flag(VELK_GROUP_FLAG_DEFAULT)));
    velk_log(level, "[group]: Permanent: %s\n", yesNo(flag(VELK_GROUP_FLAG_PERMANENT)));
    velk_log(level, "[group]: Owned: %s\n", yesNo(flag(VELK_GROUP_FLAG_OWNED)));
    velk_log(level, "[group]: Key Participant: %s\n", yesNo(flag(VELK_GROUP_FLAG_KEY_PARTICIPANT)));
    velk_log(level, "[group]: =======================\n");
}

int VelkGroupData::type() const
{
    std::lock_guard<std::mutex> lock(fields_);
    return type_;
}

void VelkGroupData::setType(int type)
{
    std::lock_guard<std::mutex> lock(fields_);
    type_ = type;
}

// The range test comes before the lock because it touches no shared state. Index 4 reads the last
// flag; -1 and 5 give false.
bool VelkGroupData::flag(int index) const
{
    if (!isFlagIndex(index))
        return false;
    std::lock_guard<std::mutex> lock(fields_);
    return flags_[index];
}

void VelkGroupData::setFlag(int index, bool on)
{
    if (!isFlagIndex(index))
        return;
    std::lock_guard<std::mutex> lock(fields_);
    flags_[index] = on;
}

VelkList<VelkUser> VelkGroupData::memberList() const
{
    std::lock_guard<std::mutex> lock(fields_);
    return members_;
}

void VelkGroupData::setMemberList(const VelkList<VelkUser>& members)
{
    // Must stay declared above the lock guard: locals die in reverse order, so the mutex is free
    // again before the old list goes. Below it, destructors of the old users could run with
    // fields_ held.
    VelkList<VelkUser> previous;
    std::lock_guard<std::mutex> lock(fields_);
    previous = members_; // released after the lock, with whatever it was the last holder of
    members_ = members;
}

VelkGroup::VelkGroup(const char* uri, const char* name) : VelkGroup(new VelkGroupData(VELK_GROUP_TYPE_NEW))
{
    setUri(uri);
    setName(name);
}

VelkGroup::VelkGroup(const VelkContact& contact) : VelkGroup(new VelkGroupData(VELK_GROUP_TYPE_CHAT))
{
    setUri(contact.uri());
    setName(contact.name());
}

// The base and d point at the same object: the base serves URI and name, d gives the group fields
// without a cast. Both must be set together.
VelkGroup::VelkGroup(VelkGroupData* data) : VelkContact(data), d(data) {}

int VelkGroup::type() const
{
    return d ? d->type() : VELK_GROUP_TYPE_NEW;
}

void VelkGroup::setType(int type)
{
    if (d)
        d->setType(type);
}

bool VelkGroup::flag(int index) const
{
    return d ? d->flag(index) : false;
}

void VelkGroup::enableFlag(int index)
{
    if (d)
        d->setFlag(index, true);
}

void VelkGroup::disableFlag(int index)
{
    if (d)
        d->setFlag(index, false);
}

void VelkGroup::setFlag(int index, bool on)
{
    if (on)
        enableFlag(index);
    else
        disableFlag(index);
}

// Each flag is read and written under separate locks, so copying a group onto itself can't
// deadlock, but a concurrent change may leave a mix of old and new flags. A null source clears all
// five.
void VelkGroup::copyFlags(const VelkGroup& other)
{
    for (int index = 0; index < VELK_GROUP_FLAG_COUNT; ++index)
        setFlag(index, other.flag(index));
}

VelkList<VelkUser> VelkGroup::members() const
{
    if (!d)
        return VelkList<VelkUser>();
    // memberList() returns a copy taken under the lock, so sorting runs without it. Duplicates are
    // dropped here on reading; the stored list keeps them.
    return VelkList<VelkUser>::sortedUnique(d->memberList());
}

void VelkGroup::setMembers(const VelkList<VelkUser>& members)
{
    if (d)
        d->setMemberList(members);
}

VelkGroup VelkGroup::copyOf(const VelkGroup& group)
{
    if (group.isNull())
        return VelkGroup();
    VelkGroup copy(group.uri(), group.name());
    // The constructor left the type at VELK_GROUP_TYPE_NEW and the flags off, so both have to be
    // carried over by hand.
    copy.setType(group.type());
    copy.copyFlags(group);
    copy.setMembers(VelkList<VelkUser>::clone(group.members()));
    return copy;
}

void VelkGroup::replaceWith(velk* core, const VelkGroup& other) const
{
    velk_log(VELK_LOG_DEBUG, "[VelkGroup]: Replace group: %s<%s> with group %s<%s>\n", name(), uri(), other.name(),
             other.uri());
    velk_contact_post_group_edit(core, VELK_XDMC_CHANGE_REPLACED, *this, other);
}

// "Ops" and "ops" fold to the same key, so neither sorts before the other. A null group sorts like
// one with an empty name.
VelkGroupSortKey VelkGroup::sortKey() const
{
    return {velk_fold_ascii_case(d ? d->name() : QByteArray())};
}

VelkGroup* velk_group_new(const char* uri, const char* name)
{
    return new VelkGroup(uri, name);
}

// Frees the handle and its hold on the data; other handles on the same group keep working. NULL is
// allowed.
void velk_group_free(VelkGroup* group)
{
    delete group;
}

void velk_group_set_type(VelkGroup* group, int type)
{
    VELK_ASSUME_VOID(group != NULL);
    group->setType(type);
}

int velk_group_get_type(const VelkGroup* group)
{
    VELK_ASSUME(group != NULL, VELK_GROUP_TYPE_NEW);
    return group->type();
}

bool velk_group_get_flag(const VelkGroup* group, int index)
{
    VELK_ASSUME(group != NULL, false);
    return group->flag(index);
}

// The result is the same object seen as its base, not a copy: it is valid only as long as the
// group and must not be freed separately.
VelkContact* velk_group_as_contact(VelkGroup* group)
{
    return group;
}
