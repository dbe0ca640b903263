/*
 * Checks that passwords are kept in the desktop's secret service while the ini file holds only a
 * reference. The suite setup starts a bus, then a keyring daemon on it, and probes until a secret
 * lands there; the setup of each test turns the outcome into a skip, a failure or a run. The tests
 * compare the raw file with what a newly opened store returns.
 */
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "test_settings_support.h"
#include "velk_secret.h"
#include "velk_settings.h"

namespace {

/* A private session bus with the desktop's secret service on it, unlocked. One per test program:
 * the bus connection that libsecret opens is kept for the life of the process. */
class KeyringSettings : public SettingsTest {
protected:
    static void SetUpTestSuite()
    {
        // A headless keyring daemon here sometimes stalls or outlives its test and keeps
        // ctest waiting, so this runs only when asked for (VELK_TEST_KEYRING=1).
        const char* wanted = getenv("VELK_TEST_KEYRING");
        if (wanted == nullptr || strcmp(wanted, "1") != 0) {
            skipReason = "set VELK_TEST_KEYRING=1 to test against a desktop keyring";
            return;
        }
        if (QStandardPaths::findExecutable("dbus-daemon").isEmpty() ||
            QStandardPaths::findExecutable("gnome-keyring-daemon").isEmpty()) {
            skipReason = "dbus-daemon or gnome-keyring-daemon missing (scripts/install-deps installs them)";
            return;
        }
#ifndef VELK_HAVE_LIBSECRET
        skipReason = "built without libsecret";
        return;
#endif
        home = new QTemporaryDir();
        const QString busAddress = "unix:path=" + home->filePath("bus");
        bus = new QProcess();
        bus->setStandardOutputFile(QProcess::nullDevice());
        bus->setStandardErrorFile(QProcess::nullDevice());
        bus->start("dbus-daemon", {"--session", "--nofork", "--nopidfile", "--address=" + busAddress});
        if (!bus->waitForStarted(5000))
            return;
        // A started process is not yet listening. The keyring daemon needs the bus socket, so the
        // setup waits for it to appear.
        waitForFile(home->filePath("bus"));
        setenv("DBUS_SESSION_BUS_ADDRESS", busAddress.toUtf8().constData(), 1);

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DBUS_SESSION_BUS_ADDRESS", busAddress);
        // Keeps the daemon's keyrings inside the temporary directory, away from those of the user
        // who runs the tests.
        env.insert("XDG_DATA_HOME", home->filePath("data"));
        env.insert("XDG_RUNTIME_DIR", home->path());
        keyring = new QProcess();
        keyring->setProcessEnvironment(env);
        keyring->setStandardOutputFile(QProcess::nullDevice());
        keyring->setStandardErrorFile(QProcess::nullDevice());
        keyring->start("gnome-keyring-daemon", {"--foreground", "--unlock", "--components=secrets"});
        if (!keyring->waitForStarted(5000))
            return;
        keyring->write("keyring-test-unlock");
        keyring->waitForBytesWritten(5000); // no event loop runs here to flush it
        // With --unlock the daemon reads the password up to the end of its input, so it goes on
        // only once this channel is closed.
        keyring->closeWriteChannel();
        ready = waitForSecretService();
    }

    static void TearDownTestSuite()
    {
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        // The keyring is a client of the bus and is stopped first. Either pointer is null when the
        // setup returned early.
        for (QProcess* process : {keyring, bus}) {
            if (process == nullptr)
                continue;
            process->terminate();
            // A daemon that ignores the request for three seconds is killed, and the second wait
            // collects it before its object is deleted.
            if (!process->waitForFinished(3000))
                process->kill();
            process->waitForFinished(3000);
            delete process;
        }
        keyring = bus = nullptr;
        // The bus socket and the keyring data live in this directory, so it is removed only after
        // both daemons have been stopped.
        delete home;
        home = nullptr;
    }

    void SetUp() override
    {
        SettingsTest::SetUp();
        if (!skipReason.empty())
            GTEST_SKIP() << skipReason;
        ASSERT_TRUE(ready) << "the secret service did not come up";
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + home->filePath("bus")).toUtf8().constData(), 1);
    }

    static void waitForFile(const QString& path)
    {
        // Gives up quietly after 200 steps of 50 ms, about ten seconds. Whether the service really
        // works is decided by the later probe.
        for (int i = 0; i < 200 && !QFile::exists(path); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    /* The service is up once a probe lands in it rather than in a key file. */
    static bool waitForSecretService()
    {
        // A probe made too early may fall back to a key file, and this keeps that file in the
        // suite's own directory.
        setenv("VELK_SECRET_KEY_FILE", home->filePath("probe.key").toUtf8().constData(), 1);
        // A loaded machine starts the daemons slowly; give them half a minute, by the clock.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            QByteArray stored;
            if (VelkSecret::protect("probe", "probe", home->path(), &stored) && stored.startsWith("keyring"))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    static QTemporaryDir* home;
    static QProcess* bus;
    static QProcess* keyring;
    // Stays false when a daemon does not start or the probe runs out of time. No skip reason is
    // set in those cases, so SetUp fails the test instead of skipping it.
    static bool ready;
    static std::string skipReason;
};

QTemporaryDir* KeyringSettings::home = nullptr;
QProcess* KeyringSettings::bus = nullptr;
QProcess* KeyringSettings::keyring = nullptr;
bool KeyringSettings::ready = false;
std::string KeyringSettings::skipReason;

TEST_F(KeyringSettings, PasswordLivesInTheSecretServiceAndSurvivesReload)
{
    // Ends in a non-ASCII character to test the encoding. The searches below use only the ASCII
    // part, so an escaped last character could not hide the password.
    const char password[] = "keyring-Pa55-\xc3\xa9";
    LogCapture log;
    {
        VelkSettings settings(velk_settings_new_with_path(path().c_str()));
        settings.setString(VELK_SETTINGS_POC_USER_PASSWORD, password);
        EXPECT_TRUE(settings.sync());
    }
    EXPECT_EQ(fileText(path()).find("keyring-Pa55"), std::string::npos);
    EXPECT_NE(iniSection(path())["poc_user_password"].find("keyring1:"), std::string::npos);
    EXPECT_FALSE(fileExists(keyPath())); // the key file is the fallback only
    for (const auto& line : log.texts())
        EXPECT_EQ(line.find("keyring-Pa55"), std::string::npos) << line;

    VelkSettings reread(velk_settings_new_with_path(path().c_str()));
    EXPECT_STREQ(reread.stringValue(VELK_SETTINGS_POC_USER_PASSWORD), password);

    // Another settings file does not see this file's secret.
    std::string other = copyOf(path(), "other.ini");
    VelkSettings elsewhere(velk_settings_new_with_path(other.c_str()));
    EXPECT_STREQ(elsewhere.stringValue(VELK_SETTINGS_POC_USER_PASSWORD), "");
}

TEST_F(KeyringSettings, ClearTextOfAnOlderFileMovesIntoTheSecretService)
{
    std::string file = copyFixture("v4_clear_passwords.ini");
    {
        // No value is set here: loading the clear text has to be enough for the sync to move it
        // out of the file.
        VelkSettings settings(velk_settings_new_with_path(file.c_str()));
        EXPECT_TRUE(settings.sync());
    }
    EXPECT_EQ(fileText(file).find("Clear-Text"), std::string::npos);
    VelkSettings reread(velk_settings_new_with_path(file.c_str()));
    EXPECT_STREQ(reread.stringValue(VELK_SETTINGS_POC_USER_PASSWORD), "Clear-Text-Pw-1");
    EXPECT_STREQ(reread.stringValue(VELK_SETTINGS_SECURITY_PASSWORD), "Clear-Text-Pin-2");
}

TEST_F(KeyringSettings, EmptyPasswordAlsoLeavesTheSecretService)
{
    {
        VelkSettings settings(velk_settings_new_with_path(path().c_str()));
        settings.setString(VELK_SETTINGS_POC_USER_PASSWORD, "to-be-forgotten");
        ASSERT_TRUE(settings.sync());
        // The reference has to be saved now, since clearing the password empties the key in the
        // file.
        const std::string reference = iniSection(path())["poc_user_password"];
        settings.setString(VELK_SETTINGS_POC_USER_PASSWORD, "");
        ASSERT_TRUE(settings.sync());
        EXPECT_EQ(iniSection(path())["poc_user_password"], "");
        // The reference put back finds nothing any more.
        std::ofstream(path("restored.ini")) << "[default]\nversion=4\npoc_user_password=" << reference << "\n";
    }
    const std::string restored = path("restored.ini");
    // Lookups go by settings file: point the restored file at the original name.
    ASSERT_EQ(rename(restored.c_str(), path().c_str()), 0);
    // Under another path the password would read as empty even if the secret still existed. Only
    // at the original path does the empty text show that the entry was removed.
    VelkSettings reread(velk_settings_new_with_path(path().c_str()));
    EXPECT_STREQ(reread.stringValue(VELK_SETTINGS_POC_USER_PASSWORD), "");
}

} // namespace
