#ifndef PTT_CONTACT_ROWS_H
#define PTT_CONTACT_ROWS_H

#include "velk.h"

/* The entity rows one table shows: the users and groups of one fetch, by kind (0 all: users,
 * then groups; 1 users; 2 groups). A table keeps the rows it counted until it counts them again,
 * so that each row draws, opens and deletes the contact it shows, whatever was fetched or
 * picked since. Copies share the lists of that fetch, which nothing changes in place (a fetch
 * stores new lists), so a copy is cheap and stays as it was taken. */
class ContactRows {
public:
    enum Kind { All = 0, UsersOnly = 1, GroupsOnly = 2 };

    ContactRows() = default;
    ContactRows(const VelkList<VelkUser>& users, const VelkList<VelkGroup>& groups, int filterType);

    int filterType() const { return filterType_; }
    int count() const;
    /* Whether `row` is a user row (else a group row, or none). */
    bool isUserRow(int row) const;
    /* The contact of `row`; an empty user or group for a row of the other kind or outside. */
    VelkUser userAt(int row) const;
    VelkGroup groupAt(int row) const;
    /* The index in the group list of group row `row`. */
    int groupIndex(int row) const;

private:

    VelkList<VelkUser> users_;
    VelkList<VelkGroup> groups_;
    int filterType_ = GroupsOnly;
};

#endif
