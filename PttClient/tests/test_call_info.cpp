// The call information header over a real group call: alice through the window, bob the
// engine's driver joining and leaving through the PoC test server's focus, whose
// conference-info NOTIFYs give alice's call its participants.
#include <gtest/gtest.h>

#include <QLabel>

#include "call_info_header.h"
#include "calls_screen_fixture.h"
#include "calls_view_controller.h"
#include "calls_view_model.h"
#include "qstring_print.h"
#include "shell_test_support.h"
#include "utils.h"

using namespace ServicesTest;
using namespace ShellTest;

namespace {

class CallInfo : public CallsTest::CallsScreenFixture {
protected:
    CallInfo() : CallsScreenFixture(false) {}

    // The program's sound server, before the first engine owner; no session bus.
    static void SetUpTestSuite()
    {
        CallsScreenFixture::SetUpTestSuite();
        std::string error;
        ASSERT_TRUE(CallsTest::CallsWindowBed::startDesktop(&error, false)) << error;
    }
    static void TearDownTestSuite() { CallsTest::CallsWindowBed::stopDesktop(); }

    VelkCall aliceCall() { return screen->count() > 0 ? screen->viewModel()->callAtRow(0) : VelkCall(); }
    /* Loads the header from the call as it is now, as each tick of the screen does. */
    QString participantsShown(CallInfoHeader& header, const VelkCall& call)
    {
        header.loadContent(call);
        return header.participants()->text();
    }

    Testbed::DriverProcess& bob = bed.bob();
};

} // namespace

TEST_F(CallInfo, HeaderFollowsTheCallsParticipantsAndRunningTime)
{
    joinGroup();
    const VelkCall call = aliceCall();
    ASSERT_FALSE(call.isNull());
    CallInfoHeader header;
    header.resize(360, CallInfoHeader::kHeight);

    EXPECT_TRUE(waitUntil([&] { return participantsShown(header, call) == CallInfoHeader::participantsText(1); }))
        << header.participants()->text().toStdString();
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

    const size_t from = bob.lineCount();
    ASSERT_EQ(bob.command("hangup"), "ok");
    ASSERT_GE(bob.waitFor("event CallEnded", 10000, from), 0);
    EXPECT_TRUE(waitUntil([&] { return participantsShown(header, call) == CallInfoHeader::participantsText(0); }))
        << header.participants()->text().toStdString();
    saveScreenshot(&header, "call-info-header-alone");
}

TEST(CallInfoHeaderAlone, NullCallShowsNoParticipants)
{
    ASSERT_TRUE(StringTable::main().loadApplicationTexts());
    CallInfoHeader header;
    header.loadContent(VelkCall());
    EXPECT_EQ(header.participants()->text(), "Participants (0)");
    EXPECT_TRUE(header.callName()->text().isEmpty() || header.callName()->text() == Utils::callNameText(VelkCall()));
}
