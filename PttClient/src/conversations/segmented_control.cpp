/*
 * Builds a row of checkable buttons whose ids in an exclusive button group equal their positions,
 * so the group's checked id is the selected index. A click reports through the group and a
 * selection from code through setSelectedSegmentIndex, both ending in valueChanged.
 */
#include "segmented_control.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QPushButton>

SegmentedControl::SegmentedControl(QWidget* parent) : QWidget(parent), group_(new QButtonGroup(this))
{
    group_->setExclusive(true);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    connect(group_, &QButtonGroup::idClicked, this, &SegmentedControl::valueChanged);
}

void SegmentedControl::setTitles(const QStringList& titles)
{
    // Deleting a button also takes it out of the group and the layout, so the ids can start from 0
    // again.
    qDeleteAll(segments_);
    segments_.clear();
    for (int i = 0; i < titles.size(); ++i) {
        auto* segment = new QPushButton(titles[i], this);
        segment->setObjectName(QString("segment%1").arg(i));
        segment->setCheckable(true);
        segment->setFocusPolicy(Qt::TabFocus);
        segment->setStyleSheet("QPushButton { color: white; background: transparent; border: 1px solid white;"
                               " padding: 4px 10px; } QPushButton:checked { color: #4a4a4a; background: white; }");
        group_->addButton(segment, i);
        layout()->addWidget(segment);
        segments_ << segment;
    }
    // Checked without valueChanged, since the group's idClicked reports clicks only.
    if (!segments_.isEmpty())
        segments_.first()->setChecked(true);
}

QString SegmentedControl::titleForSegmentAt(int index) const
{
    QPushButton* segment = segmentAt(index);
    return segment ? segment->text() : QString();
}

QPushButton* SegmentedControl::segmentAt(int index) const
{
    return index >= 0 && index < segments_.size() ? segments_[index] : nullptr;
}

int SegmentedControl::selectedSegmentIndex() const
{
    return group_->checkedId();
}

void SegmentedControl::setSelectedSegmentIndex(int index)
{
    QPushButton* segment = segmentAt(index);
    if (!segment)
        return;
    segment->setChecked(true);
    // Emitted by hand for the same reason, also when the segment was already chosen.
    Q_EMIT valueChanged(index);
}
