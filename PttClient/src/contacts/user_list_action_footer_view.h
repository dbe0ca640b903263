#ifndef PTT_USER_LIST_ACTION_FOOTER_VIEW_H
#define PTT_USER_LIST_ACTION_FOOTER_VIEW_H

#include <QWidget>

class QLabel;
class QToolButton;

/* The foot of a user list with an action: the action's button and name on the dark grey.
 * Only the button takes clicks. */
class UserListActionFooterView : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* kIdentifier = "UserListActionFooterView";

    explicit UserListActionFooterView(QWidget* parent = nullptr);

    QLabel* actionLabel() const { return actionLabel_; }
    QToolButton* actionButton() const { return actionButton_; }

private:
    QLabel* actionLabel_ = nullptr;
    QToolButton* actionButton_ = nullptr;
};

#endif
