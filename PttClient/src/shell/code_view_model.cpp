#include "code_view_model.h"

#include "app_log.h"
#include "string_table.h"

CodeViewModel::CodeViewModel(const QString& passCode, QObject* parent)
    : QObject(parent),
      passCode_(passCode),
      mainTitle_(localized("SecurityCode_Title")),
      subtitle_(localized("SecurityCode_Message"))
{
    lockout_.setSingleShot(true);
    lockout_.setInterval(kDefaultLockoutMs);
    connect(&lockout_, &QTimer::timeout, this, [this] {
        appLog("[CodeViewController] Access code entry open again");
        Q_EMIT lockedOutChanged();
    });
}

void CodeViewModel::verify(const QString& entry, const std::function<void(bool)>& completion)
{
    const bool matches = !lockedOut() && !passCode_.isEmpty() && entry == passCode_;
    if (matches) {
        wrongInARow_ = 0;
    } else if (!lockedOut()) {
        ++wrongInARow_;
        // The entry itself is never logged: it is a guess at a secret.
        appLog(AppLog::Warning, QString("[CodeViewController] Wrong access code entered (%1 in a row)").arg(wrongInARow_));
        if (wrongInARow_ >= kAttemptsBeforeLockout) {
            wrongInARow_ = 0;
            appLog(AppLog::Warning, QString("[CodeViewController] Access code entry locked for %1 ms").arg(lockout_.interval()));
            lockout_.start();
            Q_EMIT lockedOutChanged();
        }
    }
    if (completion)
        completion(matches);
}
