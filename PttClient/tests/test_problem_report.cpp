// The problem report: its archive opened by unzip with the password (and refused without it),
// the log files it joins, and the mail handed to a mailto handler of the test's own through
// xdg-email, or, without a support address or a mail program that takes the mail, the archive
// saved to a folder the user picks; last, the settings row of the running program.
#include <algorithm>
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QFile>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QUrlQuery>

#include <spdlog/spdlog.h>

#include "app_configuration.h"
#include "app_log.h"
#include "app_settings.h"
#include "crash_handler.h"
#include "logger.h"
#include "mail_composer.h"
#include "problem_report.h"
#include "ptt_service.h"
#include "qstring_print.h"
#include "report_archive.h"
#include "rolling_file_sink.h"
#include "services_support.h"
#include "settings_cells.h"
#include "settings_service.h"
#include "settings_support.h"
#include "settings_view_controller.h"
#include "string_table.h"

using ServicesTest::PrivateHome;
using ServicesTest::waitUntil;

namespace {

// An exit code of -1 means that unzip did not end normally, which no check here takes for a
// success or for a refused password.
struct Unzipped {
    int exitCode = -1;
    QByteArray data;
    QByteArray errors;
};

/* unzip with the password, the entry's bytes on its standard output. */
Unzipped unzipEntry(const QString& archive, const QString& entry, const QString& password)
{
    QProcess unzip;
    // The arguments go to unzip as a list, with no shell between, so a password with blanks or a
    // comma arrives unchanged.
    unzip.start("unzip", {"-P", password, "-p", archive, entry});
    Unzipped result;
    // Also taken when unzip could not be started at all. The result then still holds -1 and no
    // data.
    if (!unzip.waitForFinished(30000))
        return result;
    // Qt's exit code has a meaning only after a normal exit, so a crash is turned into -1.
    result.exitCode = unzip.exitStatus() == QProcess::NormalExit ? unzip.exitCode() : -1;
    result.data = unzip.readAllStandardOutput();
    result.errors = unzip.readAllStandardError();
    return result;
}

/* unzip's verbose listing of the archive (names, methods, encryption), no password needed. */
QString zipInfo(const QString& archive)
{
    QProcess info;
    info.start("unzip", {"-Zv", archive});
    info.waitForFinished(30000);
    return QString::fromLocal8Bit(info.readAllStandardOutput());
}

QStringList entryNames(const QString& archive)
{
    QProcess list;
    list.start("unzip", {"-Z1", archive});
    list.waitForFinished(30000);
    // The names come in the order of the archive, one a line, and the tests compare that order
    // too. Skipping empty parts drops the piece after the last line break.
    return QString::fromUtf8(list.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

bool writeFile(const QString& path, const QByteArray& data, QFileDevice::Permissions permissions = {})
{
    // Creates the folders on the way, so callers can name a file in a folder that does not exist
    // yet.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(data) != data.size())
        return false;
    file.close();
    // No permissions given means that the file keeps the default ones. Only the mail script asks
    // for its own, to be executable.
    return permissions == QFileDevice::Permissions() || file.setPermissions(permissions);
}

QMessageBox* findBox(const QString& name)
{
    // The box may be a window of its own or sit as a child below another window, so both are
    // looked at. It must also be visible: a closed box still waiting for its deletion would
    // otherwise be taken for an open one.
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(top); box && box->objectName() == name && box->isVisible())
            return box;
        if (auto* box = top->findChild<QMessageBox*>(name); box && box->isVisible())
            return box;
    }
    return nullptr;
}

QMessageBox* findAlert()
{
    return findBox("problemReportAlert");
}

QFileDialog* findFolderDialog()
{
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (auto* dialog = qobject_cast<QFileDialog*>(top);
            dialog && dialog->objectName() == "problemReportFolderDialog" && dialog->isVisible())
            return dialog;
    }
    return nullptr;
}

void saveShot(QWidget* widget, const QString& name)
{
    QDir().mkpath(PTT_SCREENSHOT_DIR);
    // The picture is also a check: the test fails when the file cannot be written.
    EXPECT_TRUE(widget->grab().save(QString(PTT_SCREENSHOT_DIR) + "/" + name + ".png"));
}

/* What a user does with the offer to save: Save, the folder typed into the folder dialog and
 * chosen, then OK on the alert that says where the report went, whose text is returned. */
void saveThroughTheOffer(const QString& folder, const QString& reasonKey, const QString& shotPrefix, QString* saidWhere)
{
    QMessageBox* offer = nullptr;
    // The lambda stores the box while it tests for it, so the pointer used below is the one that
    // ended the wait. The same pattern finds the folder dialog and the alert.
    ASSERT_TRUE(waitUntil([&] { return (offer = findBox("problemReportSaveOffer")) != nullptr; }));
    EXPECT_TRUE(offer->windowTitle().isEmpty());
    // The reason for saving opens the text and the general offer follows it, so each caller passes
    // the key of the reason it expects.
    EXPECT_TRUE(offer->text().startsWith(localized(reasonKey))) << offer->text().toStdString();
    EXPECT_TRUE(offer->text().contains(localized("SettingsOther_ReportSaveOffer")));
    saveShot(offer, shotPrefix + "-save-offer");
    auto* save = offer->findChild<QPushButton*>("saveButton");
    ASSERT_NE(save, nullptr);
    EXPECT_EQ(save->text(), localized("SettingsOther_ReportSave"));
    QTest::mouseClick(save, Qt::LeftButton);

    QFileDialog* dialog = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (dialog = findFolderDialog()) != nullptr; }));
    EXPECT_EQ(dialog->windowTitle(), localized("SettingsOther_ReportSaveTitle"));
    // "fileNameEdit" and "buttonBox" are the names Qt gives the parts of its own file dialog. A
    // native platform dialog has no such children, and the ASSERT would stop the test here.
    auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(name, nullptr);
    // The field may already hold a path, and the typed folder would be appended to it.
    name->clear();
    QTest::keyClicks(name, folder);
    saveShot(dialog, shotPrefix + "-folder-dialog");
    auto* buttons = dialog->findChild<QDialogButtonBox*>("buttonBox");
    ASSERT_NE(buttons, nullptr);
    // When Qt's dialog picks a folder, its accepting button is still the standard Open button,
    // whatever its label says.
    QPushButton* choose = buttons->button(QDialogButtonBox::Open);
    ASSERT_NE(choose, nullptr);
    QTest::mouseClick(choose, Qt::LeftButton);

    QMessageBox* alert = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (alert = findAlert()) != nullptr; }));
    *saidWhere = alert->text();
    saveShot(alert, shotPrefix + "-saved");
    QTest::mouseClick(alert->buttons().first(), Qt::LeftButton);
    // The alert must be gone before the next case runs, or findAlert() would hand that case the
    // old one.
    ASSERT_TRUE(waitUntil([&] { return findAlert() == nullptr; }));
    // The closed dialog goes with its file system model's threads before the test moves on: left
    // for the program's exit, they may still run while the libraries' statics are destroyed.
    ASSERT_TRUE(waitUntil([] {
        // Qt holds back deleteLater() deletions when events are processed with no event loop
        // running, so they are sent explicitly. Without this the closed dialog could stay until
        // the wait times out.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // The list is fetched after the deletions, so it holds no pointer to a window that has
        // just gone.
        const QWidgetList tops = QApplication::topLevelWidgets();
        return std::none_of(tops.begin(), tops.end(), [](QWidget* top) {
            return top->objectName() == "problemReportFolderDialog" ||
                   top->findChild<QFileDialog*>("problemReportFolderDialog") != nullptr;
        });
    }));
}

/* What xdg-email does is decided by the session it runs in: no desktop named, a display (it
 * reads mailto handlers only when there is one), no mailer variable, no session bus, no
 * browser to fall back to, and system folders of its own with nothing in them. The mailto
 * handler is then the one of the test's XDG_CONFIG_HOME, found in its XDG_DATA_HOME. */
void plainMailSession(const QString& emptyFolder)
{
    // The variables are changed in this process, and xdg-email inherits them when it is started as
    // a child.
    for (const char* name : {"XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                             "GNOME_DESKTOP_SESSION_ID", "MATE_DESKTOP_SESSION_ID", "LXQT_SESSION_CONFIG", "DESKTOP",
                             "MAILER", "WAYLAND_DISPLAY"})
        qunsetenv(name);
    qputenv("DISPLAY", ":99");
    // /bin/false fails whatever it is given, so a fallback to a browser cannot pass for a mail
    // that was taken.
    qputenv("BROWSER", "/bin/false");
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    qputenv("XDG_DATA_DIRS", emptyFolder.toUtf8());
    qputenv("XDG_CONFIG_DIRS", emptyFolder.toUtf8());
}

/* A mailto handler that writes its arguments, one a line, into a file, and its setting as the
 * default handler through xdg-mime. */
class RecordingMailHandler {
public:
    explicit RecordingMailHandler(const PrivateHome& home) : record_(home.path() + "/mail-handler.txt")
    {
        const QString script = home.path() + "/record-mail";
        // The script writes to a ".part" file and then renames it. The record therefore appears in
        // one step, and wasCalled(), which only looks for the file, cannot see a half-written one.
        // The && chain runs xdg-mime only after both files were written.
        ok_ = writeFile(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record_.toUtf8() + ".part'\nmv '" +
                                    record_.toUtf8() + ".part' '" + record_.toUtf8() + "'\n",
                        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner) &&
              writeFile(home.dataHome() + "/applications/record-mail.desktop",
                        "[Desktop Entry]\nType=Application\nName=Record mail\nExec=" + script.toUtf8() +
                            " %u\nMimeType=x-scheme-handler/mailto;\n") &&
              QProcess::execute("xdg-mime", {"default", "record-mail.desktop", "x-scheme-handler/mailto"}) == 0;
    }
    bool isValid() const { return ok_; }
    bool wasCalled() const { return QFile::exists(record_); }
    /* The mailto: link it was given. */
    QUrl link() const
    {
        QFile file(record_);
        if (!file.open(QIODevice::ReadOnly))
            return QUrl();
        // The handler is started with one argument, the link, so the whole file is the link plus a
        // line break, which trimmed() removes.
        return QUrl(QString::fromUtf8(file.readAll()).trimmed());
    }

private:
    QString record_;
    bool ok_ = false;
};

class ProblemReportTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(StringTable::main().loadApplicationTexts());
        // Static, so the empty folder lasts until the program ends: the environment set from it
        // stays in force after this function returns.
        static QTemporaryDir empty;
        plainMailSession(empty.path());
    }
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        RollingFileSink::Options files;
        files.folder = (home.path() + "/Logs").toStdString();
        // The test and the report's options share the one sink, so what log() writes is what the
        // report later collects.
        sink = std::make_shared<RollingFileSink>(files);
        options.documentsFolder = home.path() + "/Documents";
        options.files = sink;
        options.password = "morvelTip";
        options.supportAddress = "support@ptt.test";
        // A fixed clock makes the names predictable: 27 December 2026, 05:07:31 gives
        // "iOS-log-2026_12_27_05_07". The seconds are dropped, so two reports within one minute
        // share a name.
        options.clock = [] { return QDateTime(QDate(2026, 12, 27), QTime(5, 7, 31)); };
    }
    void TearDown() override
    {
        // A test that stopped at a failed ASSERT can leave its alert open, and the next test's
        // findAlert() would pick it up.
        if (QMessageBox* alert = findAlert())
            delete alert;
    }

    /* A line through the sink, as the logger writes them. */
    void log(const std::string& line)
    {
        spdlog::logger logger("report-test", sink);
        logger.info(line);
        // Flushed so that the line is in the file before a report reads it. The logger itself
        // lives only for this one line.
        logger.flush();
    }

    // Declared first and so destroyed last: the sink's files lie in this folder.
    PrivateHome home;
    std::shared_ptr<RollingFileSink> sink;
    ProblemReport::Options options;
};

TEST(ReportArchive, UnzipOpensEveryEntryWithThePasswordAndRefusesAWrongOne)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("report.zip");
    QByteArray binary;
    // 70000 bytes is more than 64 KiB, so the entry does not fit a single 16-bit length. As 7919
    // is odd, the pattern runs through all 256 byte values, zero included: it starts 0, 239, 222.
    // The largest product, 69999 * 7919, still fits an int.
    for (int i = 0; i < 70000; ++i)
        binary.append(char((i * 7919) % 256));
    const QList<ReportArchive::Entry> entries = {
        {"iOS-log-2026_12_27_05_07.log", QByteArray("first line\nsecond line \xE2\x98\x83\n").repeated(500)},
        {"crash-report-previous.txt", binary},
        {"empty.log", QByteArray()},
    };
    QString error;
    const QDateTime before = QDateTime::currentDateTime();
    ASSERT_TRUE(ReportArchive::write(path, entries, "pass, with a comma", &error)) << error.toStdString();
    // The archive holds logs, so neither the group nor others may read it.
    EXPECT_EQ(QFile::permissions(path) & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());

    const QString info = zipInfo(path);
    // The count is 3 because the empty entry is deflated and encrypted like the other two, not
    // merely stored.
    EXPECT_EQ(info.count(QRegularExpression("compression method: +deflated")), 3) << info.toStdString();
    EXPECT_EQ(info.count(QRegularExpression("compression sub-type \\(deflation\\): +maximum")), 3);
    EXPECT_EQ(info.count(QRegularExpression("file security status: +encrypted")), 3);
    // Dated when written (to the two seconds of the format).
    const QString date = before.toString("yyyy MMM dd");
    EXPECT_EQ(info.count(QRegularExpression("last modified on \\(DOS date/time\\): +" + date)), 3);
    for (const ReportArchive::Entry& entry : entries) {
        SCOPED_TRACE(entry.name.toStdString());
        const Unzipped opened = unzipEntry(path, entry.name, "pass, with a comma");
        EXPECT_EQ(opened.exitCode, 0) << opened.errors.toStdString();
        EXPECT_EQ(opened.data, entry.data);
    }
    const Unzipped refused = unzipEntry(path, entries[0].name, "morvelTip");
    EXPECT_EQ(refused.exitCode, 82); // "no files found due to bad decryption password"
    EXPECT_NE(refused.data, entries[0].data);
}

TEST(ReportArchive, AnUnwritablePlaceOrNoPasswordIsAnErrorAndKeepsTheOldArchive)
{
    QTemporaryDir dir;
    QString error;
    // write() does not create the folders of its path, so this fails with an error text and no
    // archive.
    EXPECT_FALSE(ReportArchive::write(dir.filePath("missing/folder/report.zip"), {{"a.log", "a"}}, "pw", &error));
    EXPECT_FALSE(error.isEmpty());
    const QString path = dir.filePath("report.zip");
    ASSERT_TRUE(ReportArchive::write(path, {{"a.log", "old"}}, "pw"));
    // An empty password is refused before the existing file is touched. The next check shows it:
    // the old entry still opens with the old password.
    EXPECT_FALSE(ReportArchive::write(path, {{"a.log", "new"}}, "", &error));
    EXPECT_EQ(unzipEntry(path, "a.log", "pw").data, "old");
}

TEST_F(ProblemReportTest, TheTwoNewestLogFilesAreJoinedOldestFirst)
{
    // An older file than the sink keeps, as a crash can leave before the sink rolls it away.
    ASSERT_TRUE(writeFile(home.path() + "/Logs/ptt-client-20200101T000000-000.log", "oldest\n"));
    ASSERT_TRUE(writeFile(home.path() + "/Logs/ptt-client-20200102T000000-000.log", "older\n"));
    log("current line");
    // Three files are listed: the two planted ones and the one the sink has just opened. The sink
    // therefore reads its folder and does not only count files it created itself.
    ASSERT_EQ(sink->logFiles().size(), 3u);

    ProblemReport report(options);
    const QList<QByteArray> blocks = report.errorLogData();
    // Of the three files only the newest two are joined. "oldest" is left out, and the planted
    // "older" comes before the current one.
    ASSERT_EQ(blocks.size(), 2);
    EXPECT_EQ(blocks[0], "older\n");
    EXPECT_TRUE(blocks[1].contains("current line")) << blocks[1].toStdString();
}

TEST_F(ProblemReportTest, TheArchiveHoldsTheLogsAndThePreviousCrashAndIsReplacedWithinAMinute)
{
    log("before the report");
    options.crashRecord = "Fatal signal 11\n#0 somewhere\n";
    ProblemReport report(options);
    const QString path = report.logFileZip();
    // The clock's 05:07:31 shows up as 05_07 in the archive's name and in its log entry's name.
    EXPECT_EQ(path, options.documentsFolder + "/iOS-log-2026_12_27_05_07.zip");
    EXPECT_EQ(entryNames(path), (QStringList{"iOS-log-2026_12_27_05_07.log", "crash-report-previous.txt"}));
    const Unzipped logs = unzipEntry(path, "iOS-log-2026_12_27_05_07.log", "morvelTip");
    EXPECT_TRUE(logs.data.contains("before the report"));
    EXPECT_EQ(unzipEntry(path, "crash-report-previous.txt", "morvelTip").data, options.crashRecord.toUtf8());

    // A second report in the same minute, with no crash behind it, takes the name over.
    log("after the first report");
    options.crashRecord.clear();
    const QString again = ProblemReport(options).logFileZip();
    EXPECT_EQ(again, path);
    // The crash entry of the first report is gone, so the file was replaced and not added to.
    EXPECT_EQ(entryNames(path), QStringList{"iOS-log-2026_12_27_05_07.log"});
    EXPECT_TRUE(unzipEntry(path, "iOS-log-2026_12_27_05_07.log", "morvelTip").data.contains("after the first report"));
}

TEST_F(ProblemReportTest, WithoutLogFilesTheEntryIsEmpty)
{
    ProblemReport report(options);
    const QString path = report.logFileZip();
    ASSERT_FALSE(path.isEmpty());
    const Unzipped logs = unzipEntry(path, "iOS-log-2026_12_27_05_07.log", "morvelTip");
    // The exit code is what tells an empty entry from an absent one: in both cases unzip prints no
    // data.
    EXPECT_EQ(logs.exitCode, 0);
    EXPECT_TRUE(logs.data.isEmpty());
}

TEST_F(ProblemReportTest, TheMailGoesToTheMailProgramWithTheArchiveAttached)
{
    // The handler has to be registered before canSendMail() is asked, which answers false in a
    // home without one.
    RecordingMailHandler handler(home);
    ASSERT_TRUE(handler.isValid());
    EXPECT_TRUE(MailComposer::canSendMail());
    log("in the mail");

    ProblemReport report(options);
    // The spy is connected before the report starts, so a signal sent early is not lost.
    QSignalSpy finished(&report, &ProblemReport::finished);
    ASSERT_NE(report.composeEmailWithDebugAttachmentFor("sip:alice@poc.test"), nullptr);
    ASSERT_TRUE(waitUntil([&] { return !finished.isEmpty(); }));
    EXPECT_TRUE(finished.first().first().toBool());
    ASSERT_TRUE(handler.wasCalled());

    const QUrl link = handler.link();
    EXPECT_EQ(link.scheme(), "mailto");
    const QUrlQuery query(link);
    // The values are percent-encoded in the link. FullyDecoded gives back characters such as "@"
    // and ":" for the comparison.
    EXPECT_EQ(query.queryItemValue("to", QUrl::FullyDecoded), "support@ptt.test");
    EXPECT_EQ(query.queryItemValue("subject", QUrl::FullyDecoded), "[iOS] Bug report from user: 'sip:alice@poc.test'");
    const QString attachment = query.queryItemValue("attach", QUrl::FullyDecoded);
    // The mail carries the archive under a fixed name, unlike a saved report, whose name holds the
    // date.
    EXPECT_EQ(QFileInfo(attachment).fileName(), "bugReportLog.zip");
    // Both folders are compared in canonical form, so a symbolic link on the way to the temporary
    // folder makes no difference.
    EXPECT_EQ(QFileInfo(attachment).canonicalPath(), QFileInfo(options.documentsFolder).canonicalFilePath());
    EXPECT_TRUE(unzipEntry(attachment, "iOS-log-2026_12_27_05_07.log", "morvelTip").data.contains("in the mail"));
    EXPECT_EQ(findAlert(), nullptr);
}

TEST_F(ProblemReportTest, WithoutAnAddressOrAMailProgramThatTakesItTheReportIsSavedWhereTheUserPicks)
{
    struct Case {
        const char* what;
        const char* supportAddress;
        bool mailHandler;
        const char* mailer; // $MAILER: a program that refuses the mail
        const char* reasonKey;
        const char* shot;
    };
    // The case with a mail program set comes last: its setting stays for the test's rest.
    const Case cases[] = {
        {"no mail program", "support@ptt.test", false, nullptr, "SettingsOther_ReportNoEmail",
         "problem-report-no-mail-program"},
        {"a mail program that does not take the mail", "support@ptt.test", false, "/bin/false",
         "SettingsOther_ReportNoEmail", "problem-report-mail-refused"},
        {"no support address", "", true, nullptr, "SettingsOther_ReportNoAddress", "problem-report-no-address"},
    };
    log("a line to report");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<RecordingMailHandler> handler;
        if (c.mailHandler) {
            handler.reset(new RecordingMailHandler(home));
            ASSERT_TRUE(handler->isValid());
        }
        if (c.mailer)
            qputenv("MAILER", c.mailer);
        options.supportAddress = c.supportAddress;
        // Each case saves into a folder of its own. All three archives have the same name because
        // of the fixed clock, so a shared folder could let one case pass on the file of an earlier
        // one.
        const QString picked = home.path() + "/" + c.shot;
        ASSERT_TRUE(QDir().mkpath(picked));

        ProblemReport report(options);
        QSignalSpy finished(&report, &ProblemReport::finished);
        report.composeEmailWithDebugAttachmentFor("sip:alice@poc.test");
        QString saidWhere;
        ASSERT_NO_FATAL_FAILURE(saveThroughTheOffer(picked, c.reasonKey, c.shot, &saidWhere));
        // Takes back the mailer of this case, so that the next one starts from the plain session
        // again.
        qunsetenv("MAILER");

        const QString saved = picked + "/iOS-log-2026_12_27_05_07.zip";
        EXPECT_EQ(saidWhere, localized("SettingsOther_ReportSaved").arg(saved));
        const Unzipped logs = unzipEntry(saved, "iOS-log-2026_12_27_05_07.log", "morvelTip");
        EXPECT_EQ(logs.exitCode, 0) << logs.errors.toStdString();
        EXPECT_TRUE(logs.data.contains("a line to report"));
        // Exactly one signal: the refused mail must not report its own end before the saving
        // reports the real one.
        ASSERT_EQ(finished.size(), 1);
        EXPECT_TRUE(finished.first().first().toBool());
        if (handler) {
            EXPECT_FALSE(handler->wasCalled()) << "no mail without an address";
        }
    }
}

TEST_F(ProblemReportTest, CancellingTheOfferSavesNothing)
{
    ProblemReport report(options);
    QSignalSpy finished(&report, &ProblemReport::finished);
    EXPECT_FALSE(MailComposer::canSendMail());
    // Null says that no mail was started. The offer to save still follows, so callers cannot read
    // null as the end of the report.
    EXPECT_EQ(report.composeEmailWithDebugAttachmentFor("sip:alice@poc.test"), nullptr);
    QMessageBox* offer = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (offer = findBox("problemReportSaveOffer")) != nullptr; }));
    auto* cancel = offer->findChild<QPushButton*>("cancelButton");
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(cancel->text(), localized("SettingsOther_ReportCancel"));
    QTest::mouseClick(cancel, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !finished.isEmpty(); }));
    EXPECT_FALSE(finished.first().first().toBool());
    // Lets work that is still queued run first, so that a folder dialog or an alert opened late
    // would be caught by the checks below.
    ServicesTest::drainMainQueue();
    EXPECT_EQ(findFolderDialog(), nullptr);
    EXPECT_EQ(findAlert(), nullptr);
    // Passes when the documents folder was never created and also when it exists but is empty. It
    // fails only if something was left in it.
    EXPECT_FALSE(QDir(options.documentsFolder).exists() && !QDir(options.documentsFolder).isEmpty());
}

/* The running program's settings screen with its report row clicked; `then` runs while the
 * screen is open. */
void clickTheReportRow(const std::function<void()>& then)
{
    // Declared before the window, so the settings outlive the screen that points to them.
    AppSettings settings(AppSettings::applicationEnvironment());
    auto* root = new SettingsViewController(nullptr, &settings);
    root->setUsesOwnNavigation(true);
    SettingsTest::Window window(root);
    // The row is found by its position, section 3 and row 1, so a change in the order of the
    // settings has to be followed here. The cast is unchecked, and the ASSERT below catches only
    // an absent cell.
    auto* row = static_cast<SettingsCell*>(root->tableView()->cellForRow({3, 1}));
    ASSERT_NE(row, nullptr);
    QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(5, row->height() / 2));
    // Runs before the window and the settings go out of scope, so whatever the click opened still
    // has its screen.
    then();
}

/* The program's own report from its settings screen: its logger's files (after a crash of the
 * previous run), its documents folder and its user. */
TEST_F(ProblemReportTest, TheSettingsRowMailsTheRunningProgramsReport)
{
    RecordingMailHandler handler(home);
    ASSERT_TRUE(handler.isValid());
    // The administrator's support address.
    ASSERT_TRUE(writeFile(home.path() + "/admin.ini", "[report]\nsupportAddress=support@ptt.test\n"));
    qputenv(AppConfiguration::kPathVariable, (home.path() + "/admin.ini").toUtf8());
    // The configuration is held in memory, so a changed path variable takes effect only after a
    // reload. The same pair of steps undoes it further down.
    AppConfiguration::reload();
    Logger& logger = Logger::sharedInstance();
    // The record of the earlier crash must be in place before install(), which picks it up for the
    // report. It is found again below as the archive's second entry.
    ASSERT_TRUE(writeFile(logger.folder() + "/" + CrashHandler::kReportName, "Fatal signal 11 (SIGSEGV)\n"));
    ASSERT_TRUE(CrashHandler::install(logger.folder()));
    appLog("[ReportTest] A line of the program before the report");
    PttService* service = PttService::sharedInstance();
    ASSERT_NE(service, nullptr);
    service->settings()->setString(VELK_SETTINGS_POC_USER, "alice");
    service->settings()->setString(VELK_SETTINGS_POC_DOMAIN, "poc.test");

    // The inner ASSERT ends only the lambda, and the outer wrapper then stops the test. The wait
    // is inside so that the screen stays open until the mail has been handed over.
    ASSERT_NO_FATAL_FAILURE(clickTheReportRow([&] { ASSERT_TRUE(waitUntil([&] { return handler.wasCalled(); })); }));
    // The report goes once xdg-email has handed the mail over.
    ASSERT_TRUE(waitUntil([] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // The report and its processes are children of the application, so their absence there
        // shows that both have been deleted.
        return qApp->findChildren<ProblemReport*>().isEmpty() && qApp->findChildren<QProcess*>().isEmpty();
    }));
    // Put back for the tests that follow: the next one requires an empty support address.
    qunsetenv(AppConfiguration::kPathVariable);
    AppConfiguration::reload();
    const QUrlQuery query(handler.link());
    EXPECT_EQ(query.queryItemValue("to", QUrl::FullyDecoded), "support@ptt.test");
    EXPECT_EQ(query.queryItemValue("subject", QUrl::FullyDecoded), "[iOS] Bug report from user: 'sip:alice@poc.test'");
    const QString attachment = query.queryItemValue("attach", QUrl::FullyDecoded);
    EXPECT_EQ(QFileInfo(attachment).canonicalPath(), QFileInfo(service->basePath()).canonicalFilePath());
    const QStringList names = entryNames(attachment);
    ASSERT_EQ(names.size(), 2) << names.join(",").toStdString();
    // This report uses the real clock, so only the start of the name can be checked.
    EXPECT_TRUE(names[0].startsWith("iOS-log-"));
    const Unzipped logs = unzipEntry(attachment, names[0], AppConfiguration::current().reportPassword());
    EXPECT_TRUE(logs.data.contains("[ReportTest] A line of the program before the report"));
    EXPECT_EQ(unzipEntry(attachment, "crash-report-previous.txt", "morvelTip").data, "Fatal signal 11 (SIGSEGV)\n");
    // The service is shared by the whole process. It is disposed of here so that the next test
    // gets a new one in its own private home.
    PttService::disposeSharedInstance();
}

/* The program as installed: no support address set up. The row's report is saved where the
 * user picks, and opens with the administrator's password. */
TEST_F(ProblemReportTest, WithoutASupportAddressTheSettingsRowSavesTheReportWhereTheUserPicks)
{
    // A working mail handler is registered on purpose: the report must then be saved because the
    // address is empty, not because no mail program was found.
    RecordingMailHandler handler(home);
    ASSERT_TRUE(handler.isValid());
    ASSERT_TRUE(AppConfiguration::current().supportAddress().isEmpty());
    Logger::sharedInstance(); // the program's logging, as main sets it up
    appLog("[ReportTest] A line of the program before the saved report");
    PttService* service = PttService::sharedInstance();
    ASSERT_NE(service, nullptr);
    const QString picked = home.path() + "/Picked folder";
    ASSERT_TRUE(QDir().mkpath(picked));
    ASSERT_NO_FATAL_FAILURE(clickTheReportRow([&] {
        QString saidWhere;
        ASSERT_NO_FATAL_FAILURE(
            saveThroughTheOffer(picked, "SettingsOther_ReportNoAddress", "problem-report-settings-row", &saidWhere));
        // The file name holds the real time, so the text is checked only for the folder.
        EXPECT_TRUE(saidWhere.contains(picked)) << saidWhere.toStdString();
    }));
    // The report must be deleted before the service is disposed of at the end of the test.
    ASSERT_TRUE(waitUntil([] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return qApp->findChildren<ProblemReport*>().isEmpty();
    }));
    EXPECT_FALSE(handler.wasCalled());
    const QStringList saved = QDir(picked).entryList({"iOS-log-*.zip"}, QDir::Files);
    ASSERT_EQ(saved.size(), 1) << saved.join(",").toStdString();
    const QString archive = picked + "/" + saved.first();
    const QStringList names = entryNames(archive);
    ASSERT_FALSE(names.isEmpty());
    // The log is the first entry. The password comes from the configuration in force, as it does
    // for the running program.
    const Unzipped logs = unzipEntry(archive, names[0], AppConfiguration::current().reportPassword());
    EXPECT_EQ(logs.exitCode, 0) << logs.errors.toStdString();
    EXPECT_TRUE(logs.data.contains("[ReportTest] A line of the program before the saved report"));
    PttService::disposeSharedInstance();
}

} // namespace
