#ifndef PTT_SONAR_BUTTON_BEHAVIOR_H
#define PTT_SONAR_BUTTON_BEHAVIOR_H

#include <QColor>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QRectF>

#include "behavior.h"

class QVariantAnimation;
class QWidget;
class SonarRingsOverlay;

/* One ring of a button: a circle drawn over the target view, invisible until its animation
 * runs, then growing from the button's circle and fading out, over and over. */
class SonarRingLayer : public QObject {
    Q_OBJECT
public:
    explicit SonarRingLayer(const QRectF& path, qreal lineWidth, QObject* parent = nullptr);

    /* The circle's bounding square as drawn now (the base circle before the animation). */
    QRectF path() const { return path_; }
    qreal opacity() const { return opacity_; }
    QColor strokeColor() const { return strokeColor_; }
    qreal lineWidth() const { return lineWidth_; }
    /* The keys of the animations on the ring ("ring-0.0", ...). */
    QStringList animationKeys() const;
    QVariantAnimation* animation(const QString& key) const;

    void addAnimation(const QString& key, QVariantAnimation* animation);
    void removeAllAnimations();
    void setFrame(const QRectF& path, qreal opacity, const QColor& color);

Q_SIGNALS:
    void changed();

private:
    QRectF path_;
    qreal opacity_ = 0;
    QColor strokeColor_ = Qt::transparent;
    qreal lineWidth_;
    QHash<QString, QPointer<QVariantAnimation>> animations_;
};

/* Rings that grow out of a button and fade away, like a sonar, until stopped: the calls
 * screen shows with them that the user holds the floor. The rings are drawn over the whole
 * target view (the screen's content), so they may spread beyond the button. Main thread. */
class SonarButtonBehavior : public ViewBehavior {
    Q_OBJECT
public:
    explicit SonarButtonBehavior(QObject* owner = nullptr);
    ~SonarButtonBehavior() override;

    double duration = 2.0; // seconds a ring takes to grow; also the period
    QColor ringColorStart = Qt::green;
    QColor ringColorEnd = Qt::green;
    float ringWidth = 4.0f;
    int ringsAtOnce = 3;

    /* The rings of each button, a copy. */
    QHash<QWidget*, QList<SonarRingLayer*>> ringLayers() const;
    int ringCount(QWidget* button) const;

    /* Prepares the button's rings now and starts them on the next turn of the main queue. */
    void startAnimation(QWidget* button);
    /* Removes every ring of the button. */
    void stopAnimation(QWidget* button);
    void buttonPressed(QWidget* sender) { startAnimation(sender); }
    void buttonReleased(QWidget* sender) { stopAnimation(sender); }
    void startSonarAnimation(QWidget* button, QWidget* contentView);

    /* The button's frame in the content view's coordinates, and the circle of its height
     * centred on it. */
    static QRectF buttonFrame(QWidget* button, QWidget* contentView);
    static QRectF baseCircle(QWidget* button, QWidget* contentView);
    /* The widget the rings are drawn on (over the target view), once a ring was made. */
    QWidget* overlay() const;

protected:
    void targetViewDidSet(QWidget*) override {}
    void targetViewDidLoad(QWidget*) override {}

private:
    SonarRingsOverlay* ensureOverlay(QWidget* target);
    QHash<QWidget*, QList<SonarRingLayer*>> rings_;
    QPointer<SonarRingsOverlay> overlay_;
};

#endif
