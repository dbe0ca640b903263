/*
 * Checks the settings store through its C functions, its C++ handle and the store object itself.
 * The fixture opens a store for each of its tests and wraps it in a handle that keeps it alive.
 * Recording listeners write into the fixture's journal and LogCapture collects log lines, so tests
 * can compare exactly who was told what, and in which order. Beyond plain reads and writes, the
 * tests pin down type checks, listener ownership, the lifetime of returned strings, and the
 * behaviour on null or unknown input.
 */
#include <cstring>
#include <malloc.h>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_capture.h"
#include "test_settings_support.h"
#include "velk_log.h"
#include "velk_settings.h"

using ::testing::ElementsAre;

namespace {

TEST(SettingsKeys, NamesOfIdentifiersAndOfEveryOtherNumber)
{
    // Key 20 is a gap: its neighbours 19 and 21 have names. The gap, negative numbers and numbers
    // past 54 all give the text "(invalid)" and not null, so a name can be printed without a
    // check.
    struct Case {
        int key;
        const char* name;
    } cases[] = {
        {0, "configured"},           {6, "poc_user_password"}, {19, "floor_revoke_sound"},
        {20, "(invalid)"},           {21, "poc_scheme"},       {24, "version"},
        {46, "security_password"},   {54, "location_profile"}, {55, "(invalid)"},
        {56, "(invalid)"},           {-1, "(invalid)"},        {1000, "(invalid)"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(velk_settings_name(c.key), c.name) << c.key;
}

TEST(SettingsKeys, TableHoldsFiftyFourSettingsWhoseDefaultsHaveTheirOwnType)
{
    int settings = 0;
    // The range starts below zero and runs well past 54, so a number wrongly taken for a setting
    // would change the count. Keys 0 to 54 without the gap at 20 make 54.
    for (int key = -5; key < 70; ++key) {
        if (!velk_settings_is_key(key))
            continue;
        ++settings;
        const VelkSettingsRow& row = velk_settings_row(key);
        // setValue ignores a value of another type than the declared one, so a default with the
        // wrong type could not be written back.
        EXPECT_EQ(row.defaultValue.type(), row.type) << row.name;
        EXPECT_TRUE(row.type == QVariant::Bool || row.type == QVariant::Int || row.type == QVariant::String) << row.name;
    }
    EXPECT_EQ(settings, 54);
    EXPECT_FALSE(velk_settings_is_key(VELK_SETTINGS_ALL));
}

// The handle takes over the reference that creating the store returns. The raw pointer next to it
// serves the C functions and the store's own methods.
class SettingsStore : public SettingsTest {
protected:
    void SetUp() override
    {
        SettingsTest::SetUp();
        store = velk_settings_new_with_path(path().c_str());
        handle = VelkSettings(store);
    }

    // Valid only while a handle refers to the store. Tests that reset `handle` must not use this
    // pointer afterwards.
    VelkSettingsData* store = nullptr;
    VelkSettings handle;
    std::vector<ListenerCall> journal;
};

TEST_F(SettingsStore, EmptyFileReadsEveryDefault)
{
    // The migration of a new file stores these; every other setting is untouched.
    const QList<int> migrated = {VELK_SETTINGS_CONFIGURED, VELK_SETTINGS_VERSION, VELK_SETTINGS_LOCATION_PROFILE,
                                 VELK_SETTINGS_PRESENCE_LOCATION_THRESHOLD, VELK_SETTINGS_LOCATION_INTERVAL_MIN,
                                 VELK_SETTINGS_LOCATION_INTERVAL};
    for (int key = 0; key < VELK_SETTINGS_TABLE_SIZE; ++key) {
        if (!velk_settings_is_key(key) || migrated.contains(key))
            continue;
        const VelkSettingsRow& row = velk_settings_row(key);
        // String settings land in the default branch; the table test above shows that no fourth
        // type exists.
        switch (row.type) {
        case QVariant::Bool:
            EXPECT_EQ(velk_settings_get_bool(store, key), row.defaultValue.toBool()) << row.name;
            break;
        case QVariant::Int:
            EXPECT_EQ(velk_settings_get_int(store, key), row.defaultValue.toInt()) << row.name;
            break;
        default:
            EXPECT_STREQ(velk_settings_get_string(store, key), row.defaultValue.toString().toUtf8().constData())
                << row.name;
        }
    }
    // These values are written out because the loop takes its expectations from the same table as
    // the store, and so would not notice a default that was changed by mistake.
    EXPECT_EQ(velk_settings_get_int(store, VELK_SETTINGS_RTP_PORT_END), 65534);
    EXPECT_EQ(velk_settings_get_int(store, VELK_SETTINGS_PRESENCE_STATUS), 3);
    EXPECT_STREQ(velk_settings_get_string(store, VELK_SETTINGS_SIP_INSTANCE_ID), "{00000000-0000-0000-0000-000000000000}");
    EXPECT_STREQ(velk_settings_get_string(store, VELK_SETTINGS_POC_SCHEME), "sip");
    EXPECT_TRUE(velk_settings_get_bool(store, VELK_SETTINGS_PRESENCE_LOCATION_ENABLED));
    EXPECT_EQ(velk_settings_get_int(store, VELK_SETTINGS_RTP_PORT_START), 40000);
    // A string setting without a default is an empty text, not a missing value.
    EXPECT_EQ(store->value(VELK_SETTINGS_POC_USER).type(), QVariant::ByteArray);
    EXPECT_STREQ(velk_settings_get_string(store, VELK_SETTINGS_POC_USER), "");
}

TEST_F(SettingsStore, StoringEachDefaultBackIsAccepted)
{
    store->addChangeCallback(VELK_SETTINGS_ALL, new RecordingListener("all", &journal));
    int settings = 0;
    for (int key = 0; key < VELK_SETTINGS_TABLE_SIZE; ++key) {
        if (!velk_settings_is_key(key))
            continue;
        ++settings;
        store->setValue(key, velk_settings_row(key).defaultValue);
    }
    // For 54 settings this is 57 entries. The listener for all keys also hears the three writes
    // made inside the setValue call for location_profile.
    EXPECT_EQ(int(journal.size()), settings + 3); // location_profile also applies its profile
}

TEST_F(SettingsStore, WritesOfAnotherTypeOrUnknownIdentifierAreIgnoredSilently)
{
    // The type has to match exactly and nothing is converted: the integer 0 is refused for a bool,
    // and an unsigned or 64-bit 41000 for an int. A string setting takes a QString but refuses a
    // QByteArray, although reading it gives a QByteArray.
    struct Case {
        int key;
        QVariant value;
    } cases[] = {
        {VELK_SETTINGS_PRESENCE_LOCATION_ENABLED, QVariant(0)},
        {VELK_SETTINGS_PRESENCE_LOCATION_ENABLED, QVariant(QString("false"))},
        {VELK_SETTINGS_RTP_PORT_START, QVariant(true)},
        {VELK_SETTINGS_RTP_PORT_START, QVariant(QString("41000"))},
        {VELK_SETTINGS_RTP_PORT_START, QVariant(qlonglong(41000))},
        {VELK_SETTINGS_RTP_PORT_START, QVariant(41000u)},
        {VELK_SETTINGS_POC_USER, QVariant(QByteArray("bytes"))},
        {VELK_SETTINGS_POC_USER, QVariant(7)},
        {VELK_SETTINGS_POC_USER, QVariant()},
        {20, QVariant(true)},
        {55, QVariant(1)},
        {VELK_SETTINGS_ALL, QVariant(QString("x"))},
        {-1, QVariant(true)},
    };
    store->addChangeCallback(VELK_SETTINGS_ALL, new RecordingListener("all", &journal));
    LogCapture log;
    for (const auto& c : cases)
        store->setValue(c.key, c.value);
    // The typed setters meet the same check, so calling the setter of the wrong type changes
    // nothing, whether through the C functions or the handle.
    velk_settings_set_int(store, VELK_SETTINGS_PRESENCE_LOCATION_ENABLED, 0);
    velk_settings_set_bool(store, VELK_SETTINGS_RTP_PORT_START, false);
    velk_settings_set_string(store, VELK_SETTINGS_SIP_TRANSPORT, "2");
    handle.setInt(VELK_SETTINGS_POC_SCHEME, 3);
    // A refused write leaves neither a log line nor a notification. A caller can notice it only by
    // reading the setting back, as the checks below do.
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(journal.empty());
    EXPECT_TRUE(velk_settings_get_bool(store, VELK_SETTINGS_PRESENCE_LOCATION_ENABLED));
    EXPECT_EQ(velk_settings_get_int(store, VELK_SETTINGS_RTP_PORT_START), 40000);
    EXPECT_EQ(velk_settings_get_int(store, VELK_SETTINGS_SIP_TRANSPORT), 0);
    EXPECT_STREQ(velk_settings_get_string(store, VELK_SETTINGS_POC_USER), "");
}

TEST_F(SettingsStore, ReadsOfUnknownIdentifiersGiveNeutralValues)
{
    // Covers the gap, two numbers past the end and a negative one. The string read gives an empty
    // text and not null, unlike the same read on a null store.
    for (int key : {20, 55, 56, -3}) {
        EXPECT_FALSE(store->value(key).isValid());
        EXPECT_FALSE(velk_settings_get_bool(store, key));
        EXPECT_EQ(velk_settings_get_int(store, key), 0);
        EXPECT_STREQ(velk_settings_get_string(store, key), "");
        EXPECT_FALSE(VelkSettingsData::valueFromString(key, "1").isValid());
    }
}

TEST_F(SettingsStore, AcceptedWriteIsLoggedStoredAndReadBack)
{
    // The capture begins after SetUp has opened the store, so the exact list below holds only the
    // lines of these three writes.
    LogCapture log;
    velk_settings_set_bool(store, VELK_SETTINGS_PRESENCE_SUPPORT, true);
    velk_settings_set_int(store, VELK_SETTINGS_SIP_TRANSPORT, 2);
    velk_settings_set_string(store, VELK_SETTINGS_POC_USER, "heidi");
    EXPECT_THAT(log.texts(), ElementsAre("[settings]: Setting 'presence_support' set to 'true'\n",
                                         "[settings]: Setting 'sip_transport' set to '2'\n",
                                         "[settings]: Setting 'poc_user' set to 'heidi'\n"));
    EXPECT_EQ(log.lines()[0].level, 1);
    EXPECT_TRUE(velk_settings_get_bool(store, VELK_SETTINGS_PRESENCE_SUPPORT));
    EXPECT_EQ(velk_settings_get_int(store, VELK_SETTINGS_SIP_TRANSPORT), 2);
    EXPECT_STREQ(velk_settings_get_string(store, VELK_SETTINGS_POC_USER), "heidi");
    EXPECT_STREQ(handle.stringValue(VELK_SETTINGS_POC_USER), "heidi");
}

TEST_F(SettingsStore, ListenersRunForTheirKeyThenForAllInReverseRegistrationOrder)
{
    // Registered first but expected last: listeners for all keys run after those of the written
    // key, whatever the order of registration.
    store->addChangeCallback(VELK_SETTINGS_ALL, new RecordingListener("all", &journal));
    store->addChangeCallback(VELK_SETTINGS_PRESENCE_LOCATION_ENABLED, new RecordingListener("first", &journal));
    store->addChangeCallback(VELK_SETTINGS_PRESENCE_LOCATION_ENABLED, new RecordingListener("second", &journal));
    // A listener on a number that is no setting, and the null listener below, must not disturb the
    // others. Neither leaves a trace in the expected lists.
    store->addChangeCallback(55, new RecordingListener("never", &journal));
    store->addChangeCallback(VELK_SETTINGS_PRESENCE_LOCATION_ENABLED, nullptr);

    velk_settings_set_bool(store, VELK_SETTINGS_PRESENCE_LOCATION_ENABLED, false);
    // Tags join the listener's name and the key number. Key 13 has two listeners of its own and
    // the newer one runs first.
    EXPECT_THAT(tagsOf(journal), ElementsAre("second:13", "first:13", "all:13"));
    EXPECT_EQ(journal[0].value, QVariant(false));

    journal.clear();
    // Key 14 has no listener of its own, so only the one for all keys reports.
    velk_settings_set_int(store, VELK_SETTINGS_PRESENCE_LOCATION_THRESHOLD, 44);
    EXPECT_THAT(tagsOf(journal), ElementsAre("all:14"));
    EXPECT_EQ(journal[0].value, QVariant(44));

    // An unchanged value still logs and notifies.
    journal.clear();
    LogCapture log;
    velk_settings_set_int(store, VELK_SETTINGS_PRESENCE_LOCATION_THRESHOLD, 44);
    EXPECT_THAT(tagsOf(journal), ElementsAre("all:14"));
    EXPECT_TRUE(log.contains("Setting 'presence_location_threshold' set to '44'"));

    journal.clear();
    velk_settings_set_string(store, VELK_SETTINGS_POC_USER, "ivan");
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].value.toByteArray(), QByteArray("ivan"));
}

TEST_F(SettingsStore, RemovedListenerIsNeverCalledAndNoLongerOwned)
{
    bool deleted = false;
    auto* listener = new RecordingListener("removed", &journal, &deleted);
    // One listener under two keys. The single remove call below has to take it off both, which the
    // two writes then test.
    store->addChangeCallback(VELK_SETTINGS_PRESENCE_LOCATION_ENABLED, listener);
    store->addChangeCallback(VELK_SETTINGS_PRESENCE_STATUS, listener);
    handle.removeChangeCallback(listener);
    velk_settings_set_bool(store, VELK_SETTINGS_PRESENCE_LOCATION_ENABLED, false);
    velk_settings_set_int(store, VELK_SETTINGS_PRESENCE_STATUS, 2);
    EXPECT_TRUE(journal.empty());
    // Drops the last reference and so destroys the store. The flag staying false shows that
    // removal also ended the store's ownership, which leaves the delete to the test.
    handle = VelkSettings();
    EXPECT_FALSE(deleted);
    delete listener;
}

TEST_F(SettingsStore, DestroyingTheStoreDeletesEachListenerOnce)
{
    bool shared = false;
    bool single = false;
    auto* listener = new RecordingListener("shared", &journal, &shared);
    // The store owns what is registered, but this pointer is in it four times. Deleting once per
    // registration would free it repeatedly.
    for (int key : {1, 2, 3, 4})
        store->addChangeCallback(key, listener);
    store->addChangeCallback(VELK_SETTINGS_ALL, new RecordingListener("single", &journal, &single));
    velk_settings_set_bool(store, VELK_SETTINGS_POC_SETTINGS_ISB, true);
    // The written setting is key 3, so the shared listener runs once and not once for each of its
    // four keys.
    EXPECT_THAT(tagsOf(journal), ElementsAre("shared:3", "single:3"));
    handle = VelkSettings(); // the last reference: ASan reports a second delete
    EXPECT_TRUE(shared);
    EXPECT_TRUE(single);
}

TEST_F(SettingsStore, ListenerMayWriteReadAndEditListenersFromInside)
{
    bool lateDeleted = false;
    // Being the oldest listener of its key, it would run last in the nested write. It is removed
    // before that write begins, so it must not appear in the journal.
    auto* late = new RecordingListener("late", &journal, &lateDeleted);
    store->addChangeCallback(VELK_SETTINGS_PRESENCE_STATUS, late);
    store->addChangeCallback(VELK_SETTINGS_PRESENCE_STATUS, new RecordingListener("status", &journal));
    // This listener acts while the outer write is still notifying. A store that held a plain lock
    // during callbacks would hang here, and one that notified before storing would fail the read
    // inside.
    store->addChangeCallback(
        VELK_SETTINGS_PRESENCE_LOCATION_ENABLED,
        new RecordingListener("writer", &journal, nullptr, [&](VelkSettingsKey, const VelkVariant& value) {
            // Re-entrant: a read of the setting being written, a nested write, a registration
            // and the removal of a listener due for the nested write.
            EXPECT_EQ(velk_settings_get_bool(store, VELK_SETTINGS_PRESENCE_LOCATION_ENABLED), value.toBool());
            store->removeChangeCallback(late);
            store->addChangeCallback(VELK_SETTINGS_PRESENCE_STATUS, new RecordingListener("added", &journal));
            velk_settings_set_int(store, VELK_SETTINGS_PRESENCE_STATUS, value.toBool() ? 3 : 1);
        }));
    velk_settings_set_bool(store, VELK_SETTINGS_PRESENCE_LOCATION_ENABLED, false);
    // Writing false to key 13 runs "writer", which swaps the listeners and sets key 26 to 1. That
    // nested write notifies at once, newest first: "added", then "status". "late" is gone by then.
    EXPECT_THAT(tagsOf(journal), ElementsAre("writer:13", "added:26", "status:26"));
    EXPECT_EQ(velk_settings_get_int(store, VELK_SETTINGS_PRESENCE_STATUS), 1);
    delete late;
    EXPECT_TRUE(lateDeleted);
}

TEST_F(SettingsStore, StringReadsKeepTheirPointerUntilTheValueChanges)
{
    // EXPECT_EQ on two char pointers compares addresses, not texts. The same address shows that a
    // repeated read gives back the earlier text and does not make a new one.
    const char* scheme = velk_settings_get_string(store, VELK_SETTINGS_POC_SCHEME);
    EXPECT_EQ(velk_settings_get_string(store, VELK_SETTINGS_POC_SCHEME), scheme);

    velk_settings_set_string(store, VELK_SETTINGS_POC_USER, "judy");
    const char* first = velk_settings_get_string(store, VELK_SETTINGS_POC_USER);
    EXPECT_EQ(velk_settings_get_string(store, VELK_SETTINGS_POC_USER), first);
    EXPECT_EQ(handle.stringValue(VELK_SETTINGS_POC_USER), first);

    // Storing the same text again keeps the cache entry.
    velk_settings_set_string(store, VELK_SETTINGS_POC_USER, "judy");
    // The rule follows the value, not the write: only a different text leads to a new pointer.
    EXPECT_EQ(velk_settings_get_string(store, VELK_SETTINGS_POC_USER), first);

    velk_settings_set_string(store, VELK_SETTINGS_POC_USER, "karl");
    const char* second = velk_settings_get_string(store, VELK_SETTINGS_POC_USER);
    EXPECT_NE(second, first);
    EXPECT_STREQ(second, "karl");
    // A text handed out earlier stays readable: another thread may still hold it.
    EXPECT_STREQ(first, "judy");
}

// Drops every line, so the 5200 logged writes of the next test do not flood its output.
void quietLog(int, const char*) {}

/* Each new ETag read is kept for the readers of other threads, but not for ever: the store's
 * memory does not grow with the number of distinct values a setting took. */
TEST_F(SettingsStore, HandedOutTextsAreBounded)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator keeps no glibc statistics";
#endif
    const std::string padding(1000, 'e');
    velk_log_set_callback(quietLog);
    auto readDistinctTags = [&](int from, int count) {
        // The number at the end makes every text different. Each read therefore has to hand out a
        // new string and cannot return an earlier pointer.
        for (int i = from; i < from + count; ++i) {
            velk_settings_set_string(store, VELK_SETTINGS_XDMC_PTTSETTINGS_ETAG, (padding + std::to_string(i)).c_str());
            (void)velk_settings_get_string(store, VELK_SETTINGS_XDMC_PTTSETTINGS_ETAG);
        }
    };
    readDistinctTags(0, 200); // past the bound, so only growth would show below
    // uordblks counts the bytes in allocated blocks, so texts that were freed do not count even if
    // the allocator keeps their memory.
    const size_t before = mallinfo2().uordblks;
    // Runs from 200 to 5199, none of them used before, which is why the last text read is expected
    // to end in 5199.
    readDistinctTags(200, 5000); // 5 MB if every text were kept
    const size_t after = mallinfo2().uordblks;
    velk_log_set_callback(nullptr);
    // The limit of 1 MB lies well below the 5 MB of a store that keeps everything, and leaves room
    // for other small allocations in between.
    EXPECT_LT(after, before + 1000000) << "grew by " << after - before;
    // The latest stay: the text of the last read still reads back.
    EXPECT_EQ(std::string(velk_settings_get_string(store, VELK_SETTINGS_XDMC_PTTSETTINGS_ETAG)), padding + "5199");
}

TEST_F(SettingsStore, TypedReadsConvertTextAsTheFileHoldsIt)
{
    // As a bool, the empty text, "0" and "false" in any case are false and other text is true,
    // even "-7" or "12abc". As an int the whole text must be a number: "12abc" gives 0, not 12.
    struct Case {
        const char* text;
        bool asBool;
        int asInt;
    } cases[] = {
        {"true", true, 0}, {"FALSE", false, 0}, {"False", false, 0}, {"0", false, 0},    {"", false, 0},
        {"yes", true, 0},  {"1", true, 1},      {"41000", true, 41000}, {"-7", true, -7}, {"12abc", true, 0},
    };
    for (const auto& c : cases) {
        // A QByteArray is the type in which the store returns a string setting, so the conversion
        // is tested on that type and not on QString.
        QVariant text(QByteArray(c.text));
        EXPECT_EQ(VelkSettingsData::toBool(text), c.asBool) << c.text;
        EXPECT_EQ(VelkSettingsData::toInt(text), c.asInt) << c.text;
    }
    EXPECT_TRUE(VelkSettingsData::toBool(QVariant(true)));
    EXPECT_EQ(VelkSettingsData::toInt(QVariant(5)), 5);
    EXPECT_FALSE(VelkSettingsData::toBool(QVariant()));
}

TEST_F(SettingsStore, ValueFromStringConvertsToTheDeclaredType)
{
    // For an int key, text that is no number gives an invalid value, where toInt would give 0; a
    // caller can tell bad input from a real 0. A bool key accepts any text, and the empty one is
    // false.
    struct Case {
        int key;
        const char* text;
        QVariant expected;
    } cases[] = {
        {VELK_SETTINGS_PRESENCE_SUPPORT, "FALSE", QVariant(false)},
        {VELK_SETTINGS_PRESENCE_SUPPORT, "0", QVariant(false)},
        {VELK_SETTINGS_PRESENCE_SUPPORT, "yes", QVariant(true)},
        {VELK_SETTINGS_PRESENCE_SUPPORT, "", QVariant(false)},
        {VELK_SETTINGS_RTP_PORT_START, "41000", QVariant(41000)},
        {VELK_SETTINGS_RTP_PORT_START, "letters", QVariant()},
        {VELK_SETTINGS_RTP_PORT_START, "", QVariant()},
        {VELK_SETTINGS_POC_DOMAIN, "poc.example.net", QVariant(QString("poc.example.net"))},
        {20, "x", QVariant()},
    };
    for (const auto& c : cases) {
        QVariant got = VelkSettingsData::valueFromString(c.key, c.text);
        // The types are compared separately because QVariant equality may convert: the text
        // "41000" and the number 41000 can count as equal.
        EXPECT_EQ(got.type(), c.expected.type()) << c.key << " " << c.text;
        EXPECT_EQ(got, c.expected) << c.key << " " << c.text;
    }
    // The result is what setValue accepts.
    store->setValue(VELK_SETTINGS_RTP_PORT_START, VelkSettingsData::valueFromString(VELK_SETTINGS_RTP_PORT_START, "41000"));
    // Together with the write above, this shows the way from text to a stored int: setValue would
    // refuse the plain text, but takes the converted value.
    EXPECT_EQ(velk_settings_get_int(store, VELK_SETTINGS_RTP_PORT_START), 41000);
}

TEST_F(SettingsStore, NullArgumentsOfTheFunctionInterface)
{
    LogCapture log;
    EXPECT_FALSE(velk_settings_get_bool(nullptr, VELK_SETTINGS_PRESENCE_LOCATION_ENABLED));
    EXPECT_EQ(velk_settings_get_int(nullptr, VELK_SETTINGS_RTP_PORT_START), 0);
    // The string getter returns null here. For an unknown key on a real store it returns an empty
    // text.
    EXPECT_EQ(velk_settings_get_string(nullptr, VELK_SETTINGS_POC_SCHEME), nullptr);
    velk_settings_set_bool(nullptr, VELK_SETTINGS_PRESENCE_SUPPORT, true);
    velk_settings_set_int(nullptr, VELK_SETTINGS_SIP_TRANSPORT, 1);
    velk_settings_set_string(nullptr, VELK_SETTINGS_POC_USER, "x");
    auto lines = log.texts();
    // Each of the six calls logs one line. This is an ASSERT because lines[0] is read further down
    // and must exist.
    ASSERT_EQ(lines.size(), 6u);
    for (const auto& line : lines)
        EXPECT_NE(line.find("Assumption 'settings != NULL' failed in velk_settings_"), std::string::npos) << line;
    EXPECT_NE(lines[0].find("velk_settings_get_bool"), std::string::npos);

    log.clear();
    velk_settings_set_string(store, VELK_SETTINGS_POC_USER, nullptr);
    EXPECT_TRUE(log.contains("Assumption 'value != NULL' failed in velk_settings_set_string"));
    log.clear();
    // Both ways drop a null text, but the handle does so silently while the C function logs a
    // failed assumption. The stored value stays empty in either case.
    handle.setString(VELK_SETTINGS_POC_USER, nullptr);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_STREQ(velk_settings_get_string(store, VELK_SETTINGS_POC_USER), "");
}

TEST_F(SettingsStore, EmptyHandleDoesNothing)
{
    VelkSettings empty;
    bool deleted = false;
    // Its flag shows whether the empty handle deletes a listener it was given but has nowhere to
    // register.
    auto* listener = new RecordingListener("x", &journal, &deleted);
    EXPECT_TRUE(empty.isNull());
    EXPECT_FALSE(empty.boolValue(VELK_SETTINGS_PRESENCE_LOCATION_ENABLED));
    EXPECT_EQ(empty.intValue(VELK_SETTINGS_RTP_PORT_START), 0);
    // The handle gives an empty text where the C function gives null for a missing store, so its
    // result can be used without a check.
    EXPECT_STREQ(empty.stringValue(VELK_SETTINGS_POC_SCHEME), "");
    EXPECT_FALSE(empty.sync());
    EXPECT_TRUE(empty.profileNames(VELK_SETTINGS_LOCATION_PROFILE).isEmpty());
    empty.setBool(VELK_SETTINGS_PRESENCE_SUPPORT, true);
    empty.addChangeCallback(VELK_SETTINGS_ALL, listener); // not taken
    empty.removeChangeCallback(listener);
    EXPECT_FALSE(deleted);
    // The empty handle never became the owner, so the listener is still the test's to free.
    delete listener;
}

TEST_F(SettingsStore, HandleCopiesShareOneStore)
{
    // The copy refers to the same store and duplicates no settings. A write through either handle
    // is seen by the other, and data() returns one and the same pointer for both.
    VelkSettings copy = handle;
    copy.setInt(VELK_SETTINGS_AMPLIFY_VOLUME, 8);
    EXPECT_EQ(handle.intValue(VELK_SETTINGS_AMPLIFY_VOLUME), 8);
    copy.setBool(VELK_SETTINGS_USE_WIRED, false);
    EXPECT_FALSE(handle.boolValue(VELK_SETTINGS_USE_WIRED));
    EXPECT_EQ(copy.data(), handle.data());
}

} // namespace
