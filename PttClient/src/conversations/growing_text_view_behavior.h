#ifndef PTT_GROWING_TEXT_VIEW_BEHAVIOR_H
#define PTT_GROWING_TEXT_VIEW_BEHAVIOR_H

#include <functional>

#include <QPointer>
#include <QRectF>
#include <QWidget>

#include "behavior.h"

class QPlainTextEdit;
class QVariantAnimation;

/* Told when the input area has moved for the keyboard and when its height changes. */
class GrowingTextViewDelegate {
public:
    virtual ~GrowingTextViewDelegate() = default;
    virtual void keyboardDidAppear() {}
    virtual void keyboardDidDisappear() {}
    virtual void inputFieldHeightDidChange(double /*height*/) {}
};

/* A number of a layout that the behaviour sets: a view's fixed height (the text view's
 * height, or the room a spacer keeps below the input area for the keyboard). */
class LayoutConstraint {
public:
    LayoutConstraint() = default;
    explicit LayoutConstraint(QWidget* view) : view_(view) {}
    QWidget* view() const { return view_; }
    int constant() const { return view_ ? view_->minimumHeight() : 0; }
    void setConstant(int value)
    {
        if (view_)
            view_->setFixedHeight(value);
    }

private:
    QPointer<QWidget> view_;
};

/* Makes a text view grow with its text, up to the room left between the top of its parent
 * and the keyboard, and moves the input area above an on-screen keyboard while editing. The
 * text view's changes and end of editing are the behaviour's to watch. */
class GrowingTextViewBehavior : public Behavior {
    Q_OBJECT
public:
    static constexpr double kFontSize = 14.0;
    static constexpr double kExtraHeight = 12.0;

    explicit GrowingTextViewBehavior(QObject* owner = nullptr);

    /* The owner binding; the keyboard is watched from now on. */
    void setOwner(QObject* owner);

    int originalBottomOffset = 0;
    int minimumTopOffset = 0;
    double delay = 0.0; // seconds each animation lasts
    int keyboardHeight() const { return keyboardHeight_; }

    QWidget* parentView() const { return parentView_; }
    void setParentView(QWidget* view) { parentView_ = view; }
    QPlainTextEdit* textView() const { return textView_; }
    void setTextView(QPlainTextEdit* view);
    LayoutConstraint bottomConstraint;
    LayoutConstraint heightConstraint;
    GrowingTextViewDelegate* keyboardDelegate = nullptr; // not owned

    /* The keyboard's frame at the start of its animation (the on-screen keyboard's). */
    void keyboardWillShow(const QRectF& beginFrame);
    void textViewDidChange();
    void textViewDidEndEditing();
    /* Collapses the text view to the height of an empty text. */
    void didEndEditing();
    double heightForText(const QString& text) const;

    void animateWhenKeyboardAppears(double height);
    void animateWhenKeyboardDisappears();
    void animateHeightChange(double height);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    /* Runs `step` over `delay` (at once for 0), then `done`. */
    void animate(std::function<void(double progress)> step, std::function<void()> done);

    int keyboardHeight_ = 0;
    QPointer<QWidget> parentView_;
    QPointer<QPlainTextEdit> textView_;
    QPointer<QObject> watchedText_;
    bool watchingKeyboard_ = false;
};

#endif
