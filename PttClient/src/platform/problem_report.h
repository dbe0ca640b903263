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
 * folder, attached to a new mail to the support address in the desktop's mail program.
 * Main thread. */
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
    /* When a mail program is set: writes the archive, attaches a copy named
     * kAttachmentName to a new mail with the subject naming the user, and returns the
     * composer it was handed to (this object's child). Otherwise shows the alert that there
     * is no mail program (or that the archive could not be written) and returns null. */
    MailComposer* composeEmailWithDebugAttachmentFor(const QString& user);

    /* The subject of the report's mail. */
    static QString subjectFor(const QString& user);
    /* The alert shown when no mail can be sent: no title, the text, one OK button. */
    static QMessageBox* showAlert(QWidget* parent, const QString& textKey);

Q_SIGNALS:
    /* The report is in the mail program, or it could not be put there (an alert shows). */
    void finished(bool handedOver);

private:
    QString baseName() const;

    Options options_;
};

#endif
