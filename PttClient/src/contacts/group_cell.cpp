/*
 * Fills a list row from a group, and keeps that group so that the IM button can open its
 * conversation later.
 */
#include "group_cell.h"

#include <QLabel>
#include <QToolButton>

#include "app_log.h"
#include "app_manager.h"
#include "contact_cells.h"
#include "string_table.h"
#include "utils.h"

GroupCell::GroupCell(QWidget* parent) : UriCell(ContactCells::kGroupCell, parent)
{
    groupType_ = new QLabel(content());
    groupType_->setObjectName("groupType");
    groupType_->setTextFormat(Qt::PlainText);
    QFont font = groupType_->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    groupType_->setFont(font);
    addTextLine(groupType_);
}

void GroupCell::loadContentFromGroup(const VelkGroup& group)
{
    loadContentFrom(group);
    group_ = group;
    // The key participant flag wins over the type in the text but not in the icon: a prearranged
    // group with the flag reads as one-many-one and keeps the prearranged icon.
    groupType_->setText(group.flag(VELK_GROUP_FLAG_KEY_PARTICIPANT) ? localized("Group_OneManyOne")
                                                                      : Utils::enumToString("VelkGroupType", group.type()));
    setIconName(group.type() == VELK_GROUP_TYPE_PREARRANGED ? "group-prearranged" : "group-chat");
    // This only hides, so whoever reuses the cell sets the button's visibility before loading.
    if (group.flag(VELK_GROUP_FLAG_PERMANENT) && !managedCall().isNull())
        callButton()->setHidden(true);
}

void GroupCell::sendText()
{
    appLog("[GroupCell] Send text");
    if (auto* manager = dynamic_cast<AppManager*>(appShell()))
        manager->showConversationInActiveTabWithGroup(VelkGroup::copyOf(group_));
}
