/*
 * Gathers the recent log files and the last crash report into an encrypted archive and delivers it
 * either as a mail attachment or into a folder the user picks. Both routes build the archive
 * through writeArchive, which collects the logs afresh each time. The dialogs open without
 * blocking, so the outcome travels through their callbacks and ends in the finished signal, not in
 * a return value. A mail that fails after it was handed to the composer falls back to the same
 * save offer as a missing address or mail program.
 */
#include "problem_report.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardPaths>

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
    // documentsFolder stays empty here and must be set before logFileZip or the mail route is
    // used, as writeArchive refuses an empty folder.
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
    // The smaller limit wins: a sink that keeps 15 files gives 10 here, one that keeps 3 gives 3.
    const int wanted = qMin(int(options_.files->options().maxFiles), kMaxLogFiles);
    appLog("[Logger] Collecting logs...");
    options_.files->flush(); // what was logged up to now is in the files
    const std::vector<std::string> newestFirst = options_.files->logFiles();
    const int taken = qMin(wanted, int(newestFirst.size()));
    // The list is newest first, so counting down puts the oldest in front: with 12 files and 5
    // wanted, indexes 4 to 0 are read. An unreadable file is skipped, not replaced by an older
    // one.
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
    // Exact to the minute only: two reports into one folder within the same minute share a name,
    // and the later replaces the earlier.
    return "iOS-log-" + options_.clock().toString("yyyy_MM_dd_HH_mm");
}

QString ProblemReport::logFileZip()
{
    return writeArchive(options_.documentsFolder);
}

QString ProblemReport::writeArchive(const QString& folder)
{
    // Read once, so the archive and the log inside it carry the same name even when the minute
    // turns meanwhile.
    const QString base = baseName();
    const QString path = folder + "/" + base + ".zip";
    QByteArray joined;
    for (const QByteArray& block : errorLogData())
        joined += block;
    // The log entry is always there, even empty when no log could be read; the crash entry is
    // added only when there is a crash report.
    QList<ReportArchive::Entry> entries{{base + ".log", joined}};
    if (!options_.crashRecord.isEmpty())
        entries << ReportArchive::Entry{CrashHandler::kPreviousReportName, options_.crashRecord.toUtf8()};
    QString error;
    // Checked in this order so that nothing is written before the folder exists. Only the archive
    // writer fills in error, so it stays empty when the folder is the cause.
    if (folder.isEmpty() || !QDir().mkpath(folder) ||
        !ReportArchive::write(path, entries, options_.password.toUtf8(), &error)) {
        appLog(AppLog::Error, QString("[Logger] The problem report %1 could not be written: %2").arg(path, error));
        return QString();
    }
    return path;
}

QString ProblemReport::saveTo(const QString& folder)
{
    const QString path = writeArchive(folder);
    // A failure has already been logged by writeArchive.
    if (!path.isEmpty())
        appLog(QString("[Logger] Problem report saved as %1").arg(path));
    return path;
}

QString ProblemReport::subjectFor(const QString& user)
{
    return QString("[iOS] Bug report from user: '%1'").arg(user);
}

QMessageBox* ProblemReport::showAlert(QWidget* parent, const QString& textKey)
{
    return showAlertText(parent, localized(textKey));
}

// Takes finished text, for messages with a path filled in; showAlert looks up a key first.
QMessageBox* ProblemReport::showAlertText(QWidget* parent, const QString& text)
{
    auto* alert = new QMessageBox(parent);
    alert->setObjectName("problemReportAlert");
    // The alert deletes itself when closed, so the returned pointer must not be used after that.
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowTitle(QString());
    // Plain, so that a path with markup characters in it is shown as it is.
    alert->setTextFormat(Qt::PlainText);
    alert->setText(text);
    alert->addButton(localized("SettingsSecurity_ButtonDialogOk"), QMessageBox::AcceptRole);
    alert->open();
    return alert;
}

void ProblemReport::offerToSave(const QString& reasonKey)
{
    auto* offer = new QMessageBox(options_.alertParent);
    offer->setObjectName("problemReportSaveOffer");
    offer->setAttribute(Qt::WA_DeleteOnClose);
    offer->setWindowTitle(QString());
    offer->setTextFormat(Qt::PlainText);
    offer->setText(localized(reasonKey) + "\n\n" + localized("SettingsOther_ReportSaveOffer"));
    QPushButton* save = offer->addButton(localized("SettingsOther_ReportSave"), QMessageBox::AcceptRole);
    save->setObjectName("saveButton");
    offer->addButton(localized("SettingsOther_ReportCancel"), QMessageBox::RejectRole)->setObjectName("cancelButton");
    offer->setDefaultButton(save);
    // With this object as the context, the connection ends with it, and a dialog that outlives the
    // report calls nothing.
    connect(offer, &QMessageBox::finished, this, [this, offer, save] {
        // Save emits nothing yet: the folder dialog takes over and reports the end. Any other way
        // of closing the offer counts as cancelling.
        if (offer->clickedButton() == save) {
            chooseFolder();
            return;
        }
        appLog("[Logger] The problem report was not saved");
        Q_EMIT finished(false);
    });
    offer->open();
}

void ProblemReport::chooseFolder()
{
    auto* dialog = new QFileDialog(options_.alertParent, localized("SettingsOther_ReportSaveTitle"));
    dialog->setObjectName("problemReportFolderDialog");
    // Qt's own dialog, as the image picker's: the same on every desktop, and one a test drives.
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    dialog->setDirectory(QDir(documents).exists() ? documents : QDir::homePath());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QFileDialog::finished, this, [this, dialog](int result) {
        // value(0) gives an empty string for an empty selection, where indexing would run out of
        // range. The result is tested as well, because a cancelled dialog can still name a folder.
        const QString folder = dialog->selectedFiles().value(0);
        if (result == QDialog::Accepted && !folder.isEmpty()) {
            folderChosen(folder);
            return;
        }
        appLog("[Logger] The problem report was not saved");
        Q_EMIT finished(false);
    });
    dialog->open();
}

void ProblemReport::folderChosen(const QString& folder)
{
    const QString path = saveTo(folder);
    if (path.isEmpty()) {
        showAlert(options_.alertParent, "SettingsOther_ReportNotWritten");
        Q_EMIT finished(false);
        return;
    }
    const QString format = localized("SettingsOther_ReportSaved");
    // A translation without the placeholder is shown as it stands, without the path. The alert
    // does not block, so finished is emitted while it is still open.
    showAlertText(options_.alertParent, format.contains("%1") ? format.arg(QDir::toNativeSeparators(path)) : format);
    Q_EMIT finished(true);
}

// Address and mail program are checked before anything is written, so the save offer leaves no
// archive in the documents folder. When the archive fails, finished is emitted before this
// returns, so connect to it beforehand.
MailComposer* ProblemReport::composeEmailWithDebugAttachmentFor(const QString& user)
{
    // Without an address the mail would go nowhere; the report can still reach support by hand.
    if (options_.supportAddress.trimmed().isEmpty()) {
        appLog("[Logger] No support address to send the problem report to");
        offerToSave("SettingsOther_ReportNoAddress");
        return nullptr;
    }
    if (!MailComposer::canSendMail()) {
        appLog("[Logger] No mail program to send the problem report with");
        offerToSave("SettingsOther_ReportNoEmail");
        return nullptr;
    }
    const QString archive = logFileZip();
    const QString attachment = options_.documentsFolder + "/" + kAttachmentName;
    // QFile::copy does not overwrite, so the copy left by an earlier report has to go first. The
    // dated archive itself stays beside the new copy.
    QFile::remove(attachment);
    if (archive.isEmpty() || !QFile::copy(archive, attachment)) {
        showAlert(options_.alertParent, "SettingsOther_ReportNotWritten");
        Q_EMIT finished(false);
        return nullptr;
    }
    auto* composer = new MailComposer(this);
    // Connected before compose, so a result signalled during that call is not missed.
    connect(composer, &MailComposer::handedOver, this, [this] { Q_EMIT finished(true); });
    // The caller already holds the composer by now or is about to get it; finished then comes from
    // the save offer, and Save builds a new archive.
    connect(composer, &MailComposer::failed, this, [this](int) { offerToSave("SettingsOther_ReportNoEmail"); });
    MailComposer::Mail mail;
    mail.recipients = QStringList{options_.supportAddress};
    mail.subject = subjectFor(user);
    mail.attachment = attachment;
    composer->compose(mail);
    return composer;
}
