#ifndef PTT_EXCLUSIVE_BUTTON_BEHAVIOR_H
#define PTT_EXCLUSIVE_BUTTON_BEHAVIOR_H

#include <QList>
#include <QPointer>

#include "behavior.h"

class QAbstractButton;

/* Buttons that act one at a time: while one of the set is held down the others are
 * disabled, and the end of that hold enables them again: a release inside, or a drag off the
 * button (dragged back on, it is held again). Wired once, when the target view first gets its
 * geometry after awakeFromNib. Main thread. */
class ExclusiveButtonBehavior : public ViewBehavior {
    Q_OBJECT
public:
    explicit ExclusiveButtonBehavior(QObject* owner = nullptr) : ViewBehavior(owner) {}

    QList<QAbstractButton*> exclusiveButtons() const;
    void setExclusiveButtons(const QList<QAbstractButton*>& buttons);
    bool hasExclusiveButtons() const { return hasSet_; }

    void buttonPressed(QAbstractButton* sender);
    void buttonReleased(QAbstractButton* sender);

protected:
    void targetViewDidSet(QWidget*) override {}
    void targetViewDidLoad(QWidget* view) override;

private Q_SLOTS:
    void senderPressed();
    void senderReleased();

private:
    void enableAllBut(QAbstractButton* sender, bool enabled);

    QList<QPointer<QAbstractButton>> buttons_;
    bool hasSet_ = false;
};

#endif
