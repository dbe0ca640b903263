#ifndef PTT_CELL_HELPERS_H
#define PTT_CELL_HELPERS_H

#include <functional>

#include <QString>

class QAbstractButton;
class QButtonGroup;
class QLineEdit;
class TableViewCell;

/* Control events of a cell's controls bound to callbacks until the cell is next reused.
 * Each callback runs queued on the main thread; a cell registers its bindings each time it is
 * configured. The controls are not owned. */
namespace CellHelpers {

/* Every edit the user makes in the field, with its text. */
void registerTextField(TableViewCell* cell, QLineEdit* field, std::function<void(const QString& text)> editingChanged);
/* Every change of the checked button of an exclusive group, with its index in the group. */
void registerSegmentedControl(TableViewCell* cell, QButtonGroup* group, std::function<void(int index)> valueChanged);
/* Every click of the button. */
void registerButton(TableViewCell* cell, QAbstractButton* button, std::function<void()> clicked);

/* The rejection shake of the whole row. */
void shake(TableViewCell* cell);

} // namespace CellHelpers

#endif
