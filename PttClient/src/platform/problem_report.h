#ifndef PTT_PROBLEM_REPORT_H
#define PTT_PROBLEM_REPORT_H

#include <functional>
#include <memory>

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

class MailComposer;
class QMessageBox;
class RollingFileSink;

/* The problem report: the newest log files joined into one entry (and the crash report of
 * the previous run, when it crashed) in a password-protected ZIP archive in the documents
 * folder, attached to a new mail to the support address in the desktop's mail program; saved
 * to a folder the user picks where no address or no mail program is set up. Main thread. */
class ProblemReport : public QObject {
    Q_OBJECT
public:
    /* The name the mail's attachment has. */
    static constexpr const char* kAttachmentName = "bugReportLog.zip";
    /* Log files joined into a report at most. */
    static constexpr int kMaxLogFiles = 10;

    struct Options {
        QString documentsFolder;
        std::shared_ptr<RollingFileSink> files;
        QString password;
        QString supportAddress;
        /* The previous run's crash report; empty when it ended without one. */
        QString crashRecord;
        /* Where the alerts show; none: a window of their own. */
        QPointer<QWidget> alertParent;
        std::function<QDateTime()> clock = [] { return QDateTime::currentDateTime(); };
    };

    /* The program's log files, the administrator's password and support address, and the
     * crash report that the crash handler kept; the documents folder is the caller's. */
    static Options applicationOptions();

    explicit ProblemReport(Options options, QObject* parent = nullptr);
    ~ProblemReport() override;

    /* The newest log files, at most the file sink's count (and at most kMaxLogFiles), each
     * whole, the oldest first; an unreadable file gives nothing. */
    QList<QByteArray> errorLogData();
    /* Writes "iOS-log-<yyyy_MM_dd_HH_mm>.zip" (replacing one of that name) and returns its
     * path; empty when it could not be written. */
    QString logFileZip();
    /* When a support address and a mail program are set: writes the archive, attaches a
     * copy named kAttachmentName to a new mail to that address with the subject naming the
     * user, and returns the composer it was handed to (this object's child). Otherwise, and
     * when the mail program then does not take the mail, offers to save the archive to a
     * folder the user picks (offerToSave), and returns null. */
    MailComposer* composeEmailWithDebugAttachmentFor(const QString& user);

    /* Says why no mail is sent and offers Save and Cancel; Save asks for a folder and writes
     * the archive there under its own name, then says where it went (or that it could not be
     * written); `finished` follows its end. */
    void offerToSave(const QString& reasonKey);
    /* Writes the archive into `folder`; its path, or empty when it could not be written. */
    QString saveTo(const QString& folder);

    /* The subject of the report's mail. */
    static QString subjectFor(const QString& user);
    /* An alert: no title, the text, one OK button. */
    static QMessageBox* showAlert(QWidget* parent, const QString& textKey);
    static QMessageBox* showAlertText(QWidget* parent, const QString& text);

Q_SIGNALS:
    /* The report is in the mail program or saved where the user chose (true), or neither
     * (false: an alert says why, or the user cancelled). */
    void finished(bool delivered);

private:
    QString baseName() const;
    QString writeArchive(const QString& folder);
    void chooseFolder();
    void folderChosen(const QString& folder);

    Options options_;
};

#endif
