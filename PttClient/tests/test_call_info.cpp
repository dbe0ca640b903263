// Call information and talk-to-many on the calls screen against the real engine: alice
// through the window, bob and carol the engine's drivers joining and leaving a group call
// through the PoC test server's focus, whose conference-info NOTIFYs give alice's call its
// participants; and the picker's call action placing an ad-hoc call through the focus.
#include <gtest/gtest.h>

#include <QLabel>
#include <QRegularExpression>

#include "call_info_header.h"
#include "app_resources.h"
#include "calls_window_bed.h"
#include "ptt_service.h"
#include "settings_service.h"
#include "string_table.h"
#include "calls_view_controller.h"
#include "calls_view_model.h"
#include "navigation_controller.h"
#include "qstring_print.h"
#include "shell_test_support.h"
#include "utils.h"

using namespace ServicesTest;
using namespace ShellTest;

namespace {

/* Alice logged in through the window; bob, and carol when a test starts her, in the wings.
 * The focus has a place for each of them and for alice's pre-established session. */
class CallInfo : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        initApplicationResources();
        ASSERT_TRUE(StringTable::main().loadApplicationTexts());
        std::string error;
        // The program's sound server, before the first engine owner; no session bus.
        ASSERT_TRUE(CallsTest::CallsWindowBed::startDesktop(&error, false)) << error;
    }
    static void TearDownTestSuite() { CallsTest::CallsWindowBed::stopDesktop(); }

    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(bed.start(&error, 4)) << error;
        bed.service()->settings()->setUseWired(false);
        ASSERT_TRUE(bed.logInAlice(&error)) << error;
        screen = bed.screen();
    }
    void TearDown() override
    {
        if (carolStarted) {
            carol.command("disconnect");
            (void)carol.quit();
        }
        bed.stop();
    }

    void joinGroup()
    {
        std::string error;
        ASSERT_TRUE(bed.joinGroup(&error)) << error;
    }
    void carolJoinsGroup()
    {
        std::string error;
        ASSERT_TRUE(bed.startDriver(carol, "carol", &error)) << error;
        carolStarted = true;
        const size_t from = carol.lineCount();
        ASSERT_EQ(carol.command(std::string("call-group ") + CallsTest::kGroupUri + " Team"), "ok");
        ASSERT_GE(carol.waitFor("event CallEstablished", 10000, from), 0) << carol.transcript();
    }
    void carolLeaves()
    {
        const size_t from = carol.lineCount();
        ASSERT_EQ(carol.command("hangup"), "ok");
        ASSERT_GE(carol.waitFor("event CallEnded", 10000, from), 0) << carol.transcript();
    }

    VelkCall aliceCall() { return screen->count() > 0 ? screen->viewModel()->callAtRow(0) : VelkCall(); }
    /* Loads the header from the call as it is now, as each tick of the screen does. */
    bool showsParticipants(CallInfoHeader& header, const VelkCall& call, int count)
    {
        return waitUntil([&] {
            header.loadContent(call);
            return header.participants()->text() == CallInfoHeader::participantsText(count);
        });
    }

    CallsTest::CallsWindowBed bed;
    CallsViewController* screen = nullptr;
    Testbed::DriverProcess carol;
    bool carolStarted = false;
};

} // namespace

TEST_F(CallInfo, HeaderFollowsTheCallsParticipantsAndRunningTime)
{
    joinGroup();
    const VelkCall call = aliceCall();
    ASSERT_FALSE(call.isNull());
    CallInfoHeader header;
    header.resize(360, CallInfoHeader::kHeight);

    EXPECT_TRUE(showsParticipants(header, call, 1)) << header.participants()->text().toStdString();
    EXPECT_EQ(header.callName()->text(), Utils::callNameText(call));
    EXPECT_EQ(header.callTypeName()->text(), Utils::callTypeText(call));
    EXPECT_EQ(header.status()->text(), Utils::callStatusText(call));
    EXPECT_EQ(header.callName()->textFormat(), Qt::PlainText);
    const QString started = header.elapsedTime()->text();
    EXPECT_TRUE(started.startsWith("0:00:")) << started.toStdString();
    EXPECT_TRUE(waitUntil([&] {
        header.loadContent(call);
        return header.elapsedTime()->text() != started;
    }));
    saveScreenshot(&header, "call-info-header-two-parties");

    carolJoinsGroup();
    EXPECT_TRUE(showsParticipants(header, call, 2)) << header.participants()->text().toStdString();
    saveScreenshot(&header, "call-info-header-three-parties");

    carolLeaves();
    EXPECT_TRUE(showsParticipants(header, call, 1)) << header.participants()->text().toStdString();
}

TEST_F(CallInfo, PickedUsersGetAnAdhocCallAndThePickerGoes)
{
    NavigationController* navigation = screen->navigationController();
    ASSERT_NE(navigation, nullptr);
    navigation->pushViewController(new BaseViewController, false); // where the picker stands
    ASSERT_NE(navigation->topViewController(), screen);
    const QString domain = QString::fromStdString(bed.kamailio().domain);
    VelkList<VelkUser> picked;
    picked.append(VelkUser(("sip:bob@" + domain).toUtf8().constData(), "Bob"));
    picked.append(VelkUser(("sip:carol@" + domain).toUtf8().constData(), "Carol"));
    LogLines log;

    screen->callAdhocWithSelectedUsers(picked);

    EXPECT_EQ(navigation->topViewController(), screen);
    EXPECT_TRUE(log.contains("Calling adhoc selected members (count: 2):"));
    const QStringList lines = log.lines();
    const int first = lines.indexOf(QRegularExpression(".* \\* Bob <sip:bob@.*>$"));
    const int second = lines.indexOf(QRegularExpression(".* \\* Carol <sip:carol@.*>$"));
    EXPECT_GE(first, 0);
    EXPECT_GT(second, first);
    ASSERT_TRUE(waitUntil([&] { return screen->count() == 1 && aliceCall().isConnected(); }));
    EXPECT_EQ(aliceCall().type(), VELK_CALL_TYPE_ADHOC);
}

TEST(CallInfoHeaderAlone, NullCallShowsNoParticipants)
{
    ASSERT_TRUE(StringTable::main().loadApplicationTexts());
    CallInfoHeader header;
    header.loadContent(VelkCall());
    EXPECT_EQ(header.participants()->text(), "Participants (0)");
    EXPECT_TRUE(header.callName()->text().isEmpty() || header.callName()->text() == Utils::callNameText(VelkCall()));
}
