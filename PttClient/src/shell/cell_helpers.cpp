/*
 * Connects control signals to callbacks with the cell's reuse scope as context, so a binding ends
 * when that object is destroyed. Delivery is queued: a callback runs from the event loop, after
 * the control has finished its own handling. A null cell, control or callback registers nothing.
 */
#include "cell_helpers.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QLineEdit>
#include <QPointer>

#include "shake_animation.h"
#include "table_view.h"

namespace CellHelpers {

void registerTextField(TableViewCell* cell, QLineEdit* field, std::function<void(const QString& text)> editingChanged)
{
    if (!cell || !field || !editingChanged)
        return;
    // textEdited leaves out text set by code, so filling the field while configuring the cell
    // doesn't call back.
    QObject::connect(field, &QLineEdit::textEdited, cell->reuseScope(), std::move(editingChanged),
                     Qt::QueuedConnection);
}

void registerSegmentedControl(TableViewCell* cell, QButtonGroup* group, std::function<void(int index)> valueChanged)
{
    if (!cell || !group || !valueChanged)
        return;
    QObject::connect(
        group, QOverload<QAbstractButton*, bool>::of(&QButtonGroup::buttonToggled), cell->reuseScope(),
        [held = QPointer<QButtonGroup>(group), valueChanged](QAbstractButton* button, bool checked) {
            // Moving from button 0 to button 1 toggles both; the unchecked one is ignored and the
            // callback runs once, with 1.
            if (checked && held)
                valueChanged(held->buttons().indexOf(button));
        },
        Qt::QueuedConnection);
}

void registerButton(TableViewCell* cell, QAbstractButton* button, std::function<void()> clicked)
{
    if (!cell || !button || !clicked)
        return;
    QObject::connect(
        button, &QAbstractButton::clicked, cell->reuseScope(), [clicked](bool) { clicked(); }, Qt::QueuedConnection);
}

void shake(TableViewCell* cell)
{
    ShakeAnimation::shake(cell);
}

} // namespace CellHelpers
