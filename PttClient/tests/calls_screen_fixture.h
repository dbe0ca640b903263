// The calls tab's test fixture over the bed: alice logged in through the window of this
// program, bob in the wings; a test joins the group when it needs the call.
#ifndef PTT_TEST_CALLS_SCREEN_FIXTURE_H
#define PTT_TEST_CALLS_SCREEN_FIXTURE_H

#include <gtest/gtest.h>

#include "app_resources.h"
#include "audio_service.h"
#include "calls_window_bed.h"
#include "ptt_service.h"
#include "settings_service.h"
#include "string_table.h"

class AppManager;
class CallsViewController;

namespace CallsTest {

class CallsScreenFixture : public ::testing::Test {
protected:
    /* `headsetPlayer`: whether the headset's player goes on the session bus (the wired
     * setting as it comes) or stays off it. */
    explicit CallsScreenFixture(bool headsetPlayer) : headsetPlayer_(headsetPlayer) {}

    static void SetUpTestSuite()
    {
        initApplicationResources();
        ASSERT_TRUE(StringTable::main().loadApplicationTexts());
    }

    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(bed.start(&error)) << error;
        if (!headsetPlayer_)
            bed.service()->settings()->setUseWired(false);
        ASSERT_TRUE(bed.logInAlice(&error)) << error;
        service = bed.service();
        manager = bed.manager();
        screen = bed.screen();
    }

    void TearDown() override { bed.stop(); }

    void joinGroup()
    {
        std::string error;
        ASSERT_TRUE(bed.joinGroup(&error)) << error;
    }
    int aliceIndex() { return bed.aliceIndex(); }
    /* Server counts of what a participant sent it. */
    int received(int participant, int subtype) { return bed.server().received(participant, subtype); }
    bool capturing() { return service->audio()->audioState() == AudioService::RECORDING; }

    CallsWindowBed bed;
    PttService* service = nullptr;
    AppManager* manager = nullptr;
    CallsViewController* screen = nullptr;

private:
    bool headsetPlayer_;
};

} // namespace CallsTest

#endif
