#ifndef PTT_GROUP_CELL_H
#define PTT_GROUP_CELL_H

#include "uri_cell.h"

/* The row of a group: its kind under the name and its icon. A permanent group's call is not
 * hung up from the list: its call button goes while it has one. The IM button opens the
 * group's conversation. */
class GroupCell : public UriCell {
    Q_OBJECT
public:
    explicit GroupCell(QWidget* parent = nullptr);

    void loadContentFromGroup(const VelkGroup& group);

    const VelkGroup& group() const { return group_; }
    QLabel* groupType() const { return groupType_; }

protected:
    void sendText() override;

private:
    VelkGroup group_;
    QLabel* groupType_ = nullptr;
};

#endif
