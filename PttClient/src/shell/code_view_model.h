#ifndef PTT_CODE_VIEW_MODEL_H
#define PTT_CODE_VIEW_MODEL_H

#include <functional>

#include <QObject>
#include <QString>
#include <QTimer>

/* The pass-code screen's state: the code to match, its texts, and the short lock-out after
 * repeated wrong entries (three in a row lock the entry for lockoutMs, five seconds by
 * default), so that the code can't be tried out quickly. Main thread. */
class CodeViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString mainTitle READ mainTitle CONSTANT)
    Q_PROPERTY(QString subtitle READ subtitle CONSTANT)
    Q_PROPERTY(bool canDismiss READ canDismiss CONSTANT)
    Q_PROPERTY(bool lockedOut READ lockedOut NOTIFY lockedOutChanged)
public:
    static constexpr int kAttemptsBeforeLockout = 3;
    static constexpr int kDefaultLockoutMs = 5000;

    explicit CodeViewModel(const QString& passCode, QObject* parent = nullptr);

    QString passCode() const { return passCode_; }
    QString mainTitle() const { return mainTitle_; }
    QString subtitle() const { return subtitle_; }
    bool canDismiss() const { return true; }
    bool lockedOut() const { return lockout_.isActive(); }
    int wrongEntriesInARow() const { return wrongInARow_; }
    void setLockoutMs(int ms) { lockout_.setInterval(ms); }

    /* True exactly when the code is set and the entry equals it, character for character;
     * the completion gets the result at once. While locked out every entry fails. */
    void verify(const QString& entry, const std::function<void(bool)>& completion);

Q_SIGNALS:
    void lockedOutChanged();

private:
    const QString passCode_;
    const QString mainTitle_;
    const QString subtitle_;
    int wrongInARow_ = 0;
    QTimer lockout_;
};

#endif
