// The PoC service's state table, driven through the two observer roles the SIP and XDM
// services call, with the services' own state read back as they report it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "velk_event.h"
#include "velk_poc_service.h"

namespace {

/* The services as the PoC service reads them: only their state. */
class SipState : public VelkSipService {
public:
    int state() override { return value; }
    int value = DISCONNECTED;
};

class XdmState : public VelkXdmService {
public:
    VelkXdmState::State state() override { return value; }
    VelkXdmState::State value = VelkXdmState::UNSYNCHRONIZED;
};

// Plays both the event emitter and the observer of the service. Emitted and posted codes go into
// separate lists, so a test can tell which of the two ways an event took.
class Recorder : public VelkEventEmitter, public VelkPocObserver {
public:
    void emit(int code, intptr_t, intptr_t, void*) override { emitted.push_back(code); }
    void post(const VelkEvent& event) override { posted.push_back(event.type()); }
    void pocConnected() override { calls.push_back("connected"); }
    void pocDisconnected() override { calls.push_back("disconnected"); }

    std::vector<int> emitted;
    std::vector<int> posted;
    std::vector<std::string> calls;
};

class PocService : public ::testing::Test {
protected:
    // The service gets pointers to the three fakes. They are declared before it, so they are built
    // earlier and destroyed later than the service that uses them.
    PocService() : service(&recorder, &sip, &xdm) { service.addObserver(&recorder); }

    void sipConnects()
    {
        // The state is set before the callback, because the service reads it back while deciding.
        // With the two lines swapped it would still see the old state and stay disconnected.
        sip.value = VelkSipService::CONNECTED;
        service.onSipConnected();
    }
    void sipDrops()
    {
        sip.value = VelkSipService::NETWORK_LOST;
        service.onSipDisconnected();
    }
    void directorySynchronizes()
    {
        // Same order as for SIP: first the state that will be read, then the report of the change.
        xdm.value = VelkXdmState::SYNCHRONIZED;
        service.onXdmSynchronized();
    }

    SipState sip;
    XdmState xdm;
    Recorder recorder;
    VelkPocServiceImpl service;
};

TEST_F(PocService, ConnectsOnlyWhenBothSipAndDirectoryAreThere)
{
    EXPECT_EQ(service.state(), VelkPocService::DISCONNECTED);
    sipConnects();
    // SIP alone is not enough, since the directory still reports UNSYNCHRONIZED; neither a state
    // change nor an observer call may come from this half.
    EXPECT_EQ(service.state(), VelkPocService::DISCONNECTED);
    EXPECT_TRUE(recorder.calls.empty());
    directorySynchronizes();
    EXPECT_EQ(service.state(), VelkPocService::CONNECTED);
    EXPECT_EQ(recorder.calls, std::vector<std::string>{"connected"});
    EXPECT_EQ(recorder.posted, std::vector<int>{VELK_EVENT_POC_CONNECTED});
    EXPECT_TRUE(recorder.emitted.empty()) << "the notification callback never sees these";

    // A second synchronisation while connected changes nothing.
    LogCapture log;
    // The capture starts after the real connect, so the line looked for below can come only from
    // this repeated call. The transition is logged even though the state stays the same and no
    // observer is called.
    directorySynchronizes();
    EXPECT_EQ(recorder.calls.size(), 1u);
    EXPECT_TRUE(log.contains("[poc_service]: State change from CONNECTED to CONNECTED"));
}

TEST_F(PocService, DirectoryFirstThenSipConnects)
{
    directorySynchronizes();
    EXPECT_EQ(service.state(), VelkPocService::DISCONNECTED);
    // The directory's earlier report is not lost: its state is read again when SIP connects, so
    // the order of the two does not matter.
    sipConnects();
    EXPECT_EQ(service.state(), VelkPocService::CONNECTED);
    EXPECT_EQ(recorder.posted, std::vector<int>{VELK_EVENT_POC_CONNECTED});
}

TEST_F(PocService, SipDropDisconnectsAndReconnectNeedsTheDirectoryStillSynchronized)
{
    sipConnects();
    directorySynchronizes();
    sipDrops();
    EXPECT_EQ(service.state(), VelkPocService::DISCONNECTED);
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"connected", "disconnected"}));
    EXPECT_EQ(recorder.posted, (std::vector<int>{VELK_EVENT_POC_CONNECTED, VELK_EVENT_POC_DISCONNECTED}));

    sipDrops(); // already disconnected: a log line only
    EXPECT_EQ(recorder.posted.size(), 2u);

    // Only the value changes and no callback is made, so the service can learn of the error only
    // by asking at the next SIP connect.
    xdm.value = VelkXdmState::ERROR; // a failed later run does not disconnect, but blocks the reconnect
    sipConnects();
    EXPECT_EQ(service.state(), VelkPocService::DISCONNECTED);
    // SIP still reports CONNECTED from the step before, so the synchronisation alone completes the
    // pair and posts the third event, after one connect and one disconnect.
    directorySynchronizes();
    EXPECT_EQ(service.state(), VelkPocService::CONNECTED);
    EXPECT_EQ(recorder.posted.size(), 3u);
}

TEST(PocServiceNames, StateNames)
{
    EXPECT_STREQ(velk_poc_state_name(0), "DISCONNECTED");
    EXPECT_STREQ(velk_poc_state_name(1), "CONNECTED");
    // Values just outside the table on either side give a fixed text and not a null pointer, so
    // the result can go straight into a log line.
    EXPECT_STREQ(velk_poc_state_name(2), "(unknown)");
    EXPECT_STREQ(velk_poc_state_name(-1), "(unknown)");
}

} // namespace
