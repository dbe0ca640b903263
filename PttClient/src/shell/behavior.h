#ifndef PTT_BEHAVIOR_H
#define PTT_BEHAVIOR_H

#include <functional>

#include <QObject>
#include <QPointer>

class BaseViewController;
class QWidget;

/* A small object that takes over one concern of a screen. Its owner keeps it alive (the
 * behaviour is the owner's child), while the behaviour refers to its owner weakly: the pair
 * ends with the owner. */
class Behavior : public QObject {
    Q_OBJECT
public:
    explicit Behavior(QObject* owner = nullptr);

    QObject* owner() const { return owner_; }
    /* Moves the lifetime from the current owner to the new one; the same owner again changes
     * nothing. Without a new owner nothing keeps the behaviour, and it goes. */
    void setOwner(QObject* owner);
    void bindLifetimeToObject(QObject* object);
    void releaseLifetimeFromObject(QObject* object);

private:
    QPointer<QObject> owner_;
};

/* Runs `hook` once, the first time `view` is moved or resized after the call. */
void watchFirstGeometry(QObject* watcher, QWidget* view, std::function<void()> hook);

/* A behaviour with a target view, told once when that view first gets its geometry. */
class ObjcViewBehavior : public Behavior {
    Q_OBJECT
public:
    explicit ObjcViewBehavior(QObject* owner = nullptr) : Behavior(owner) {}

    QWidget* targetView() const { return targetView_; }
    void setTargetView(QWidget* view) { targetView_ = view; }
    /* Starts the load watch; called once the outlets are set, as an interface file would. */
    virtual void awakeFromNib();

protected:
    virtual void targetViewDidLoad(QWidget* /*view*/) {}

private:
    QPointer<QWidget> targetView_;
    bool watching_ = false;
};

/* The same owner binding, for behaviours that always have an owner: clearing it is refused. */
class SwiftBehavior : public QObject {
    Q_OBJECT
public:
    explicit SwiftBehavior(QObject* owner = nullptr);

    QObject* owner() const { return owner_; }
    void setOwner(QObject* owner);
    void bindLifetimeToObject(QObject* object);
    void releaseLifetimeFromObject(QObject* object);

private:
    QPointer<QObject> owner_;
};

/* A SwiftBehavior with a target view: told when it is set, and once when it first gets its
 * geometry after the load watch started. */
class ViewBehavior : public SwiftBehavior {
    Q_OBJECT
public:
    static constexpr const char* kViewFrame = "targetView.frame";

    explicit ViewBehavior(QObject* owner = nullptr) : SwiftBehavior(owner) {}

    QWidget* targetView() const { return targetView_; }
    void setTargetView(QWidget* view);
    virtual void awakeFromNib();

protected:
    virtual void targetViewDidSet(QWidget* /*view*/) {}
    virtual void targetViewDidLoad(QWidget* /*view*/) {}

private:
    QPointer<QWidget> targetView_;
    bool watching_ = false;
};

/* Puts a dark blur of what lies behind the target screen under its contents. */
class BlurredViewBehavior : public ViewBehavior {
    Q_OBJECT
public:
    explicit BlurredViewBehavior(QObject* owner = nullptr) : ViewBehavior(owner) {}

    BaseViewController* targetVC() const;
    void setTargetVC(BaseViewController* screen);
    /* The blur placed under the target screen's contents, or null. */
    QWidget* blurView() const { return blurView_; }

protected:
    void targetViewDidLoad(QWidget* view) override;

private:
    QPointer<QWidget> targetVC_;
    QPointer<QWidget> blurView_;
};

#endif
