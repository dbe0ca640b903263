#include "velk_user.h"

#include <tuple>

#include "velk_log.h"
#include "velk_contact_hooks.h"

QByteArray velk_fold_ascii_case(const QByteArray& text)
{
    QByteArray folded(text);
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return folded;
}

bool VelkUserSortKey::operator<(const VelkUserSortKey& other) const
{
    return std::make_tuple(unavailable, std::cref(foldedName), -status) <
           std::make_tuple(other.unavailable, std::cref(other.foldedName), -other.status);
}

void VelkUserData::call(velk* core)
{
    velk_contact_call_user(core, VelkUser(this));
}

void VelkUserData::add(velk* core)
{
    QByteArray uri = this->uri(), name = this->name();
    velk_log(VELK_LOG_DEBUG, "[VelkUser]: Adding new user: %s<%s>\n", name.constData(), uri.constData());
    velk_contact_post_user_edit(core, VELK_XDMC_CHANGE_ADDED, VelkUser(this), VelkUser());
}

void VelkUserData::update(velk* core)
{
    QByteArray uri = this->uri(), name = this->name();
    velk_log(VELK_LOG_DEBUG, "[VelkUser]: Update user: %s<%s>\n", name.constData(), uri.constData());
    velk_contact_post_user_edit(core, VELK_XDMC_CHANGE_UPDATED, VelkUser(this), VelkUser());
}

void VelkUserData::remove(velk* core)
{
    QByteArray uri = this->uri(), name = this->name();
    velk_log(VELK_LOG_DEBUG, "[VelkUser]: Remove user: %s<%s>\n", name.constData(), uri.constData());
    velk_contact_post_user_edit(core, VELK_XDMC_CHANGE_REMOVED, VelkUser(this), VelkUser());
}

void VelkUserData::dump(int level) const
{
    VelkPresenceLocation where = location();
    VelkPresencePoc presence = this->presence();
    velk_log(VELK_LOG_DEBUG, "[user]: ====== User Info ======\n");
    VelkContactData::dump(level);
    if (where.isValid())
        velk_log(VELK_LOG_DEBUG, "[user]: Location: (%d;%d) (rad:%d)\n", where.latitude, where.longitude,
                 where.radius);
    velk_log(VELK_LOG_DEBUG, "[user]: Willingness: '%s' status: '%s'\n",
             presence.willingness == 0 ? "open" : "closed", presence.basic == 0 ? "open" : "closed");
    velk_log(VELK_LOG_DEBUG, "[user]: =======================\n");
}

int VelkUserData::accessRule() const
{
    std::lock_guard<std::mutex> lock(fields_);
    return accessRule_;
}

void VelkUserData::setAccessRule(int rule)
{
    std::lock_guard<std::mutex> lock(fields_);
    accessRule_ = rule;
}

VelkPresencePoc VelkUserData::presence() const
{
    std::lock_guard<std::mutex> lock(fields_);
    return presence_;
}

void VelkUserData::setPresence(const VelkPresencePoc& presence)
{
    std::lock_guard<std::mutex> lock(fields_);
    presence_ = presence;
}

VelkPresenceLocation VelkUserData::location() const
{
    std::lock_guard<std::mutex> lock(fields_);
    return location_;
}

void VelkUserData::setLocation(const VelkPresenceLocation& location)
{
    std::lock_guard<std::mutex> lock(fields_);
    location_ = location;
}

VelkUser::VelkUser(const char* uri, const char* name) : VelkUser(new VelkUserData(VELK_ACCESS_RULE_NEITHER))
{
    setUri(uri);
    setName(name);
}

VelkUser::VelkUser(const VelkContact& contact) : VelkUser(new VelkUserData(VELK_ACCESS_RULE_NONE_SET))
{
    setUri(contact.uri());
    setName(contact.name());
}

VelkUser::VelkUser(VelkUserData* data) : VelkContact(data), d(data) {}

VelkPresencePoc VelkUser::presence() const
{
    return d ? d->presence() : VelkPresencePoc();
}

void VelkUser::setPresence(const VelkPresencePoc& presence)
{
    if (d)
        d->setPresence(presence);
}

VelkPresenceLocation VelkUser::location() const
{
    return d ? d->location() : VelkPresenceLocation();
}

void VelkUser::setLocation(const VelkPresenceLocation& location)
{
    if (d)
        d->setLocation(location);
}

int VelkUser::accessRule() const
{
    return d ? d->accessRule() : VELK_ACCESS_RULE_NONE_SET;
}

void VelkUser::setAccessRule(int rule)
{
    if (d)
        d->setAccessRule(rule);
}

VelkUser VelkUser::copyOf(const VelkUser& user)
{
    if (user.isNull())
        return VelkUser();
    VelkUser copy(user.uri(), user.name());
    copy.setPresence(user.presence());
    copy.setLocation(user.location());
    copy.setAccessRule(user.accessRule());
    return copy;
}

void VelkUser::replaceWith(velk* core, const VelkUser& other) const
{
    velk_log(VELK_LOG_DEBUG, "[VelkUser]: Replace user: %s<%s> with user %s<%s>\n", name(), uri(), other.name(),
             other.uri());
    velk_contact_post_user_edit(core, VELK_XDMC_CHANGE_REPLACED, *this, other);
}

VelkUserSortKey VelkUser::sortKey() const
{
    VelkPresencePoc presence = this->presence();
    QByteArray name = d ? d->name() : QByteArray();
    return {presence.isOffline() || presence.isUnknown(), velk_fold_ascii_case(name), presence.toStatus()};
}
