#ifndef PTT_USER_LIST_ACTION_H
#define PTT_USER_LIST_ACTION_H

#include <functional>

#include <QIcon>
#include <QString>

#include "velk.h"

/* The action at the foot of a user list: its name (already localized), its icon, and what it
 * does with the users picked when it is pressed (an empty list when none is). */
class UserListAction {
public:
    using Handler = std::function<void(const VelkList<VelkUser>& selected)>;

    UserListAction() = default;
    UserListAction(const QString& name, const QIcon& icon, Handler handler)
        : actionName(name), actionIcon(icon), actionHandler(std::move(handler))
    {
    }

    QString actionName;
    QIcon actionIcon;
    Handler actionHandler;
};

#endif
