#ifndef PTT_CONTACTS_FILTER_CELL_H
#define PTT_CONTACTS_FILTER_CELL_H

#include "table_view.h"

class QAbstractButton;
class QButtonGroup;

/* The first row of the contacts tab: a two-segment control (users, groups). Its segments are
 * the checkable buttons of one exclusive group, numbered from 0. */
class ContactsFilterCell : public TableViewCell {
    Q_OBJECT
public:
    static constexpr const char* kReuseIdentifier = "ContactsFilterCell";
    static constexpr int kSegments = 2;

    explicit ContactsFilterCell(QWidget* parent = nullptr);

    QButtonGroup* segmentedControl() const { return segments_; }
    QAbstractButton* segment(int index) const;
    /* The checked segment; -1 when none is. */
    int selectedSegmentIndex() const;
    void setSelectedSegmentIndex(int index);

private:
    QButtonGroup* segments_;
};

#endif
