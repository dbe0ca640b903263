#ifndef PTT_SHAKE_ANIMATION_H
#define PTT_SHAKE_ANIMATION_H

class QVariantAnimation;
class QWidget;

/* The rejection shake: the widget's x position moves by 0, 10, -10, 10 and 0 pixels at
 * 0, 1/6, 1/2, 5/6 and the end of 0.4 s, relative to where it stands. A new shake replaces a
 * running one (it starts from the position the running one started from). */
namespace ShakeAnimation {

constexpr int kDurationMs = 400;
constexpr const char* kName = "shake";

void shake(QWidget* widget);
/* The running shake of the widget, or null. */
QVariantAnimation* running(QWidget* widget);

} // namespace ShakeAnimation

#endif
