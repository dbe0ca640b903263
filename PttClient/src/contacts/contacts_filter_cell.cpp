/*
 * Builds a table cell holding two checkable buttons in one exclusive group, and reads or sets the
 * checked one by its number.
 */
#include "contacts_filter_cell.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QPushButton>

ContactsFilterCell::ContactsFilterCell(QWidget* parent)
    : TableViewCell(kReuseIdentifier, parent), segments_(new QButtonGroup(this))
{
    setObjectName("ContactsFilterCell");
    // The desktop's standard dark grey, as the cell file of the phone gives its content.
    QPalette shade = palette();
    shade.setColor(QPalette::Window, Qt::darkGray);
    setPalette(shade);
    setAutoFillBackground(true);
    segments_->setExclusive(true);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 4, 8, 4);
    row->setSpacing(0);
    for (int i = 0; i < kSegments; ++i) {
        auto* button = new QPushButton(this);
        button->setObjectName(QString("segment%1").arg(i));
        button->setCheckable(true);
        // The loop index becomes the button's id, so the group's checkedId() is the segment number
        // itself and needs no lookup.
        segments_->addButton(button, i);
        row->addWidget(button);
    }
}

QAbstractButton* ContactsFilterCell::segment(int index) const
{
    return segments_->button(index);
}

int ContactsFilterCell::selectedSegmentIndex() const
{
    return segments_->checkedId();
}

void ContactsFilterCell::setSelectedSegmentIndex(int index)
{
    // An unknown index finds no button and changes nothing. Checking from code emits no idClicked,
    // so a slot on that signal hears only real clicks.
    if (QAbstractButton* button = segments_->button(index))
        button->setChecked(true);
}
