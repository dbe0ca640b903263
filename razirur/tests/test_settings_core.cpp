/*
 * Drives a whole core object through its C calls to check how it loads and saves settings. A test
 * copies an ini fixture, names it with velk_set_settings_path before velk_new, and then looks at
 * the core's fields and its store. In the first test velk_free is part of what is checked, so the
 * file is inspected only after it.
 */
#include <gtest/gtest.h>

#include "log_capture.h"
#include "test_settings_support.h"
#include "velk.h"
#include "velk_core.h"

namespace {

void onEvent(int, intptr_t, intptr_t, void*) {}
int onAudio(int, int, int16_t*) { return 0; }

class CoreSettings : public SettingsTest {
protected:
    void SetUp() override
    {
        SettingsTest::SetUp();
        ASSERT_EQ(velk_init(onEvent, onAudio), 1);
    }
    void TearDown() override { velk_deinit(); }
};

TEST_F(CoreSettings, CoreLoadsItsStoreFromTheSettingsPathAndWritesItWhenFreed)
{
    std::string file = copyFixture("v4_clear_passwords.ini");
    velk_set_settings_path(file.c_str());
    auto* core = static_cast<VelkCore*>(velk_new());
    ASSERT_NE(core, nullptr);
    ASSERT_TRUE(core->settings);
    EXPECT_EQ(core->settings->fileName().toStdString(), file);
    EXPECT_STREQ(velk_settings_get_string(core->settings.data(), VELK_SETTINGS_POC_USER), "grace");
    EXPECT_EQ(core->rtp_port_first, 40000);
    EXPECT_EQ(core->rtp_port_last, 65534);

    // The four PoC settings share one listener that marks the document for republishing.
    for (int key : {VELK_SETTINGS_POC_SETTINGS_AAM, VELK_SETTINGS_POC_SETTINGS_IPAB, VELK_SETTINGS_POC_SETTINGS_ISB,
                    VELK_SETTINGS_POC_SETTINGS_SSS}) {
        core->republish_poc_settings = false;
        velk_settings_set_bool(core->settings.data(), key, true);
        EXPECT_TRUE(core->republish_poc_settings) << velk_settings_name(key);
    }
    // The loop leaves the flag true, so it has to be cleared again before the check that an
    // unrelated setting does not raise it.
    core->republish_poc_settings = false;
    velk_settings_set_bool(core->settings.data(), VELK_SETTINGS_PRESENCE_SUPPORT, true);
    EXPECT_FALSE(core->republish_poc_settings);

    // No sync is called in this test: the 33 and the four PoC flags have to be in the file once
    // velk_free has returned.
    velk_settings_set_int(core->settings.data(), VELK_SETTINGS_STILL_ALIVE_2, 33);
    velk_free(core);
    auto keys = iniSection(file);
    EXPECT_EQ(keys["still_alive_2"], "33");
    EXPECT_EQ(keys["poc_settings_isb"], "true");
    EXPECT_EQ(fileText(file).find("Clear-Text"), std::string::npos);
}

TEST_F(CoreSettings, RtpPortRangeComesFromTheSettings)
{
    std::string file = copyFixture("v4.ini");
    velk_set_settings_path(file.c_str());
    auto* core = static_cast<VelkCore*>(velk_new());
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(core->rtp_port_first, 41000);
    EXPECT_EQ(core->rtp_port_last, 65534);
    velk_free(core);
}

} // namespace
