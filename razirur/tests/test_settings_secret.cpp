/*
 * Checks that the two password settings reach the disk in protected form only, while callers and
 * listeners still see the clear text. Each fixture test works in a private directory: it opens a
 * store on an INI file, sets or spoils values, syncs or destroys the store, and then reads the raw
 * file with fileText() and iniSection(). Stored values depend on a separate key file, so several
 * tests replace that file or change its mode before a store is opened. Copies under a new name are
 * opened where a value has to be parsed from disk. LogCapture objects record the log, so that
 * clear text there fails a test as well.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <QFileInfo>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "test_settings_support.h"
#include "velk_secret.h"
#include "velk_settings.h"

namespace {

// Mixes a UTF-8 letter, a comma, a space, an equals sign, a semicolon and double quotes,
// characters that an INI file may have to quote or escape. The \xa4 escape ends before "ss"
// because s is not a hexadecimal digit.
const char PASSWORD[] = "S3cret-p\xc3\xa4ss, word=;\"x\"";
const char PIN[] = "4711-pin";

class SettingsSecret : public SettingsTest {
protected:
    // Compares exact bytes, so a secret written with escapes would not match. Callers therefore
    // also pass short plain pieces of a secret when it holds special characters.
    void expectNowhereInClear(const std::string& file, const LogCapture& log, const std::vector<std::string>& secrets)
    {
        const std::string text = fileText(file);
        for (const auto& secret : secrets) {
            EXPECT_EQ(text.find(secret), std::string::npos) << "clear text in the file";
            for (const auto& line : log.texts())
                EXPECT_EQ(line.find(secret), std::string::npos) << "clear text in the log: " << line;
        }
    }
};

TEST_F(SettingsSecret, PasswordsAreStoredProtectedAndSurviveReload)
{
    // Declared before the store, so it is still capturing when the store is destroyed at the end
    // of the inner block.
    LogCapture log;
    {
        VelkSettings settings(velk_settings_new_with_path(path().c_str()));
        settings.setString(VELK_SETTINGS_POC_USER_PASSWORD, PASSWORD);
        settings.setString(VELK_SETTINGS_SECURITY_PASSWORD, PIN);
        EXPECT_STREQ(settings.stringValue(VELK_SETTINGS_POC_USER_PASSWORD), PASSWORD);
        EXPECT_TRUE(settings.sync());
        // The same read before and after sync() shows that writing the protected form leaves the
        // clear value in memory untouched.
        EXPECT_STREQ(settings.stringValue(VELK_SETTINGS_POC_USER_PASSWORD), PASSWORD);
    }
    // "S3cret" and "4711" are the plain ASCII beginnings of the two secrets. They would still be
    // found if the quotes or the non-ASCII letter of the password had been escaped in the file.
    expectNowhereInClear(path(), log, {PASSWORD, PIN, "S3cret", "4711"});
    auto keys = iniSection(path());
    // Counted before the map is indexed, because operator[] would insert a missing key with an
    // empty value.
    EXPECT_EQ(keys.count("poc_user_password"), 1u);
    EXPECT_NE(keys["poc_user_password"], keys["security_password"]);

    struct stat st;
    ASSERT_EQ(stat(keyPath().c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries, which leaves read and write for
    // the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);

    // Parsed again from disk, in this process and with the stores gone.
    VelkSettings reread(velk_settings_new_with_path(copyOf(path(), "copy.ini").c_str()));
    EXPECT_STREQ(reread.stringValue(VELK_SETTINGS_POC_USER_PASSWORD), PASSWORD);
    EXPECT_STREQ(reread.stringValue(VELK_SETTINGS_SECURITY_PASSWORD), PIN);
    // The original path is opened as well as the copy, so the value is checked with and without a
    // new file name.
    VelkSettings same(velk_settings_new_with_path(path().c_str()));
    EXPECT_STREQ(same.stringValue(VELK_SETTINGS_POC_USER_PASSWORD), PASSWORD);
    expectNowhereInClear(path(), log, {PASSWORD, PIN});
}

TEST_F(SettingsSecret, ListenersReceiveTheClearValueButNoLineIsWritten)
{
    VelkSettings settings(velk_settings_new_with_path(path().c_str()));
    std::vector<ListenerCall> journal;
    settings.addChangeCallback(VELK_SETTINGS_POC_USER_PASSWORD, new RecordingListener("password", &journal));
    // Capturing starts after the store is open and the listener is added, so the empty log
    // asserted below concerns the write alone.
    LogCapture log;
    settings.setString(VELK_SETTINGS_POC_USER_PASSWORD, PASSWORD);
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].value.toByteArray(), QByteArray(PASSWORD));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(SettingsSecret, ClearTextOfAnOlderFileIsReadThenProtectedAtTheNextSync)
{
    std::string file = copyFixture("v4_clear_passwords.ini");
    LogCapture log;
    VelkSettings settings(velk_settings_new_with_path(file.c_str()));
    EXPECT_STREQ(settings.stringValue(VELK_SETTINGS_POC_USER_PASSWORD), "Clear-Text-Pw-1");
    EXPECT_STREQ(settings.stringValue(VELK_SETTINGS_SECURITY_PASSWORD), "Clear-Text-Pin-2");
    EXPECT_NE(fileText(file).find("Clear-Text-Pw-1"), std::string::npos); // opening writes nothing

    EXPECT_TRUE(settings.sync());
    expectNowhereInClear(file, log, {"Clear-Text-Pw-1", "Clear-Text-Pin-2"});
    // The rewrite that protects the passwords has to keep the unrelated keys of the file.
    EXPECT_EQ(iniSection(file)["poc_user"], "grace");
    VelkSettings reread(velk_settings_new_with_path(copyOf(file, "copy.ini").c_str()));
    EXPECT_STREQ(reread.stringValue(VELK_SETTINGS_POC_USER_PASSWORD), "Clear-Text-Pw-1");
    EXPECT_STREQ(reread.stringValue(VELK_SETTINGS_SECURITY_PASSWORD), "Clear-Text-Pin-2");
}

TEST_F(SettingsSecret, ClearTextIsAlsoProtectedWhenTheStoreIsDestroyed)
{
    std::string file = copyFixture("v4_clear_passwords.ini");
    // No sync() is called here: destroying the store has to write the protected form on its own.
    delete velk_settings_new_with_path(file.c_str());
    // "Clear-Text" begins both fixture passwords, so one search covers the two.
    EXPECT_EQ(fileText(file).find("Clear-Text"), std::string::npos);
}

TEST_F(SettingsSecret, ProtectedValueThatCannotBeOpenedReadsEmptyAndStaysInTheFile)
{
    {
        VelkSettings settings(velk_settings_new_with_path(path().c_str()));
        settings.setString(VELK_SETTINGS_POC_USER_PASSWORD, PASSWORD);
        settings.setString(VELK_SETTINGS_SECURITY_PASSWORD, PIN);
        ASSERT_TRUE(settings.sync());
    }
    auto keys = iniSection(path());
    // spoil edits the INI text it is given or, in the last case, replaces the key file on disk.
    // That replacement is not undone, so a case added after it would run with the wrong key.
    struct Case {
        const char* what;
        std::function<void(std::string&)> spoil;
    } cases[] = {
        {"values swapped between the two keys",
         [&](std::string& text) {
             // Both values are intact and sealed with the right key, but each stands under the
             // other's name. They must be refused because a value is bound to its setting.
             text = "[default]\nversion=4\npoc_user_password=" + keys["security_password"] +
                 "\nsecurity_password=" + keys["poc_user_password"] + "\n";
         }},
        {"a flipped character",
         [&](std::string& text) {
             // "poc_user_password=" has 18 characters, so 40 reaches the 23rd character of the raw
             // value. In the quoted form "@ByteArray(aead1:... the first 18 characters are prefix,
             // so the change falls in the encoded data. An A becomes B and anything else becomes
             // A, so the text does change.
             size_t at = text.find("poc_user_password=") + 40;
             text[at] = text[at] == 'A' ? 'B' : 'A';
         }},
        {"another key, last since it replaces the key",
         [&](std::string&) {
             unlink(keyPath().c_str());
             std::ofstream(keyPath()) << std::string(32, 'k');
             // The new file gets its mode from the umask. Without this call it could be refused
             // for its permissions, and the case would not test a wrong key.
             chmod(keyPath().c_str(), 0600);
         }},
    };
    const std::string original = fileText(path());
    int index = 0;
    for (const auto& c : cases) {
        // Each case starts from the unspoiled text, so changes to the INI file do not add up.
        std::string text = original;
        c.spoil(text);
        std::string file = path("spoiled-" + std::to_string(index++) + ".ini");
        std::ofstream(file) << text;
        // Taken before the store opens the file, as the reference for what must still be there
        // after the sync.
        const std::string spoiledValue = iniSection(file)["poc_user_password"];
        LogCapture log;
        {
            VelkSettings settings(velk_settings_new_with_path(file.c_str()));
            EXPECT_STREQ(settings.stringValue(VELK_SETTINGS_POC_USER_PASSWORD), "") << c.what;
            EXPECT_TRUE(log.contains("[settings]: Cannot open the protected value of 'poc_user_password'")) << c.what;
            // An unrelated change gives sync() something to write. The amplify_volume check below
            // proves that the file was rewritten and the unreadable value carried over, not that
            // the file was left alone.
            settings.setInt(VELK_SETTINGS_AMPLIFY_VOLUME, 3);
            EXPECT_TRUE(settings.sync());
        }
        // An unreadable value is not overwritten: with the right key it opens again.
        EXPECT_EQ(iniSection(file)["poc_user_password"], spoiledValue) << c.what;
        EXPECT_EQ(iniSection(file)["amplify_volume"], "3");
        expectNowhereInClear(file, log, {PASSWORD, PIN});
    }
}

TEST_F(SettingsSecret, KeyFileOpenToOthersIsRefusedAndNothingIsWrittenInClear)
{
    {
        VelkSettings settings(velk_settings_new_with_path(path().c_str()));
        settings.setString(VELK_SETTINGS_POC_USER_PASSWORD, "first");
        ASSERT_TRUE(settings.sync());
    }
    // Mode 0644 lets the group and others read the key, which is enough for it to be refused.
    ASSERT_EQ(chmod(keyPath().c_str(), 0644), 0);
    LogCapture log;
    VelkSettings settings(velk_settings_new_with_path(path().c_str()));
    EXPECT_STREQ(settings.stringValue(VELK_SETTINGS_POC_USER_PASSWORD), "");
    settings.setString(VELK_SETTINGS_POC_USER_PASSWORD, PASSWORD);
    EXPECT_FALSE(settings.sync());
    EXPECT_TRUE(log.contains("is open to other users"));
    EXPECT_TRUE(log.contains("[settings]: Cannot protect the value of 'poc_user_password'"));
    // Still held in memory, never in clear on disk.
    EXPECT_STREQ(settings.stringValue(VELK_SETTINGS_POC_USER_PASSWORD), PASSWORD);
    expectNowhereInClear(path(), log, {PASSWORD, "first"});

    // The same store is synced again once the mode is right. The value that could not be protected
    // before must still be pending and reach the disk now.
    ASSERT_EQ(chmod(keyPath().c_str(), 0600), 0);
    EXPECT_TRUE(settings.sync());
    VelkSettings reread(velk_settings_new_with_path(copyOf(path(), "copy.ini").c_str()));
    EXPECT_STREQ(reread.stringValue(VELK_SETTINGS_POC_USER_PASSWORD), PASSWORD);
}

TEST_F(SettingsSecret, EmptyPasswordIsStoredAsEmpty)
{
    {
        VelkSettings settings(velk_settings_new_with_path(path().c_str()));
        settings.setString(VELK_SETTINGS_POC_USER_PASSWORD, PASSWORD);
        ASSERT_TRUE(settings.sync());
        // A protected value is on disk by now, so the empty one has to replace it. It is stored as
        // plain empty text, not as a sealed empty string.
        settings.setString(VELK_SETTINGS_POC_USER_PASSWORD, "");
        ASSERT_TRUE(settings.sync());
    }
    EXPECT_EQ(iniSection(path())["poc_user_password"], "");
    VelkSettings reread(velk_settings_new_with_path(copyOf(path(), "copy.ini").c_str()));
    EXPECT_STREQ(reread.stringValue(VELK_SETTINGS_POC_USER_PASSWORD), "");
}

// A file and key written by an earlier build, whose cipher came from another crypto library: the
// stored form is the same, so it still opens, and a wrong associated label still refuses it.
TEST_F(SettingsSecret, ValueSealedByAnEarlierBuildStillOpens)
{
    const unsigned char key[32] = {0xcd, 0x99, 0x16, 0x87, 0xc6, 0x34, 0x1a, 0x07, 0xdb, 0xa7, 0x48,
                                   0x31, 0x0a, 0x16, 0x0e, 0x6f, 0xa4, 0xad, 0x64, 0x02, 0x98, 0x18,
                                   0x9e, 0x4a, 0xb2, 0xd1, 0x24, 0x17, 0x85, 0x9d, 0x08, 0x9d};
    // The key lies in a subdirectory that a new test directory does not have, and ofstream creates
    // no directories.
    QDir().mkpath(QFileInfo(QString::fromStdString(keyPath())).absolutePath());
    std::ofstream(keyPath(), std::ios::binary).write(reinterpret_cast<const char*>(key), sizeof key);
    ASSERT_EQ(chmod(keyPath().c_str(), 0600), 0);
    const std::string sealed = "aead1:ILhQCgXMDzJ0WhcUVqaQSY9X8RJS1aUCi/RZ4WYpgBF/edHJlVBgaxeaCPw=";
    // One sealed text stands under both names. It opens for poc_user_password, whose label it was
    // sealed with, and is refused for security_password.
    std::ofstream(path()) << "[default]\nversion=4\npoc_user_password=\"@ByteArray(" << sealed << ")\"\n"
                          << "security_password=\"@ByteArray(" << sealed << ")\"\n";
    LogCapture log;
    VelkSettings settings(velk_settings_new_with_path(path().c_str()));
    EXPECT_STREQ(settings.stringValue(VELK_SETTINGS_POC_USER_PASSWORD), "db970068a8635630");
    EXPECT_STREQ(settings.stringValue(VELK_SETTINGS_SECURITY_PASSWORD), "");
    EXPECT_TRUE(log.contains("[settings]: Cannot open the protected value of 'security_password'"));
}

TEST(SecretKeyFile, DefaultLocationIsInTheUserConfigurationDirectory)
{
    // The variable has to go first: it takes precedence over the configuration directory, and
    // SettingsTest::SetUp leaves it set in the process.
    unsetenv("VELK_SECRET_KEY_FILE");
    setenv("XDG_CONFIG_HOME", "/tmp/velk-config-home", 1);
    EXPECT_EQ(VelkSecret::keyFilePath().toStdString(), "/tmp/velk-config-home/quorin/razirur.key");
    setenv("VELK_SECRET_KEY_FILE", "/tmp/elsewhere.key", 1);
    EXPECT_EQ(VelkSecret::keyFilePath().toStdString(), "/tmp/elsewhere.key");
}

} // namespace
