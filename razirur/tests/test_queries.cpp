/*
 * Runs the core's queries, setters and settings check against a real core whose settings live in a
 * temporary directory. The fixture starts the library, points it at that file and creates the
 * core; tests then write settings by key and read the results from return values, the core's
 * fields or the captured log. Settings reach the core's own fields through the check, while the
 * address queries answer from the settings without one. A last test passes a null core and needs
 * no fixture.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "log_capture.h"
#include "velk.h"
#include "velk_core.h"
#include "velk_settings.h"
#include "velk_settings_keys.h"
#include "velk_sip_service.h"
#include "velk_user.h"

namespace {

// Callbacks that do nothing: velk_init is given them, but these tests look at return values,
// fields and log lines instead.
void onEvent(int, intptr_t, intptr_t, void*) {}
int onAudio(int, int, int16_t*) { return 0; }

class Queries : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_EQ(velk_init(onEvent, onAudio), 1);
        // Comes before velk_new, so the core is created with the temporary path already in force
        // and no test sees another's settings.
        velk_set_settings_path(dir.filePath("ptt_settings.ini").toUtf8().constData());
        core = velk_new();
        ASSERT_NE(core, nullptr);
        settings = velk_get_settings(core);
    }
    void TearDown() override
    {
        // Undoes SetUp in reverse: the core goes before the library it runs on. The temporary
        // directory is a member, so it is still there while the core is freed.
        velk_free(core);
        velk_deinit();
    }
    void set(int key, const char* value) { velk_settings_set_string(settings, key, value); }

    QTemporaryDir dir;
    velk* core = nullptr;
    // Obtained from the core and not freed here; it must not be used after TearDown.
    VelkSettingsData* settings = nullptr;
};

TEST_F(Queries, AddressesAreBuiltFromSchemeUserAndDomain)
{
    // An empty part yields an empty address, never a partial one. The factory URI has the fixed
    // user ad-hoc, so an empty user blanks only the address, while an empty domain or scheme
    // blanks both.
    struct Case {
        const char* scheme;
        const char* user;
        const char* domain;
        const char* address;
        const char* factory;
    } cases[] = {
        {"sip", "alice", "poc.test", "sip:alice@poc.test", "sip:ad-hoc@poc.test"},
        {"sips", "bob", "example.org", "sips:bob@example.org", "sips:ad-hoc@example.org"},
        {"sip", "", "poc.test", "", "sip:ad-hoc@poc.test"},
        {"sip", "alice", "", "", ""},
        {"", "alice", "poc.test", "", ""},
    };
    for (const auto& c : cases) {
        set(VELK_SETTINGS_POC_SCHEME, c.scheme);
        set(VELK_SETTINGS_POC_USER, c.user);
        set(VELK_SETTINGS_POC_DOMAIN, c.domain);
        EXPECT_EQ(velk_get_user_address(core), QByteArray(c.address)) << c.address;
        EXPECT_EQ(velk_get_conference_factory_uri(core), QByteArray(c.factory)) << c.factory;
    }
}

TEST_F(Queries, SettingsCheckCopiesValidSettingsIntoTheCore)
{
    set(VELK_SETTINGS_POC_USER, "alice");
    set(VELK_SETTINGS_POC_DOMAIN, "poc.test");
    set(VELK_SETTINGS_POC_USER_NICKNAME, "Alice");
    set(VELK_SETTINGS_POC_USER_PASSWORD, "s3cret");
    set(VELK_SETTINGS_SIP_PROXY_ADDRESS, "sip:127.0.0.1:5070");
    set(VELK_SETTINGS_SIP_USER_AGENT_IDENTIFIER, "ptt/1");
    // The transport goes in through its setter rather than a settings key, and must still be 2
    // after the check.
    velk_set_sip_transport(core, 2);
    ASSERT_TRUE(velk_check_settings(core));
    EXPECT_STREQ(core->own_address, "sip:alice@poc.test");
    EXPECT_STREQ(core->conference_factory_uri, "sip:ad-hoc@poc.test");
    EXPECT_STREQ(core->nickname, "Alice");
    EXPECT_STREQ(core->password, "s3cret");
    EXPECT_STREQ(core->user_agent, "ptt/1");
    EXPECT_EQ(core->sip_transport, 2);
}

TEST_F(Queries, InvalidSettingsAreLoggedAndLeaveTheCoreAlone)
{
    set(VELK_SETTINGS_POC_USER, "alice");
    set(VELK_SETTINGS_POC_DOMAIN, "poc.test");
    set(VELK_SETTINGS_SIP_PROXY_ADDRESS, "sip:127.0.0.1:5070");
    // A passing check first fills own_address, so the loop can tell an untouched field from one
    // that was never set.
    ASSERT_TRUE(velk_check_settings(core));
    struct Case {
        int key;
        const char* value;
    } breakers[] = {{VELK_SETTINGS_POC_DOMAIN, ""}, {VELK_SETTINGS_POC_USER, ""}, {VELK_SETTINGS_SIP_PROXY_ADDRESS, "not a uri"}};
    for (const auto& c : breakers) {
        // The old value is put back at the end of each pass, so just one key is broken at a time.
        QByteArray kept = velk_settings_get_string(settings, c.key);
        set(c.key, c.value);
        LogCapture log;
        EXPECT_FALSE(velk_check_settings(core)) << c.key;
        // Found by its text: the core's threads may log after it.
        const int line = log.find("[velk]: Invalid settings: poc_scheme=sip, poc_user=");
        // The index is used on the next line, so a missing log line has to stop the test here.
        ASSERT_GE(line, 0) << c.key;
        EXPECT_EQ(log.lines()[line].level, 4);
        EXPECT_STREQ(core->own_address, "sip:alice@poc.test");
        set(c.key, kept.constData());
    }
}

TEST_F(Queries, MyselfIsTheInternedUserWithTheNickname)
{
    set(VELK_SETTINGS_POC_USER, "alice");
    set(VELK_SETTINGS_POC_DOMAIN, "poc.test");
    set(VELK_SETTINGS_POC_USER_NICKNAME, "Alice A.");
    VelkUser me = velk_get_myself(core);
    EXPECT_STREQ(me.uri(), "sip:alice@poc.test");
    EXPECT_STREQ(me.name(), "Alice A.");
    // The name given with a known URI does not replace the stored one.
    VelkUser interned = velk_get_user(core, "sip:alice@poc.test", "other");
    EXPECT_STREQ(interned.name(), "Alice A."); // one shared user for one URI
}

TEST_F(Queries, FindAndNameSearchOnTheLocalLists)
{
    // The first and third users share a URI under different names; the second differs from the
    // first in its URI and in the case of its name.
    VelkUser anna("sip:anna@poc.test", "Anna");
    VelkUser lower("sip:anna2@poc.test", "anna");
    VelkUser again("sip:anna@poc.test", "Anna Again");
    core->local_users.append(anna);
    core->local_users.append(lower);
    core->local_users.append(again);
    EXPECT_STREQ(velk_find_user(core, "sip:anna@poc.test").name(), "Anna Again"); // the last match
    EXPECT_TRUE(velk_user_exists(core, "sip:anna2@poc.test"));
    // URIs are compared with case, unlike Call-IDs in a publication lookup.
    EXPECT_FALSE(velk_user_exists(core, "sip:ANNA@poc.test"));
    VelkList<VelkUser> found = velk_load_users_having_name(core, "Ann");
    for (const VelkUser& user : found.elements())
        EXPECT_NE(std::string(user.name()), "anna"); // case matters
    // Only a lower bound, because two of the matching entries share one URI and the test leaves
    // open whether both are returned.
    EXPECT_GE(found.size(), 1);
    // An empty search text matches the whole local list.
    EXPECT_EQ(velk_load_users_having_name(core, "").size(), velk_get_local_users(core).size());
    EXPECT_TRUE(velk_find_group(core, "sip:none@poc.test").isNull());
}

TEST_F(Queries, SettersAndNetworkNotices)
{
    velk_set_nat_traversal(core, true);
    EXPECT_TRUE(core->nat_traversal.load());
    LogCapture log;
    velk_set_rport(core, 40123);
    EXPECT_EQ(core->nat_rport, 40123);
    EXPECT_TRUE(log.contains("[velk][nat] Set rport to: 40123\n"));
    EXPECT_EQ(velk_set_jitter_delay(core, 500), 1);
    EXPECT_EQ(core->jitter_delay_ms.load(), 500);
    EXPECT_FALSE(velk_is_setting_blocked(core, VELK_SETTINGS_POC_USER));
    velk_network_lost(core); // not connected: the service only warns
    // Waits up to 2000 ms, as the warning need not be logged by the time velk_network_lost
    // returns.
    ASSERT_TRUE(log.waitFor("[sip_service]: NetworkConnectionLost: Not yet connected\n", 2000));
    EXPECT_EQ(velk_get_sip_service(core)->state(), VelkSipService::DISCONNECTED);
}

// Uses no fixture, so these calls have to cope without velk_init or a core: pointers come back
// null, values empty and flags false.
TEST(QueriesWithoutCore, NullCoreGivesNeutralValues)
{
    LogCapture log;
    EXPECT_EQ(velk_get_settings(nullptr), nullptr);
    EXPECT_TRUE(log.contains("Assumption 'velk != NULL' failed in velk_get_settings:"));
    EXPECT_EQ(velk_get_sip_service(nullptr), nullptr);
    EXPECT_TRUE(velk_get_user_address(nullptr).isEmpty());
    EXPECT_TRUE(velk_get_myself(nullptr).isNull());
    EXPECT_FALSE(velk_check_settings(nullptr));
    EXPECT_FALSE(velk_is_setting_blocked(nullptr, 1));
}

} // namespace
