#include "problem_report.h"

#include <QDir>
#include <QFile>
#include <QMessageBox>

#include "app_configuration.h"
#include "app_log.h"
#include "crash_handler.h"
#include "logger.h"
#include "mail_composer.h"
#include "report_archive.h"
#include "rolling_file_sink.h"
#include "string_table.h"

ProblemReport::Options ProblemReport::applicationOptions()
{
    Options options;
    options.files = Logger::sharedInstance().fileLogger();
    const AppConfiguration configuration = AppConfiguration::current();
    options.password = configuration.reportPassword();
    options.supportAddress = configuration.supportAddress();
    options.crashRecord = CrashHandler::previousReport();
    return options;
}

ProblemReport::ProblemReport(Options options, QObject* parent) : QObject(parent), options_(std::move(options)) {}

ProblemReport::~ProblemReport() = default;

QList<QByteArray> ProblemReport::errorLogData()
{
    QList<QByteArray> blocks;
    if (!options_.files)
        return blocks;
    const int wanted = qMin(int(options_.files->options().maxFiles), kMaxLogFiles);
    appLog("[Logger] Collecting logs...");
    options_.files->flush(); // what was logged up to now is in the files
    const std::vector<std::string> newestFirst = options_.files->logFiles();
    const int taken = qMin(wanted, int(newestFirst.size()));
    for (int i = taken - 1; i >= 0; --i) {
        const QString path = QString::fromStdString(newestFirst[size_t(i)]);
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        blocks << file.readAll();
        appLog(QString("[Logger] Appended data from log file: %1").arg(path));
    }
    return blocks;
}

QString ProblemReport::baseName() const
{
    return "iOS-log-" + options_.clock().toString("yyyy_MM_dd_HH_mm");
}

QString ProblemReport::logFileZip()
{
    const QString base = baseName();
    const QString path = options_.documentsFolder + "/" + base + ".zip";
    QByteArray joined;
    for (const QByteArray& block : errorLogData())
        joined += block;
    QList<ReportArchive::Entry> entries{{base + ".log", joined}};
    if (!options_.crashRecord.isEmpty())
        entries << ReportArchive::Entry{CrashHandler::kPreviousReportName, options_.crashRecord.toUtf8()};
    QString error;
    if (options_.documentsFolder.isEmpty() || !QDir().mkpath(options_.documentsFolder) ||
        !ReportArchive::write(path, entries, options_.password.toUtf8(), &error)) {
        appLog(AppLog::Error, QString("[Logger] The problem report %1 could not be written: %2").arg(path, error));
        return QString();
    }
    return path;
}

QString ProblemReport::subjectFor(const QString& user)
{
    return QString("[iOS] Bug report from user: '%1'").arg(user);
}

QMessageBox* ProblemReport::showAlert(QWidget* parent, const QString& textKey)
{
    auto* alert = new QMessageBox(parent);
    alert->setObjectName("problemReportAlert");
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowTitle(QString());
    alert->setTextFormat(Qt::PlainText);
    alert->setText(localized(textKey));
    alert->addButton(localized("SettingsSecurity_ButtonDialogOk"), QMessageBox::AcceptRole);
    alert->open();
    return alert;
}

MailComposer* ProblemReport::composeEmailWithDebugAttachmentFor(const QString& user)
{
    if (!MailComposer::canSendMail()) {
        appLog("[Logger] No mail program to send the problem report with");
        showAlert(options_.alertParent, "SettingsOther_ReportNoEmail");
        Q_EMIT finished(false);
        return nullptr;
    }
    const QString archive = logFileZip();
    const QString attachment = options_.documentsFolder + "/" + kAttachmentName;
    QFile::remove(attachment);
    if (archive.isEmpty() || !QFile::copy(archive, attachment)) {
        showAlert(options_.alertParent, "SettingsOther_ReportNotWritten");
        Q_EMIT finished(false);
        return nullptr;
    }
    auto* composer = new MailComposer(this);
    QPointer<QWidget> parent = options_.alertParent;
    connect(composer, &MailComposer::handedOver, this, [this] { Q_EMIT finished(true); });
    connect(composer, &MailComposer::failed, this, [this, parent](int) {
        showAlert(parent, "SettingsOther_ReportNoEmail");
        Q_EMIT finished(false);
    });
    MailComposer::Mail mail;
    mail.recipients = QStringList{options_.supportAddress};
    mail.subject = subjectFor(user);
    mail.attachment = attachment;
    composer->compose(mail);
    return composer;
}
