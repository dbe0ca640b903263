// The administrator's configuration file and the stored device identifier.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include "app_configuration.h"
#include "device_identifier.h"
#include "qstring_print.h"
#include "services_support.h"

using namespace ServicesTest;

namespace {

// Checks that settings are read correctly from an administrator's file and that the device
// identifier is made, kept and replaced as needed. Each test works in a private home, writes small
// files there with this helper and compares what the classes return with what is expected. The
// helper replaces earlier content, and the file is closed when the helper returns, so a reader
// sees all of it. The configuration tests either name a file directly or lead to it through an
// environment variable, which must be set before the reload.
void write(const QString& path, const QByteArray& content)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

// Each row gives a file's content and the three values expected from it. Quotes around a value are
// dropped, while commas stay with or without them: "a,b, c" is one value, not a list. Keys under
// [General] count like keys under no section, and unknown keys and comment lines change nothing.
TEST(AppConfiguration, GivesTheFilesValuesAndTheDefaultsForTheRest)
{
    PrivateHome home;
    struct Case {
        const char* content; // null: no file at all
        const char* accessCode;
        const char* reportPassword;
        const char* supportAddress;
    } cases[] = {
        {nullptr, "0859", "morvelTip", ""},
        {"", "0859", "morvelTip", ""},
        {"accessCode=4711\n", "4711", "morvelTip", ""},
        {"accessCode=1\nreportPassword=\"s3cret, with comma\"\nsupportAddress=help@poc.test\n", "1",
         "s3cret, with comma", "help@poc.test"},
        {"[General]\naccessCode=2222\nunknown=1\n", "2222", "morvelTip", ""},
        {"; the reports' password\nreportPassword = a,b, c\n# end\n", "0859", "a,b, c", ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        // The trace needs a real string, so the row without a file gets a text of its own.
        SCOPED_TRACE(c.content ? c.content : "(no file)");
        // A new name for each row, config-1.ini, config-2.ini and so on, so the row without
        // content finds no file left by another.
        const QString path = home.path() + QString("/config-%1.ini").arg(++n);
        if (c.content)
            write(path, c.content);
        const AppConfiguration configuration = AppConfiguration::fromFile(path);
        EXPECT_EQ(configuration.accessCode(), c.accessCode);
        EXPECT_EQ(configuration.reportPassword(), c.reportPassword);
        EXPECT_EQ(configuration.supportAddress(), c.supportAddress);
    }
}

// The rows also cover spaces around the equals sign, a capital letter ("Debug") and quotes. An
// empty file and the unknown word "loud" both give Info.
TEST(AppConfiguration, GivesTheLogLevelNamedAndInfoForAnythingElse)
{
    PrivateHome home;
    const struct {
        const char* content;
        AppLog::Level level;
    } cases[] = {
        {"", AppLog::Info},
        {"logLevel=verbose\n", AppLog::Verbose},
        {"logLevel = Debug\n", AppLog::Debug},
        {"logLevel=\"warning\"\n", AppLog::Warning},
        {"logLevel=error\n", AppLog::Error},
        {"logLevel=loud\n", AppLog::Info},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        const QString path = home.path() + QString("/level-%1.ini").arg(++n);
        write(path, c.content);
        EXPECT_EQ(AppConfiguration::fromFile(path).logLevel(), c.level);
    }
}

TEST(AppConfiguration, IsReadFromTheFileTheEnvironmentNamesAndNeverWritten)
{
    PrivateHome home;
    const QString path = home.path() + "/admin.ini";
    const QByteArray content = "accessCode=9999\n";
    write(path, content);
    // Reading must work without write permission. A superuser is not held back by the mode, so the
    // content is compared as well further down.
    ASSERT_EQ(chmod(path.toUtf8().constData(), 0444), 0);
    qputenv(AppConfiguration::kPathVariable, path.toUtf8());
    // The variable is already set here, so the reload takes the values from the new path.
    AppConfiguration::reload();
    EXPECT_EQ(AppConfiguration::filePath(), path);
    EXPECT_EQ(AppConfiguration::current().accessCode(), "9999");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), content);

    qunsetenv(AppConfiguration::kPathVariable);
    // The path follows the variable at once, without another reload.
    EXPECT_EQ(AppConfiguration::filePath(), AppConfiguration::kDefaultPath);
}

TEST(DeviceIdentifier, IsMadeOnceKeptOwnerOnlyAndRemadeWhenDamaged)
{
    PrivateHome home;
    const QString first = DeviceIdentifier::identifier();
    // Exactly 32 lower-case hexadecimal digits; the anchors rule out anything before or after
    // them.
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(first).hasMatch()) << first.toStdString();
    EXPECT_EQ(DeviceIdentifier::identifier(), first);
    EXPECT_TRUE(DeviceIdentifier::filePath().startsWith(home.configHome()));
    struct stat info {};
    ASSERT_EQ(stat(DeviceIdentifier::filePath().toUtf8().constData(), &info), 0);
    // The mask removes the file type bits and leaves the permissions: read and write for the
    // owner, nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(QFileInfo(DeviceIdentifier::filePath()).absolutePath().toUtf8().constData(), &info), 0);
    // The folder needs the execute bit as well, so that its owner can enter it.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // This text does not have the form of an identifier, so it must be replaced and not returned.
    write(DeviceIdentifier::filePath(), "not an identifier");
    const QString remade = DeviceIdentifier::identifier();
    EXPECT_NE(remade, first);
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(remade).hasMatch());
    // Asking again shows that the replacement was kept and is not made anew at each call.
    EXPECT_EQ(DeviceIdentifier::identifier(), remade);

    // Created while the first home still exists and destroyed before it. The identifier has to
    // come from the folder now in force, not from a value remembered by the process.
    PrivateHome other; // another user's configuration folder: another device
    EXPECT_NE(DeviceIdentifier::identifier(), remade);
}

} // namespace
