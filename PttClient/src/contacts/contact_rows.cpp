/*
 * Maps a table's row number to a user or a group held in two lists, users first when both kinds
 * are shown. A row of the wrong kind or out of range gives an empty contact.
 */
#include "contact_rows.h"

ContactRows::ContactRows(const VelkList<VelkUser>& users, const VelkList<VelkGroup>& groups, int filterType)
    : filterType_(filterType)
{
    // Only the lists it shows: a table's rows keep them alive until its next reload.
    if (filterType != GroupsOnly)
        users_ = users;
    if (filterType != UsersOnly)
        groups_ = groups;
}

int ContactRows::count() const
{
    switch (filterType_) {
    case GroupsOnly:
        return groups_.size();
    case UsersOnly:
        return users_.size();
    default:
        return users_.size() + groups_.size();
    }
}

bool ContactRows::isUserRow(int row) const
{
    if (filterType_ == UsersOnly)
        return true;
    if (filterType_ == GroupsOnly)
        return false;
    return row < users_.size();
}

int ContactRows::groupIndex(int row) const
{
    // With 3 users and 2 groups under All, row 3 is group index 0 and row 4 is index 1. A user row
    // comes out negative, which groupAt refuses.
    return filterType_ == All ? row - users_.size() : row;
}

VelkUser ContactRows::userAt(int row) const
{
    if (!isUserRow(row) || row < 0 || row >= users_.size())
        return VelkUser();
    return users_.at(row);
}

VelkGroup ContactRows::groupAt(int row) const
{
    const int index = groupIndex(row);
    if (isUserRow(row) || index < 0 || index >= groups_.size())
        return VelkGroup();
    return groups_.at(index);
}
