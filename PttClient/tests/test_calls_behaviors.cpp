// The calls screen's button behaviours: the sonar rings (made at once, animated from the next
// turn of the main queue, stopped per button) and the exclusive set of buttons.
#include <gtest/gtest.h>

#include <QMouseEvent>
#include <QPushButton>
#include <QTest>
#include <QVariantAnimation>

#include "exclusive_button_behavior.h"
#include "services_support.h"
#include "sonar_button_behavior.h"

using ServicesTest::drainMainQueue;
using ServicesTest::waitUntil;

namespace {

class Sonar : public ::testing::Test {
protected:
    void SetUp() override
    {
        content.resize(300, 400);
        panel = new QWidget(&content);
        panel->setGeometry(20, 200, 260, 100);
        button = new QPushButton(panel);
        button->setGeometry(30, 20, 120, 60);
        sonar = new SonarButtonBehavior(&owner);
        sonar->setTargetView(&content);
        content.show();
    }

    QObject owner;
    QWidget content;
    QWidget* panel = nullptr;
    QPushButton* button = nullptr;
    SonarButtonBehavior* sonar = nullptr;
};

} // namespace

TEST_F(Sonar, RingsArePreparedAtOnceInvisibleAndAnimatedFromTheNextTurn)
{
    sonar->startAnimation(button);
    ASSERT_EQ(sonar->ringCount(button), 3);
    // The button's frame converted from its panel into the content view: (50, 220) 120 x 60.
    const QRectF base(50 + 60 - 30, 220, 60, 60);
    for (SonarRingLayer* ring : sonar->ringLayers().value(button)) {
        EXPECT_EQ(ring->path(), base);
        EXPECT_EQ(ring->opacity(), 0.0) << "invisible until animated";
        EXPECT_EQ(ring->lineWidth(), 4.0);
        EXPECT_TRUE(ring->animationKeys().isEmpty()) << "animated only on a later turn";
    }
    drainMainQueue();
    QStringList keys;
    for (SonarRingLayer* ring : sonar->ringLayers().value(button)) {
        ASSERT_EQ(ring->animationKeys().size(), 1);
        keys << ring->animationKeys().first();
        QVariantAnimation* animation = ring->animation(keys.last());
        EXPECT_EQ(animation->duration(), 2000);
        EXPECT_EQ(animation->loopCount(), -1);
    }
    EXPECT_EQ(keys, (QStringList{"ring-0.0000", "ring-0.6667", "ring-1.3333"}));

    // The first ring grows by half the content's width on every side and fades from 0.7.
    SonarRingLayer* first = sonar->ringLayers().value(button).first();
    ASSERT_TRUE(waitUntil([&] { return first->opacity() > 0; }));
    QVariantAnimation* animation = first->animation("ring-0.0000");
    animation->pause();
    animation->setCurrentTime(0);
    EXPECT_NEAR(first->opacity(), 0.7, 1e-9);
    EXPECT_EQ(first->path(), base);
    animation->setCurrentTime(1000);
    EXPECT_NEAR(first->opacity(), 0.35, 1e-9);
    EXPECT_EQ(first->path(), base.adjusted(-75, -75, 75, 75));
    EXPECT_EQ(first->strokeColor(), QColor(Qt::green));

    sonar->stopAnimation(button);
    EXPECT_EQ(sonar->ringCount(button), 0);
    EXPECT_FALSE(sonar->ringLayers().contains(button));
    sonar->stopAnimation(button); // twice: nothing more
    EXPECT_FALSE(sonar->ringLayers().contains(button));
}

TEST_F(Sonar, EdgeCasesOfTargetRingCountAndFrames)
{
    SonarButtonBehavior detached(&owner);
    detached.startAnimation(button);
    EXPECT_FALSE(detached.ringLayers().contains(button)) << "no target view: nothing drawn";
    detached.stopAnimation(button);

    sonar->ringsAtOnce = 0;
    sonar->startAnimation(button);
    drainMainQueue();
    EXPECT_EQ(sonar->ringCount(button), 0);

    // Stopped before the queued start ran: the start finds no rings.
    sonar->ringsAtOnce = 2;
    sonar->startAnimation(button);
    sonar->stopAnimation(button);
    drainMainQueue();
    EXPECT_FALSE(sonar->ringLayers().contains(button));

    // A second start doubles the rings; one stop removes all.
    sonar->startAnimation(button);
    sonar->startAnimation(button);
    drainMainQueue();
    EXPECT_EQ(sonar->ringCount(button), 4);
    sonar->stopAnimation(button);
    EXPECT_EQ(sonar->ringCount(button), 0);

    const struct {
        const char* name;
        QWidget* parent;
        QRectF frame;
    } cases[] = {
        {"in the content view", &content, QRectF(10, 10, 100, 40)},
        {"in a panel of it", panel, QRectF(30, 210, 100, 40)},
        {"without a superview", nullptr, QRectF(10, 10, 100, 40)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QPushButton other;
        if (c.parent)
            other.setParent(c.parent);
        other.setGeometry(10, 10, 100, 40);
        EXPECT_EQ(SonarButtonBehavior::buttonFrame(&other, &content), c.frame);
        EXPECT_EQ(SonarButtonBehavior::baseCircle(&other, &content),
                  QRectF(c.frame.center().x() - 20, c.frame.top(), 40, 40));
        other.setParent(nullptr);
    }
}

namespace {

class Exclusive : public ::testing::Test {
protected:
    void SetUp() override
    {
        view.resize(300, 100);
        for (int i = 0; i < 3; ++i) {
            buttons << new QPushButton(QString::number(i), &view);
            buttons.last()->setGeometry(10 + 90 * i, 10, 80, 40);
        }
        behavior = new ExclusiveButtonBehavior(&owner);
        behavior->setTargetView(&view);
        view.show();
    }
    void load()
    {
        behavior->awakeFromNib();
        view.resize(310, 100); // the first layout after loading wires the set
    }
    /* The mouse moved with its left button held, as a drag does. */
    static void dragTo(QWidget* widget, const QPoint& pos)
    {
        QMouseEvent move(QEvent::MouseMove, pos, widget->mapToGlobal(pos), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(widget, &move);
    }
    QList<bool> enabled() const
    {
        QList<bool> states;
        for (QAbstractButton* button : buttons)
            states << button->isEnabled();
        return states;
    }

    QObject owner;
    QWidget view;
    QList<QAbstractButton*> buttons;
    ExclusiveButtonBehavior* behavior = nullptr;
};

} // namespace

TEST_F(Exclusive, HoldingOneDisablesTheOthersUntilItsHoldEnds)
{
    behavior->setExclusiveButtons(buttons);
    load();
    view.resize(320, 100); // a second layout wires nothing more
    int clicks = 0;
    QObject::connect(buttons[1], &QAbstractButton::clicked, [&] { ++clicks; });

    QTest::mousePress(buttons[1], Qt::LeftButton);
    EXPECT_EQ(enabled(), (QList<bool>{false, true, false}));
    QTest::mouseRelease(buttons[1], Qt::LeftButton);
    EXPECT_EQ(enabled(), (QList<bool>{true, true, true}));
    EXPECT_EQ(clicks, 1);

    // A drag off the button ends the hold: the others take clicks again at once, before the
    // button is let go outside; dragged back on, it holds them off again.
    QTest::mousePress(buttons[1], Qt::LeftButton);
    dragTo(buttons[1], QPoint(-40, -40));
    EXPECT_EQ(enabled(), (QList<bool>{true, true, true}));
    dragTo(buttons[1], QPoint(20, 20));
    EXPECT_EQ(enabled(), (QList<bool>{false, true, false}));
    QTest::mouseClick(buttons[0], Qt::LeftButton);
    EXPECT_EQ(enabled(), (QList<bool>{false, true, false})) << "a disabled button takes no click";
    dragTo(buttons[1], QPoint(-40, -40));
    QTest::mouseRelease(buttons[1], Qt::LeftButton, {}, QPoint(-40, -40));
    EXPECT_EQ(enabled(), (QList<bool>{true, true, true}));
    QTest::mouseClick(buttons[0], Qt::LeftButton);
    EXPECT_EQ(enabled(), (QList<bool>{true, true, true}));

    // From code, with a button outside the set: the whole set is disabled.
    QPushButton stranger;
    behavior->buttonPressed(&stranger);
    EXPECT_EQ(enabled(), (QList<bool>{false, false, false}));
    behavior->buttonReleased(&stranger);
    EXPECT_EQ(enabled(), (QList<bool>{true, true, true}));
}

TEST_F(Exclusive, ASetOfOneOrNoneAndABehaviorNeverLoadedChangeNothing)
{
    behavior->setExclusiveButtons({buttons[0]});
    load();
    QTest::mousePress(buttons[0], Qt::LeftButton);
    EXPECT_EQ(enabled(), (QList<bool>{true, true, true}));
    QTest::mouseRelease(buttons[0], Qt::LeftButton);

    ExclusiveButtonBehavior empty(&owner);
    empty.setTargetView(&view);
    empty.awakeFromNib();
    view.resize(330, 100);
    EXPECT_TRUE(empty.exclusiveButtons().isEmpty());

    ExclusiveButtonBehavior inCode(&owner);
    inCode.setExclusiveButtons(buttons);
    inCode.setTargetView(&view);
    view.resize(340, 100); // never told that its view loaded
    QTest::mousePress(buttons[2], Qt::LeftButton);
    EXPECT_EQ(enabled(), (QList<bool>{true, true, true}));
    QTest::mouseRelease(buttons[2], Qt::LeftButton);
}
