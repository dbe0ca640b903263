#include "mail_composer.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>

#include "app_log.h"

namespace {

const char kProgram[] = "xdg-email";
constexpr int kQueryMs = 10000;

/* The desktop file that xdg-mime names as the handler of mailto: links; empty for none. */
QString mailtoHandler()
{
    const QString xdgMime = QStandardPaths::findExecutable("xdg-mime");
    if (xdgMime.isEmpty())
        return QString();
    QProcess query;
    query.setProcessChannelMode(QProcess::SeparateChannels);
    query.start(xdgMime, {"query", "default", "x-scheme-handler/mailto"});
    if (!query.waitForFinished(kQueryMs) || query.exitStatus() != QProcess::NormalExit || query.exitCode() != 0) {
        query.kill();
        query.waitForFinished(kQueryMs);
        return QString();
    }
    return QString::fromLocal8Bit(query.readAllStandardOutput()).trimmed();
}

} // namespace

MailComposer::MailComposer(QObject* parent) : QObject(parent) {}

bool MailComposer::canSendMail()
{
    if (QStandardPaths::findExecutable(kProgram).isEmpty())
        return false;
    if (!qEnvironmentVariableIsEmpty("MAILER"))
        return true;
    const QString handler = mailtoHandler();
    return !handler.isEmpty() && !QStandardPaths::locate(QStandardPaths::ApplicationsLocation, handler).isEmpty();
}

QStringList MailComposer::argumentsFor(const Mail& mail)
{
    QStringList arguments;
    if (!mail.subject.isEmpty())
        arguments << "--subject" << mail.subject;
    if (!mail.attachment.isEmpty())
        arguments << "--attach" << QFileInfo(mail.attachment).absoluteFilePath();
    // Each address as the value of --to, which xdg-email encodes into the link whatever it
    // holds, where a bare one would be taken for an option or a whole mailto: link.
    for (const QString& recipient : mail.recipients)
        if (!recipient.isEmpty())
            arguments << "--to" << recipient;
    return arguments;
}

bool MailComposer::compose(const Mail& mail)
{
    const QString program = QStandardPaths::findExecutable(kProgram);
    if (program.isEmpty()) {
        appLog(AppLog::Warning, "[MailComposer] No xdg-email: the mail can't be handed over");
        Q_EMIT failed(-1);
        return false;
    }
    // The application's, not this object's: it lives until xdg-email ends (which waits for
    // some mail programs to close). Ended with the program, it goes alone: a mail program it
    // started is a process of its own and stays open.
    auto* process = new QProcess(QCoreApplication::instance());
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    process->setInputChannelMode(QProcess::ForwardedInputChannel);
    QPointer<MailComposer> self(this);
    connect(process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), process,
            [self, process](int code, QProcess::ExitStatus status) {
                process->deleteLater();
                const int result = status == QProcess::NormalExit ? code : -1;
                appLog(QString("[MailComposer] xdg-email ended with %1").arg(result));
                if (!self)
                    return;
                if (result == 0)
                    Q_EMIT self->handedOver();
                else
                    Q_EMIT self->failed(result);
            });
    process->start(program, argumentsFor(mail));
    if (!process->waitForStarted(kQueryMs)) {
        appLog(AppLog::Warning, "[MailComposer] xdg-email did not start: " + process->errorString());
        delete process;
        Q_EMIT failed(-1);
        return false;
    }
    return true;
}
