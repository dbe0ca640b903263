#ifndef PTT_CONTACT_CELLS_H
#define PTT_CONTACT_CELLS_H

#include <QString>

class GroupCell;
class TableView;
class UserCell;

/* The contact rows as a table hands them out: a reused cell of the identifier when the table
 * has one, else a new one (the desktop counterpart of the registered cell files). */
namespace ContactCells {

constexpr const char* kUserCell = "UserCell";
constexpr const char* kGroupCell = "GroupCell";
constexpr int kRowHeight = 50;

UserCell* dequeueUserCell(TableView* table);
GroupCell* dequeueGroupCell(TableView* table);

} // namespace ContactCells

#endif
