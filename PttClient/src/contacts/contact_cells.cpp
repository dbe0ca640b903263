/*
 * Hands out user and group rows, reusing a cell of the table before making a new one.
 */
#include "contact_cells.h"

#include "group_cell.h"
#include "table_view.h"
#include "user_cell.h"

namespace ContactCells {

UserCell* dequeueUserCell(TableView* table)
{
    // A null table or a cell of another class also leads to a new cell.
    if (auto* cell = qobject_cast<UserCell*>(table ? table->dequeueReusableCell(kUserCell) : nullptr))
        return cell;
    return new UserCell;
}

GroupCell* dequeueGroupCell(TableView* table)
{
    if (auto* cell = qobject_cast<GroupCell*>(table ? table->dequeueReusableCell(kGroupCell) : nullptr))
        return cell;
    return new GroupCell;
}

} // namespace ContactCells
