#include "field_shake.h"

#include <QPointer>
#include <QPropertyAnimation>
#include <QWidget>

void shakeField(QWidget* field)
{
    if (!field)
        return;
    // A shake under way ends at its start position before the next one begins.
    if (auto* running = field->findChild<QPropertyAnimation*>("shake", Qt::FindDirectChildrenOnly)) {
        running->setCurrentTime(running->duration());
        delete running;
    }
    const QPoint home = field->pos();
    auto* animation = new QPropertyAnimation(field, "pos", field);
    animation->setObjectName("shake");
    animation->setDuration(400);
    animation->setKeyValueAt(0.0, home);
    animation->setKeyValueAt(1.0 / 6, home + QPoint(10, 0));
    animation->setKeyValueAt(0.5, home + QPoint(-10, 0));
    animation->setKeyValueAt(5.0 / 6, home + QPoint(10, 0));
    animation->setKeyValueAt(1.0, home);
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}
