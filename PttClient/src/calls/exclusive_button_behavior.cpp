#include "exclusive_button_behavior.h"

#include <QAbstractButton>

QList<QAbstractButton*> ExclusiveButtonBehavior::exclusiveButtons() const
{
    QList<QAbstractButton*> buttons;
    for (const QPointer<QAbstractButton>& button : buttons_)
        if (button)
            buttons.append(button);
    return buttons;
}

void ExclusiveButtonBehavior::setExclusiveButtons(const QList<QAbstractButton*>& buttons)
{
    buttons_.clear();
    for (QAbstractButton* button : buttons)
        buttons_.append(button);
    hasSet_ = true;
}

void ExclusiveButtonBehavior::targetViewDidLoad(QWidget*)
{
    // Unique connections: wiring the same set again leaves one pair per button. Every end of
    // the hold releases the set: a release inside, or a drag off the button, which ends the
    // talk the button holds. Waiting for a release inside would leave the others dead after a
    // drag-off, with nothing held.
    for (QAbstractButton* button : exclusiveButtons()) {
        connect(button, &QAbstractButton::pressed, this, &ExclusiveButtonBehavior::senderPressed, Qt::UniqueConnection);
        connect(button, &QAbstractButton::released, this, &ExclusiveButtonBehavior::senderReleased, Qt::UniqueConnection);
    }
}

void ExclusiveButtonBehavior::senderPressed()
{
    buttonPressed(qobject_cast<QAbstractButton*>(sender()));
}

void ExclusiveButtonBehavior::senderReleased()
{
    buttonReleased(qobject_cast<QAbstractButton*>(sender()));
}

void ExclusiveButtonBehavior::buttonPressed(QAbstractButton* sender)
{
    enableAllBut(sender, false);
}

void ExclusiveButtonBehavior::buttonReleased(QAbstractButton* sender)
{
    enableAllBut(sender, true);
}

void ExclusiveButtonBehavior::enableAllBut(QAbstractButton* sender, bool enabled)
{
    for (QAbstractButton* button : exclusiveButtons())
        if (button != sender)
            button->setEnabled(enabled);
}
