/*
 * Compares entries with the pass code and locks the entry after repeated mistakes. The count and
 * the lock's deadline are one static record shared by all instances, while each instance has its
 * own timer to announce the end of the lock-out. verify() updates the record, starts the timer and
 * signals before it hands over the result.
 */
#include "code_view_model.h"

#include <QDeadlineTimer>

#include "app_log.h"
#include "string_table.h"

namespace {

/* The guesses made at the code in this program's life, shared by every pass-code screen. */
struct Attempts {
    int wrongInARow = 0;
    QDeadlineTimer lockedUntil; // expired: no lock-out
    int lockoutMs = CodeViewModel::kDefaultLockoutMs;
};

Attempts& attempts()
{
    static Attempts shared;
    return shared;
}

} // namespace

CodeViewModel::CodeViewModel(const QString& passCode, QObject* parent)
    : QObject(parent),
      passCode_(passCode),
      mainTitle_(localized("SecurityCode_Title")),
      subtitle_(localized("SecurityCode_Message"))
{
    lockoutEnd_.setSingleShot(true);
    connect(&lockoutEnd_, &QTimer::timeout, this, [this] {
        if (lockedOut()) { // the lock-out was made longer by another screen meanwhile
            watchLockout();
            return;
        }
        appLog("[CodeViewController] Access code entry open again");
        Q_EMIT lockedOutChanged();
    });
    // A screen opened during a lock-out needs its own timer, or it would never hear of the end.
    watchLockout();
}

bool CodeViewModel::lockedOut()
{
    return !attempts().lockedUntil.hasExpired();
}

int CodeViewModel::wrongEntriesInARow()
{
    return attempts().wrongInARow;
}

void CodeViewModel::setLockoutMs(int ms)
{
    attempts().lockoutMs = ms;
}

void CodeViewModel::watchLockout()
{
    if (lockedOut())
        lockoutEnd_.start(int(qMax<qint64>(1, attempts().lockedUntil.remainingTime())));
}

void CodeViewModel::verify(const QString& entry, const std::function<void(bool)>& completion)
{
    Attempts& tried = attempts();
    const bool locked = lockedOut();
    // An empty pass code matches nothing, not even an empty entry.
    const bool matches = !locked && !passCode_.isEmpty() && entry == passCode_;
    if (matches) {
        tried.wrongInARow = 0;
    } else if (!locked) {
        ++tried.wrongInARow;
        // The entry itself is never logged: it is a guess at a secret.
        appLog(AppLog::Warning,
               QString("[CodeViewController] Wrong access code entered (%1 in a row)").arg(tried.wrongInARow));
        // The count isn't reset by a lock-out, so the wrong entries 3, 6 and 9 each start one.
        // Entries made while locked fail without being counted.
        if (tried.wrongInARow % kAttemptsBeforeLockout == 0) {
            appLog(AppLog::Warning, QString("[CodeViewController] Access code entry locked for %1 ms").arg(tried.lockoutMs));
            tried.lockedUntil = QDeadlineTimer(tried.lockoutMs);
            watchLockout();
            Q_EMIT lockedOutChanged();
        }
    }
    if (completion)
        completion(matches);
}
