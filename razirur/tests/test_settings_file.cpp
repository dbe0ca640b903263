/*
 * Checks the settings store against real ini files: defaults, migration to format 4, location
 * profiles, change listeners and the writing of pending values. Tests change a store, call sync or
 * let it go out of scope, then look at the raw file and often open a second store to see the
 * values as read back. Listener calls are collected in a shared journal, so that their order can
 * be compared. The write-failure tests make writing impossible, check the result and the log, then
 * remove the obstacle and sync again without setting the value a second time.
 */
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QStringList>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "file_size_limit.h"
#include "log_capture.h"
#include "test_settings_support.h"
#include "velk_settings.h"

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

namespace {

class SettingsFile : public SettingsTest {
protected:
    // Listeners get a pointer to this vector. As a fixture member it outlives the stores, which
    // are locals of the test bodies, so it still exists while a store is being destroyed.
    std::vector<ListenerCall> journal;
};

TEST_F(SettingsFile, NewFileIsWrittenOnlyAtSyncWithTheSixMigratedKeys)
{
    VelkSettings settings(velk_settings_new_with_path(path().c_str()));
    EXPECT_EQ(settings.intValue(VELK_SETTINGS_VERSION), 4);
    EXPECT_FALSE(settings.boolValue(VELK_SETTINGS_CONFIGURED));
    EXPECT_STREQ(settings.stringValue(VELK_SETTINGS_LOCATION_PROFILE), "SettingsProfile_Location_High");
    EXPECT_EQ(settings.intValue(VELK_SETTINGS_PRESENCE_LOCATION_THRESHOLD), 20);
    EXPECT_EQ(settings.intValue(VELK_SETTINGS_LOCATION_INTERVAL_MIN), 60);
    EXPECT_EQ(settings.intValue(VELK_SETTINGS_LOCATION_INTERVAL), 600);
    // The values above are held in memory only. Creating the store and reading from it must not
    // create the file.
    EXPECT_FALSE(fileExists(path()));

    EXPECT_TRUE(settings.sync());
    std::map<std::string, std::string> expected = {
        {"version", "4"},
        {"configured", "false"},
        {"location_profile", "SettingsProfile_Location_High"},
        {"presence_location_threshold", "20"},
        {"location_interval_min", "60"},
        {"location_interval", "600"},
    };
    // Comparing the whole map also fails on a seventh key, so a further default that starts to be
    // written into new files shows up here.
    EXPECT_EQ(iniSection(path()), expected);
    EXPECT_EQ(fileText(path()).find("[General]"), std::string::npos);
}

TEST_F(SettingsFile, PendingValuesReachTheFileWhenTheStoreIsDestroyed)
{
    {
        // The inner scope calls no sync, so the destruction of the store at its end has to write
        // both values.
        VelkSettings settings(velk_settings_new_with_path(path().c_str()));
        settings.setString(VELK_SETTINGS_SIP_PROXY_ADDRESS, "sip:proxy.example.net;transport=tcp");
        settings.setInt(VELK_SETTINGS_STILL_ALIVE_1, 25);
    }
    auto keys = iniSection(path());
    EXPECT_EQ(keys["sip_proxy_address"], "\"sip:proxy.example.net;transport=tcp\""); // quoted for the ";"
    EXPECT_EQ(keys["still_alive_1"], "25");

    // The copy has a path that no store in this process has opened, so the values have to come
    // from disk and not from anything cached for the original path.
    VelkSettings reread(velk_settings_new_with_path(copyOf(path(), "copy.ini").c_str()));
    EXPECT_STREQ(reread.stringValue(VELK_SETTINGS_SIP_PROXY_ADDRESS), "sip:proxy.example.net;transport=tcp");
    EXPECT_EQ(reread.intValue(VELK_SETTINGS_STILL_ALIVE_1), 25);
}

TEST_F(SettingsFile, TextsWithSpecialCharactersSurviveTheFile)
{
    // Each text strains a different rule of Qt's ini format: unquoted commas make a list, a
    // leading @ marks a typed value, a semicolon starts a comment and quotes need escaping,
    // non-ASCII bytes need an encoding, and outer spaces are trimmed unless quoted.
    const char* texts[] = {"a, b, c", "@ByteArray(x)", "semi;colon = \"quoted\"", "\xc3\xa4\xc3\xb6 \xe2\x82\xac", " padded "};
    {
        VelkSettings settings(velk_settings_new_with_path(path().c_str()));
        int key = VELK_SETTINGS_POC_USER_NICKNAME;
        for (const char* text : texts) {
            settings.setString(key, text);
            // Moves to the next of five keys, so texts[0] lands in the nickname and texts[4] in
            // the RCS server URL. The last branch repeats the RCS key, so a sixth text would
            // overwrite the fifth unless the chain is extended too.
            key = key == VELK_SETTINGS_POC_USER_NICKNAME ? VELK_SETTINGS_XCAP_ROOT_URI
                : key == VELK_SETTINGS_XCAP_ROOT_URI     ? VELK_SETTINGS_XCAP_DATA_DIR
                : key == VELK_SETTINGS_XCAP_DATA_DIR     ? VELK_SETTINGS_MESSAGE_DATABASE_DIR
                                                          : VELK_SETTINGS_RCS_SERVER_URL;
        }
        EXPECT_TRUE(settings.sync());
    }
    VelkSettings reread(velk_settings_new_with_path(copyOf(path(), "copy.ini").c_str()));
    EXPECT_STREQ(reread.stringValue(VELK_SETTINGS_POC_USER_NICKNAME), texts[0]);
    EXPECT_STREQ(reread.stringValue(VELK_SETTINGS_XCAP_ROOT_URI), texts[1]);
    EXPECT_STREQ(reread.stringValue(VELK_SETTINGS_XCAP_DATA_DIR), texts[2]);
    EXPECT_STREQ(reread.stringValue(VELK_SETTINGS_MESSAGE_DATABASE_DIR), texts[3]);
    EXPECT_STREQ(reread.stringValue(VELK_SETTINGS_RCS_SERVER_URL), texts[4]);
}

struct MigrationCase {
    const char* fixture;
    int logged;  // version in the migration line; -1 when no migration runs
    // Lists only the settings worth checking for this fixture. Numbers and booleans are given as
    // text, because the test reads every entry through stringValue.
    std::map<int, QByteArray> expected;
    // Tells whether poc_user_address is still in the file after the sync. In the table below the
    // rows that log version 1 or 0 end without it, while those that log 2, 3 or 7 keep it.
    bool legacyKeysAfterSync;
};

// GoogleTest finds this function through the namespace of its argument, so it has to stay beside
// the struct. Without it a failing case would be printed as raw bytes.
void PrintTo(const MigrationCase& c, std::ostream* os)
{
    *os << c.fixture;
}

class SettingsMigration : public SettingsFile, public ::testing::WithParamInterface<MigrationCase> {};

TEST_P(SettingsMigration, MigratesToFormatFour)
{
    const MigrationCase& c = GetParam();
    std::string file = copyFixture(c.fixture);
    // The capture must exist before the store, because the migration is logged while the store is
    // being created.
    LogCapture log;
    VelkSettings settings(velk_settings_new_with_path(file.c_str()));
    if (c.logged < 0) {
        EXPECT_FALSE(log.contains("Migrating"));
    } else {
        int line = log.find("[settings]: Migrating settings from version ");
        ASSERT_GE(line, 0);
        EXPECT_EQ(log.texts()[line], "[settings]: Migrating settings from version " + std::to_string(c.logged) + "\n");
    }
    for (const auto& entry : c.expected)
        EXPECT_EQ(QByteArray(settings.stringValue(entry.first)), entry.second) << velk_settings_name(entry.first);

    EXPECT_TRUE(settings.sync());
    auto keys = iniSection(file);
    // Checks both directions: the old key has to be there when the flag is true and gone when it
    // is false. The second old key below is checked only for absence.
    EXPECT_EQ(keys.count("poc_user_address") == 1, c.legacyKeysAfterSync);
    if (!c.legacyKeysAfterSync) {
        EXPECT_EQ(keys.count("poc_conference_factory_uri"), 0u);
    }
    // Every row ends at version 4, including the fixture that logs version 7 and the one whose
    // version is not a number and logs 0.
    EXPECT_EQ(keys["version"], "4");

    // What reached the file reads the same from disk.
    VelkSettings reread(velk_settings_new_with_path(copyOf(file, "reread.ini").c_str()));
    for (const auto& entry : c.expected)
        EXPECT_EQ(QByteArray(reread.stringValue(entry.first)), entry.second) << velk_settings_name(entry.first);
}

// What the high location profile sets, together with the final version. The v4 and v7 rows do not
// build on it, because those files keep the low profile through loading.
const std::map<int, QByteArray> HIGH = {
    {VELK_SETTINGS_LOCATION_PROFILE, "SettingsProfile_Location_High"},
    {VELK_SETTINGS_PRESENCE_LOCATION_THRESHOLD, "20"},
    {VELK_SETTINGS_LOCATION_INTERVAL_MIN, "60"},
    {VELK_SETTINGS_LOCATION_INTERVAL, "600"},
    {VELK_SETTINGS_VERSION, "4"},
};

// Takes the base by value, so the shared HIGH map stays unchanged. Where both maps hold a key, the
// entry from more wins.
std::map<int, QByteArray> with(std::map<int, QByteArray> base, const std::map<int, QByteArray>& more)
{
    for (const auto& entry : more)
        base[entry.first] = entry.second;
    return base;
}

// The rows show how the result depends on the starting version. Version 1 with a usable address
// ends with domain poc.example.net, user alice and scheme tel, while an address that cannot be
// parsed leaves the domain at kept.example.org and the user empty. Starting from 2 gives
// configured false, starting from 3 gives true. The v4 row expects no migration at all, so its
// interval of 900 and threshold of 35 have to come through untouched.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, SettingsMigration,
    ::testing::Values(
        MigrationCase{"v1_user_address.ini", 1,
                      with(HIGH, {{VELK_SETTINGS_POC_DOMAIN, "poc.example.net"},
                                  {VELK_SETTINGS_POC_USER, "alice"},
                                  {VELK_SETTINGS_POC_SCHEME, "tel"},
                                  {VELK_SETTINGS_CONFIGURED, "false"},
                                  {VELK_SETTINGS_SIP_PROXY_ADDRESS, "sip:proxy.example.net"}}),
                      false},
        MigrationCase{"v1_unparsable_address.ini", 1,
                      with(HIGH, {{VELK_SETTINGS_POC_DOMAIN, "kept.example.org"},
                                  {VELK_SETTINGS_POC_USER, ""},
                                  {VELK_SETTINGS_CONFIGURED, "false"}}),
                      false},
        MigrationCase{"v2.ini", 2,
                      with(HIGH, {{VELK_SETTINGS_CONFIGURED, "false"}, {VELK_SETTINGS_POC_USER, ""}}), true},
        MigrationCase{"v3.ini", 3,
                      with(HIGH, {{VELK_SETTINGS_CONFIGURED, "true"}, {VELK_SETTINGS_POC_DOMAIN, ""}}), true},
        MigrationCase{"v4.ini", -1,
                      {{VELK_SETTINGS_CONFIGURED, "true"},
                       {VELK_SETTINGS_LOCATION_PROFILE, "SettingsProfile_Location_Low"},
                       {VELK_SETTINGS_PRESENCE_LOCATION_THRESHOLD, "35"},
                       {VELK_SETTINGS_LOCATION_INTERVAL_MIN, "600"},
                       {VELK_SETTINGS_LOCATION_INTERVAL, "900"},
                       {VELK_SETTINGS_RTP_PORT_START, "41000"},
                       {VELK_SETTINGS_VERSION, "4"}},
                      false},
        MigrationCase{"v7.ini", 7,
                      {{VELK_SETTINGS_CONFIGURED, "true"},
                       {VELK_SETTINGS_LOCATION_PROFILE, "SettingsProfile_Location_Low"},
                       {VELK_SETTINGS_LOCATION_INTERVAL_MIN, "600"},
                       {VELK_SETTINGS_POC_USER, ""},
                       {VELK_SETTINGS_VERSION, "4"}},
                      true},
        MigrationCase{"version_not_a_number.ini", 0,
                      with(HIGH, {{VELK_SETTINGS_POC_DOMAIN, "poc.example.net"},
                                  {VELK_SETTINGS_POC_USER, "frank"},
                                  {VELK_SETTINGS_CONFIGURED, "false"}}),
                      false}),
    [](const ::testing::TestParamInfo<MigrationCase>& info) {
        // GoogleTest allows only letters, digits and underscores in a case name, so v4.ini becomes
        // v4_ini. Names must also be unique, so two fixtures may not differ in punctuation alone.
        std::string name = info.param.fixture;
        // The cast in the loop matters because isalnum is undefined for negative values, which a
        // plain char can hold.
        for (char& ch : name)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

TEST_F(SettingsFile, CurrentFileIsLeftExactlyAsItIs)
{
    std::string file = copyFixture("v4.ini");
    // The full text is kept, not the parsed keys, so that even a rewrite with the same values in
    // another order or layout would be noticed.
    const std::string before = fileText(file);
    LogCapture log;
    {
        VelkSettings settings(velk_settings_new_with_path(file.c_str()));
        // Reading a setting must not queue it for writing, so a read is made before the sync.
        EXPECT_FALSE(settings.boolValue(VELK_SETTINGS_PRESENCE_LOCATION_ENABLED));
        EXPECT_TRUE(settings.sync());
    }
    EXPECT_EQ(fileText(file), before);
    // A store logs such a line when a setting is changed, so finding none shows that loading the
    // file set nothing.
    for (const auto& line : log.texts())
        EXPECT_EQ(line.find("Setting '"), std::string::npos) << line;
}

TEST_F(SettingsFile, ProfilesAreDefinedInOrderAndAppliedBeforeTheProfileSettingsListeners)
{
    LogCapture log;
    VelkSettings settings(velk_settings_new_with_path(path().c_str()));
    EXPECT_TRUE(log.contains("[settings]: [location_profile]: Added new profile 'SettingsProfile_Location_High'\n"));
    QList<const char*> names = settings.profileNames(VELK_SETTINGS_LOCATION_PROFILE);
    ASSERT_EQ(names.size(), 3);
    EXPECT_STREQ(names[0], "SettingsProfile_Location_High");
    EXPECT_STREQ(names[1], "SettingsProfile_Location_Medium");
    EXPECT_STREQ(names[2], "SettingsProfile_Location_Low");
    EXPECT_TRUE(settings.profileNames(VELK_SETTINGS_PRESENCE_LOCATION_ENABLED).isEmpty());

    // The profile setting gets its listener first, yet its call is expected last in the journal.
    // The order therefore comes from how a profile is applied and not from the order in which
    // listeners were added.
    for (int key : {VELK_SETTINGS_LOCATION_PROFILE, VELK_SETTINGS_PRESENCE_LOCATION_THRESHOLD,
                    VELK_SETTINGS_LOCATION_INTERVAL_MIN, VELK_SETTINGS_LOCATION_INTERVAL})
        settings.addChangeCallback(key, new RecordingListener(velk_settings_name(key), &journal));
    // Creating the store has already logged the added profiles. Those lines must go, because the
    // complete log is compared below.
    log.clear();
    // The name is given in lower case on purpose: the profile is found regardless of case, but the
    // setting keeps the text exactly as it was passed in.
    settings.setString(VELK_SETTINGS_LOCATION_PROFILE, "settingsprofile_location_medium");
    // A listener on the profile can rely on the three dependent settings being in place already.
    // They are reported even when the value stays the same: in a new file the threshold is 20 and
    // the interval 600 before the medium profile sets them to 20 and 600 again, and only the
    // minimum interval moves, from 60 to 300.
    EXPECT_THAT(tagsOf(journal), ElementsAre("presence_location_threshold:14", "location_interval_min:52",
                                             "location_interval:45", "location_profile:54"));
    EXPECT_STREQ(settings.stringValue(VELK_SETTINGS_LOCATION_PROFILE), "settingsprofile_location_medium");
    EXPECT_EQ(settings.intValue(VELK_SETTINGS_LOCATION_INTERVAL_MIN), 300);
    EXPECT_THAT(log.texts(),
                ElementsAre("[settings]: Setting 'location_profile' set to 'settingsprofile_location_medium'\n",
                            "[settings]: Found '3' profiles for 'location_profile'\n",
                            "[settings]: Applying profile 'SettingsProfile_Location_Medium' with '3' associated settings\n",
                            "[settings]: Setting 'presence_location_threshold' set to '20'\n",
                            "[settings]: Setting 'location_interval_min' set to '300'\n",
                            "[settings]: Setting 'location_interval' set to '600'\n"));
}

TEST_F(SettingsFile, UnknownProfileNameIsKeptAndChangesNothingElse)
{
    VelkSettings settings(velk_settings_new_with_path(path().c_str()));
    settings.setString(VELK_SETTINGS_LOCATION_PROFILE, "SettingsProfile_Location_Low");
    // Added after the low profile was applied, so that the journal holds only what the unknown
    // name causes.
    settings.addChangeCallback(VELK_SETTINGS_ALL, new RecordingListener("all", &journal));
    LogCapture log;
    settings.setString(VELK_SETTINGS_LOCATION_PROFILE, "SettingsProfile_Location_Ultra");
    EXPECT_TRUE(log.contains("[settings]: Profile 'SettingsProfile_Location_Ultra' not found for setting 'location_profile'\n"));
    EXPECT_THAT(tagsOf(journal), ElementsAre("all:54"));
    EXPECT_STREQ(settings.stringValue(VELK_SETTINGS_LOCATION_PROFILE), "SettingsProfile_Location_Ultra");
    // The 600 was set by the low profile. Falling back to the high profile would give 60, and to
    // the medium one 300.
    EXPECT_EQ(settings.intValue(VELK_SETTINGS_LOCATION_INTERVAL_MIN), 600);
}

TEST_F(SettingsFile, AddingAProfileOfAnExistingNameReplacesItsSettings)
{
    VelkSettings settings(velk_settings_new_with_path(path().c_str()));
    VelkSettingsProfile high("SettingsProfile_Location_High");
    high.set(VELK_SETTINGS_LOCATION_INTERVAL_MIN, QVariant(90));
    high.set(VELK_SETTINGS_LOCATION_INTERVAL_MIN, QVariant(120)); // replaces, does not append
    LogCapture log;
    // The name matches an existing profile exactly, so the count stays at three. The log speaks of
    // 1 setting because the second set call replaced the 90 with 120.
    settings.data()->addProfile(VELK_SETTINGS_LOCATION_PROFILE, high);
    EXPECT_TRUE(log.contains("[settings]: [location_profile]: Overrided profile 'SettingsProfile_Location_High' with 1 settings\n"));
    EXPECT_EQ(settings.profileNames(VELK_SETTINGS_LOCATION_PROFILE).size(), 3);
    // The exact-case name is a different profile, appended at the end.
    settings.data()->addProfile(VELK_SETTINGS_LOCATION_PROFILE, VelkSettingsProfile("settingsprofile_location_high"));
    EXPECT_EQ(settings.profileNames(VELK_SETTINGS_LOCATION_PROFILE).size(), 4);

    // The replaced profile no longer carries a threshold, so the 77 has to survive its use. The
    // built-in high profile would have put it back to 20.
    settings.setInt(VELK_SETTINGS_PRESENCE_LOCATION_THRESHOLD, 77);
    settings.addChangeCallback(VELK_SETTINGS_ALL, new RecordingListener("all", &journal));
    // Two profiles now match this name when case is ignored. The appended one is empty, so the 120
    // below shows that the earlier entry was applied.
    settings.setString(VELK_SETTINGS_LOCATION_PROFILE, "SettingsProfile_Location_High");
    EXPECT_THAT(tagsOf(journal), ElementsAre("all:52", "all:54"));
    EXPECT_EQ(settings.intValue(VELK_SETTINGS_LOCATION_INTERVAL_MIN), 120);
    EXPECT_EQ(settings.intValue(VELK_SETTINGS_PRESENCE_LOCATION_THRESHOLD), 77);
}

TEST_F(SettingsFile, SyncReadsBackWhatAnotherWriterChanged)
{
    VelkSettings settings(velk_settings_new_with_path(path().c_str()));
    ASSERT_TRUE(settings.sync());
    // This pointer is used again after the sync has changed the setting. Text that was handed out
    // earlier has to stay readable and keep its old content.
    const char* before = settings.stringValue(VELK_SETTINGS_POC_DOMAIN);
    {
        // Written as another program would, not through this process's settings objects.
        std::string text = fileText(path());
        // The old text is read first because opening with trunc empties the file. The new key goes
        // after the last line and so joins the section already there, and the temporary stream is
        // closed at the end of the statement, before the sync.
        std::ofstream(path(), std::ios::trunc) << text << "poc_domain=changed.example.net\n";
    }
    EXPECT_TRUE(settings.sync());
    EXPECT_STREQ(settings.stringValue(VELK_SETTINGS_POC_DOMAIN), "changed.example.net");
    EXPECT_STREQ(before, "");
}

TEST_F(SettingsFile, FailedWriteIsLoggedAndReportedAndRetried)
{
    // A settings path below a regular file cannot be written, not even by root.
    std::string blocker = path("blocker");
    { std::ofstream(blocker) << "x"; }
    std::string file = blocker + "/settings.ini";
    VelkSettings settings(velk_settings_new_with_path(file.c_str()));
    settings.setString(VELK_SETTINGS_POC_USER, "mallory");
    LogCapture log;
    EXPECT_FALSE(settings.sync());
    int line = log.find("[settings]: Cannot write settings file '");
    ASSERT_GE(line, 0);
    EXPECT_EQ(log.lines()[line].level, 4);
    // A failed sync must not drop the value, or the later retry would have nothing to write.
    EXPECT_STREQ(settings.stringValue(VELK_SETTINGS_POC_USER), "mallory");

    // Once the location can be written, the values kept in memory reach the file.
    ASSERT_EQ(unlink(blocker.c_str()), 0);
    ASSERT_EQ(mkdir(blocker.c_str(), 0700), 0);
    EXPECT_TRUE(settings.sync());
    EXPECT_EQ(iniSection(file)["poc_user"], "mallory");
}

/* A disk that fills up while the file is written: the sync fails and says so, the last good
 * file stays whole, and the values reach the file once there is room. */
TEST_F(SettingsFile, WriteOnAFullDiskKeepsTheLastGoodFile)
{
    std::string file = path("settings.ini");
    VelkSettings settings(velk_settings_new_with_path(file.c_str()));
    settings.setString(VELK_SETTINGS_POC_USER, "alice");
    ASSERT_TRUE(settings.sync());
    const std::string before = fileText(file);
    // The 4000 extra characters make the new content larger than the last good file, whose size is
    // used as the limit below, so the write cannot complete.
    settings.setString(VELK_SETTINGS_SIP_USER_AGENT_IDENTIFIER, std::string(4000, 'u').c_str());
    LogCapture log;
    {
        // The limit applies to this inner scope only. The second sync further down runs without it
        // and has to succeed.
        FileSizeLimit full(before.size());
        EXPECT_FALSE(settings.sync());
    }
    EXPECT_TRUE(log.contains("[settings]: Cannot write settings file '"));
    EXPECT_EQ(fileText(file), before);
    EXPECT_TRUE(settings.sync());
    EXPECT_EQ(iniSection(file)["sip_user_agent_identifier"], std::string(4000, 'u'));
    EXPECT_EQ(iniSection(file)["poc_user"], "alice");
    // Dot files are listed because an unfinished temporary file would be hidden from an ordinary
    // listing. The failed write and the successful one must both leave none.
    const QStringList left = QDir(QString::fromStdString(path(""))).entryList({".*"}, QDir::Files | QDir::Hidden);
    EXPECT_TRUE(left.isEmpty()) << "left behind: " << left.join(", ").toStdString();
}

/* A write that gives the file the same size within the same millisecond as the one before:
 * the settings class, which reads a file again only when its size or time differ, must still
 * see the new values, in the store that wrote them and in a new one. */
TEST_F(SettingsFile, ValuesWrittenAreReadBackHoweverQuicklyTheFileChanges)
{
    std::string file = path("settings.ini");
    // Whether two writes fall into the same millisecond is a matter of timing, so a single round
    // could pass by luck.
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        { std::ofstream(file) << "[default]\nversion=4\nrtp_port_start=41000\n"; }
        VelkSettings settings(velk_settings_new_with_path(file.c_str()));
        // Both port numbers have five digits, so replacing 41000 by 42000 keeps the file size the
        // same.
        settings.setInt(VELK_SETTINGS_RTP_PORT_START, 42000);
        ASSERT_TRUE(settings.sync());
        EXPECT_EQ(settings.intValue(VELK_SETTINGS_RTP_PORT_START), 42000);
        // Opens the same path and not a copy, unlike the other tests, because stale content
        // remembered for this very path is what the test looks for.
        VelkSettings again(velk_settings_new_with_path(file.c_str()));
        ASSERT_EQ(again.intValue(VELK_SETTINGS_RTP_PORT_START), 42000);
    }
}

/* Runs in a child process that cannot write the file (root drops to an unprivileged user, whom
 * permissions bind). Returns 0 when every expectation holds. */
int readOnlyScenario(const std::string& dirPath, const std::string& file)
{
    // The group has to be dropped before the user, since a process that has given up root may no
    // longer change its group. Every step returns its own number, because a failed expectation in
    // the child would not reach the parent, while the exit code does.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
        return 10;
    // If the file were still writable, the failure expected below would not occur and the scenario
    // would prove nothing.
    if (access(file.c_str(), W_OK) == 0)
        return 11;
    LogCapture log;
    VelkSettingsData* store = velk_settings_new_with_path(file.c_str());
    VelkSettings settings(store);
    if (settings.intValue(VELK_SETTINGS_RTP_PORT_START) != 41000 || settings.boolValue(VELK_SETTINGS_PRESENCE_LOCATION_ENABLED))
        return 12;
    if (!settings.sync()) // nothing pending: nothing to write
        return 13;
    settings.setInt(VELK_SETTINGS_RTP_PORT_START, 42000);
    if (settings.sync() || !log.contains("[settings]: Cannot write settings file '"))
        return 14;
    // The new value stays in force in memory although it could not be written.
    if (settings.intValue(VELK_SETTINGS_RTP_PORT_START) != 42000)
        return 15;
    // The process can do this because it owns both entries. The directory is opened as well as the
    // file, so that a write which creates a new file and renames it into place also works.
    if (chmod(dirPath.c_str(), 0755) != 0 || chmod(file.c_str(), 0644) != 0)
        return 16;
    if (!settings.sync() || iniSection(file)["rtp_port_start"] != "42000")
        return 17;
    return 0;
}

TEST_F(SettingsFile, ReadOnlyFileIsReadAndItsFailedWriteReported)
{
    std::string ro = path("ro");
    ASSERT_EQ(mkdir(ro.c_str(), 0755), 0);
    std::string file = ro + "/settings.ini";
    ASSERT_TRUE(QFile::copy(QString::fromStdString(copyFixture("v4.ini", "source.ini")), QString::fromStdString(file)));
    // As root, the child changes to another user. It then needs to pass through the temporary
    // directory, and it must own the directory and the file to change their modes later.
    if (geteuid() == 0) {
        ASSERT_EQ(chmod(path("").c_str(), 0755), 0);
        ASSERT_EQ(chown(ro.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(chmod(file.c_str(), 0444), 0);
    // Write permission on the file alone does not stop it from being replaced by a rename, so the
    // directory is made read-only too. This comes last, because the copy above needs a writable
    // directory.
    ASSERT_EQ(chmod(ro.c_str(), 0555), 0);
    // The scenario runs in a child process, so giving up root does not affect later tests. Ending
    // it with _exit skips the destructors and exit handlers that belong to the parent.
    EXPECT_EXIT(_exit(readOnlyScenario(ro, file)), ::testing::ExitedWithCode(0), "");
    // If the child stopped early the directory is still read-only, and an ordinary user could not
    // delete the file in it during cleanup.
    chmod(ro.c_str(), 0755);
}

} // namespace
