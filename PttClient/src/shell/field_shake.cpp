#include "field_shake.h"

#include <QLayout>
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

void shakeField(QWidget* field)
{
    if (!field)
        return;
    // A shake under way ends where it began before the next one starts.
    if (auto* running = field->findChild<QVariantAnimation*>("shake", Qt::FindDirectChildrenOnly)) {
        running->setCurrentTime(running->duration());
        delete running;
    }
    // Only the horizontal offset is animated: the layout keeps the field's place meanwhile
    // (a status line shown at the same moment moves it up or down).
    const int homeX = field->x();
    auto* animation = new QVariantAnimation(field);
    animation->setObjectName("shake");
    animation->setDuration(400);
    animation->setKeyValueAt(0.0, 0);
    animation->setKeyValueAt(1.0 / 6, 10);
    animation->setKeyValueAt(0.5, -10);
    animation->setKeyValueAt(5.0 / 6, 10);
    animation->setKeyValueAt(1.0, 0);
    QPointer<QWidget> target(field);
    QObject::connect(animation, &QVariantAnimation::valueChanged, field, [target, homeX](const QVariant& offset) {
        if (target)
            target->move(homeX + offset.toInt(), target->y());
    });
    QObject::connect(animation, &QVariantAnimation::finished, field, [target, homeX] {
        if (!target)
            return;
        target->move(homeX, target->y());
        if (QWidget* parent = target->parentWidget()) {
            if (QLayout* layout = parent->layout())
                layout->invalidate(); // back to exactly where the layout wants it
        }
    });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}
