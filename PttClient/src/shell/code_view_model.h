#ifndef PTT_CODE_VIEW_MODEL_H
#define PTT_CODE_VIEW_MODEL_H

#include <functional>

#include <QObject>
#include <QString>
#include <QTimer>

/* The pass-code screen's state: the code to match, its texts, and the short lock-out after
 * repeated wrong entries (every third wrong entry in a row locks the entry for the lock-out
 * time, five seconds by default), so that the code can't be tried out quickly. The count and
 * a lock-out under way belong to the program, not to one screen: closing the screen and
 * opening it again goes on where the last one stopped. Main thread. */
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
    /* A lock-out is under way (whichever screen began it). */
    static bool lockedOut();
    /* Wrong entries since the last right one, in this program's life. */
    static int wrongEntriesInARow();
    /* The length of the lock-outs that begin from now on. */
    static void setLockoutMs(int ms);

    /* True exactly when the code is set and the entry equals it, character for character;
     * the completion gets the result at once. While locked out every entry fails. */
    void verify(const QString& entry, const std::function<void(bool)>& completion);

Q_SIGNALS:
    void lockedOutChanged();

private:
    /* Tells of the end of the lock-out under way, if one is. */
    void watchLockout();

    const QString passCode_;
    const QString mainTitle_;
    const QString subtitle_;
    QTimer lockoutEnd_;
};

#endif
