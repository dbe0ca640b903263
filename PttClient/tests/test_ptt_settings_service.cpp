// The typed settings access over a real core and its INI file: the login, the protected
// password, empty texts, profiles, the own user and the change listeners.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include "qstring_print.h"
#include "services_support.h"
#include "settings_service.h"
#include "string_table.h"
#include "velk.h"

namespace {

// The tests play no sound, so this ignores the buffer and returns 0 for every call.
int noAudio(int, int, int16_t*)
{
    return 0;
}

void noEvent(int, intptr_t, intptr_t, void*) {}

// Each test gets a temporary folder and in it an INI file of its own, so no setting leaks from one
// test to the next. open() and close() are apart from SetUp and TearDown so that a test can close
// the core and open a second one on the same file.
class Settings : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(StringTable::main().loadApplicationTexts()); }
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        velk_init(noEvent, noAudio);
        open();
    }
    void TearDown() override
    {
        // The core is freed before velk_deinit, the reverse of the order in SetUp.
        close();
        velk_deinit();
    }
    void open()
    {
        // The path is set before velk_new so that the new core works on the test's own file. The
        // UTF-8 bytes are a temporary that lasts only until this call returns.
        velk_set_settings_path(path().toUtf8().constData());
        core = velk_new();
        ASSERT_NE(core, nullptr);
        service = SettingsService::initWithVelk(core);
        ASSERT_NE(service, nullptr);
    }
    void close()
    {
        // The service was made over this core, so it goes first, while the core still exists.
        service.reset();
        if (core)
            velk_free(core);
        // A test may call close() itself. With the pointer null, the close() in TearDown does not
        // free the core a second time.
        core = nullptr;
    }
    QString path() const { return dir.filePath("ptt_settings.ini"); }
    // Reads the file past the service and the core, to show what was really written. A name that
    // is not in the "default" section gives an empty text, the same as a stored empty one.
    QString fileValue(const QString& name) const
    {
        return QSettings(path(), QSettings::IniFormat).value("default/" + name).toString();
    }
    // The raw file, for searches that must not depend on a key's name. A file that does not open
    // gives an empty array.
    QByteArray fileBytes() const
    {
        QFile file(path());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Removes the folder when the fixture is destroyed, which is after TearDown has freed the
    // core.
    QTemporaryDir dir;
    velk* core = nullptr;
    std::unique_ptr<SettingsService> service;
};

TEST_F(Settings, NoCoreGivesNoService)
{
    EXPECT_EQ(SettingsService::initWithVelk(nullptr), nullptr);
}

TEST_F(Settings, SavingALoginSetsTheNicknameOnlyWhileItIsEmptyAndWritesTheFile)
{
    struct Case {
        const char* storedNickname;
        const char* expectedNickname;
    } cases[] = {{"", "alice"}, {"Ally", "Ally"}};
    // Both cases run on one core. The second begins with the nickname "alice" left by the first,
    // and setString replaces it with "Ally" before the login is saved.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.storedNickname);
        service->setString(VELK_SETTINGS_POC_USER_NICKNAME, c.storedNickname);
        service->saveLogin("alice", "pw");
        EXPECT_EQ(service->string(VELK_SETTINGS_POC_USER_NICKNAME), c.expectedNickname);
        // Without a sync of our own, the file already holds the login.
        EXPECT_EQ(fileValue("poc_user"), "alice");
        EXPECT_EQ(fileValue("poc_user_nickname"), c.expectedNickname);
    }
}

TEST_F(Settings, ThePasswordIsNeverInTheFileInClear)
{
    const QString password = "Wh1sper-Only-Here";
    service->saveLogin("alice", password);
    EXPECT_EQ(service->string(VELK_SETTINGS_POC_USER_PASSWORD), password);
    EXPECT_FALSE(fileBytes().contains(password.toUtf8()));
    // Plain Base64 would hide the password from the search above but anyone could decode it, so it
    // counts as clear text too.
    EXPECT_FALSE(fileBytes().contains(password.toUtf8().toBase64()));
    // And it comes back from the protected store when the file is opened again.
    close();
    open();
    EXPECT_EQ(service->string(VELK_SETTINGS_POC_USER_PASSWORD), password);
    EXPECT_FALSE(fileBytes().contains(password.toUtf8()));
}

TEST_F(Settings, TextsWithoutValueAreEmptyNeverAbsent)
{
    const QString url = service->string(VELK_SETTINGS_RCS_SERVER_URL);
    EXPECT_TRUE(url.isEmpty());
    // A null QString is also empty, so the check above alone would not tell the two apart.
    EXPECT_FALSE(url.isNull());
    service->setString(VELK_SETTINGS_POC_DOMAIN, "poc.test");
    // A null C string leaves the stored value as it was: the domain is still "poc.test"
    // afterwards, neither cleared nor made empty.
    service->setCString(VELK_SETTINGS_POC_DOMAIN, nullptr);
    EXPECT_EQ(service->string(VELK_SETTINGS_POC_DOMAIN), "poc.test");
    service->setCString(VELK_SETTINGS_POC_DOMAIN, "other.test");
    EXPECT_EQ(service->string(VELK_SETTINGS_POC_DOMAIN), "other.test");
}

TEST_F(Settings, TypedValuesRoundTrip)
{
    service->setInt(VELK_SETTINGS_PRESENCE_LOCATION_THRESHOLD, 75);
    EXPECT_EQ(service->intValue(VELK_SETTINGS_PRESENCE_LOCATION_THRESHOLD), 75);
    // Both states are written, so a getter stuck on one value fails in one of the two rounds. The
    // named accessor and the generic isSet must agree on the same key.
    for (bool on : {true, false}) {
        service->setUseWired(on);
        EXPECT_EQ(service->useWired(), on);
        EXPECT_EQ(service->isSet(VELK_SETTINGS_USE_WIRED), on);
    }
}

TEST_F(Settings, ASettingTheServerDoesNotMentionIsEnabled)
{
    for (int key : {VELK_SETTINGS_PRESENCE_LOCATION_ENABLED, VELK_SETTINGS_FLOOR_GRANTED_SOUND, VELK_SETTINGS_AUTOCONNECT})
        EXPECT_TRUE(service->isEnabled(key)) << key;
}

TEST_F(Settings, OnlyAProfileSettingHasOptions)
{
    // The options are raw string-table keys, not translated texts, and run from high to low.
    EXPECT_EQ(service->options(VELK_SETTINGS_LOCATION_PROFILE),
              QStringList({"SettingsProfile_Location_High", "SettingsProfile_Location_Medium",
                           "SettingsProfile_Location_Low"}));
    EXPECT_TRUE(service->options(VELK_SETTINGS_POC_DOMAIN).isEmpty());
}

TEST_F(Settings, TheOwnUserIsTheStoredAccount)
{
    service->setString(VELK_SETTINGS_POC_USER, "alice");
    service->setString(VELK_SETTINGS_POC_DOMAIN, "poc.test");
    const VelkUser me = service->user();
    EXPECT_STREQ(me.uri(), "sip:alice@poc.test");
    EXPECT_STREQ(me.name(), localized("Group_Me").toUtf8().constData());
    EXPECT_EQ(me.accessRule(), VELK_ACCESS_RULE_NEITHER);
}

TEST_F(Settings, RemovingAnObserverRemovesAllItsListenersAndNoOthers)
{
    int first = 0, second = 0, everything = 0;
    // Only the addresses of these two serve, as the observers' identities; their values play no
    // part.
    const int a = 1, b = 2;
    service->addListenerToKey(VELK_SETTINGS_POC_DOMAIN, &a, [&] { ++first; });
    service->addListenerToKey(VELK_SETTINGS_POC_USER, &a, [&] { ++first; });
    service->addListenerToKey(VELK_SETTINGS_POC_DOMAIN, &b, [&] { ++second; });
    service->addListenerToKey(VELK_SETTINGS_ALL, &b, [&] { ++everything; });

    service->setString(VELK_SETTINGS_POC_DOMAIN, "one.test");
    service->setString(VELK_SETTINGS_POC_USER, "one");
    // Two writes were made, one to each key. The first observer listens to both keys and counts 2,
    // the second hears only the domain and counts 1, and the listener to all settings counts 2.
    EXPECT_EQ(first, 2);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(everything, 2);

    service->removeObserver(&a);
    service->setString(VELK_SETTINGS_POC_DOMAIN, "two.test");
    service->setString(VELK_SETTINGS_POC_USER, "two");
    // After the removal the first observer stays at 2, while the same two writes take the others
    // from 1 to 2 and from 2 to 4.
    EXPECT_EQ(first, 2);
    EXPECT_EQ(second, 2);
    EXPECT_EQ(everything, 4);
}

TEST_F(Settings, AListenerRunsOnTheWritingThreadBeforeTheWriteReturns)
{
    std::atomic<bool> heard{false};
    std::thread::id listenerThread;
    const int observer = 0;
    service->addListenerToKey(VELK_SETTINGS_FLOOR_TAKEN_SOUND, &observer, [&] {
        listenerThread = std::this_thread::get_id();
        heard = true;
    });
    std::thread::id writer;
    std::thread([&] {
        writer = std::this_thread::get_id();
        // Writes the opposite of the stored state, so the write is a change whatever the default
        // is.
        service->setBool(VELK_SETTINGS_FLOOR_TAKEN_SOUND, !service->isSet(VELK_SETTINGS_FLOOR_TAKEN_SOUND));
        // Checked on the writing thread straight after the write, so a listener queued for later
        // would fail here. The join below comes before the thread ids are compared.
        EXPECT_TRUE(heard.load());
    }).join();
    EXPECT_EQ(listenerThread, writer);
}

TEST_F(Settings, AnObserverMayRemoveItselfFromItsOwnListener)
{
    int calls = 0;
    const int observer = 0;
    SettingsService* settings = service.get();
    // The observer is captured by reference because its address is its identity: a copy in the
    // closure would have another address and the removal would not match. The removal is the last
    // statement, so the listener uses none of its captures after it.
    service->addListenerToKey(VELK_SETTINGS_POC_DOMAIN, &observer, [&calls, settings, &observer] {
        ++calls;
        settings->removeObserver(&observer);
    });
    service->setString(VELK_SETTINGS_POC_DOMAIN, "first.test");
    service->setString(VELK_SETTINGS_POC_DOMAIN, "second.test");
    // The first write runs the listener, which removes itself, and the second finds nobody
    // listening.
    EXPECT_EQ(calls, 1);
}

} // namespace
