// The call information header over a real group call: alice through the window, bob the
// engine's driver joining and leaving through the PoC test server's focus, whose
// conference-info NOTIFYs give alice's call its participants.
#include <gtest/gtest.h>

#include <QLabel>
#include <QRegularExpression>

#include "call_info_header.h"
#include "calls_screen_fixture.h"
#include "calls_view_controller.h"
#include "calls_view_model.h"
#include "navigation_controller.h"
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
