// The XDM service's state machine through the core roles it calls back: contact manager,
// emitter, events loop and XDM client.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <QRunnable>

#include "log_capture.h"
#include "velk_event.h"
#include "velk_xdm_service.h"

namespace {

// One object plays every role the service calls, and observes it too. All of them append to the
// same list, so a test can check the order of calls across roles, not just that each was made.
class Roles : public VelkContactManager, public VelkEventEmitter, public VelkEventLoop, public VelkXdmClient,
              public VelkXdmObserver {
public:
    void updateUserLists() override { order.push_back("lists"); }
    void emit(int code, intptr_t a, intptr_t, void*) override
    {
        order.push_back("code");
        codes.push_back({code, static_cast<int>(a)});
    }
    void post(const VelkEvent&) override {}
    bool isLoopThread() override { return onLoop; }
    bool post(QRunnable* runnable) override
    {
        // Takes ownership and runs nothing, which lets a test look at the service between the
        // posting and the running of a task.
        queued.emplace_back(runnable);
        return true;
    }
    bool postDelayed(QRunnable* runnable, int) override { return post(runnable); }
    void sync() override { order.push_back("sync"); }
    void onXdmSynchronized() override { order.push_back("observer"); }

    void runQueued()
    {
        // Queued work must find itself on the loop thread, as it would in a real loop.
        onLoop = true;
        std::vector<std::unique_ptr<QRunnable>> work;
        // The queue is emptied before anything runs, so a task that posts another neither disturbs
        // this iteration nor gets it run in the same pass.
        work.swap(queued);
        for (auto& runnable : work)
            runnable->run();
    }

    bool onLoop = true;
    std::vector<std::string> order;
    std::vector<std::pair<int, int>> codes;
    std::vector<std::unique_ptr<QRunnable>> queued;
};

class XdmService : public ::testing::Test {
protected:
    XdmService() : service(&roles, &roles, &roles, &roles) { service.addObserver(&roles); }
    // Declared before the service, so it is built first and destroyed last; the service is given
    // pointers to it.
    Roles roles;
    VelkXdmServiceImpl service;
};

TEST_F(XdmService, NewServiceIsUnsynchronized)
{
    EXPECT_EQ(service.state(), VelkXdmState::UNSYNCHRONIZED);
    EXPECT_FALSE(service.isSynchronized());
    VelkXdmService substitute;
    EXPECT_EQ(substitute.state(), VelkXdmState::UNKNOWN);
    EXPECT_FALSE(substitute.isSynchronized());
}

TEST_F(XdmService, SuccessfulRunMarksListsTellsObserversThenRaisesCode29)
{
    service.synchronize();
    EXPECT_EQ(service.state(), VelkXdmState::SYNCHRONIZING);
    service.synchronizationFinished(0);
    EXPECT_TRUE(service.isSynchronized());
    // The lists are updated before observers are told, and the event comes last, so whoever reacts
    // to it finds both done.
    EXPECT_EQ(roles.order, (std::vector<std::string>{"sync", "lists", "observer", "code"}));
    EXPECT_EQ(roles.codes, (std::vector<std::pair<int, int>>{{VELK_EVENT_XDM_STATE, 0}}));

    // An edit's run ending while synchronized: code 29 only.
    roles.order.clear();
    // The state is already SYNCHRONIZED, so nothing is entered anew and the lists and observers
    // are left alone.
    service.synchronizationFinished(0);
    EXPECT_EQ(roles.order, std::vector<std::string>{"code"});

    // Through SYNCHRONIZING again, the lists and observers are told again.
    roles.order.clear();
    service.synchronize();
    service.synchronizationFinished(0);
    EXPECT_EQ(roles.order, (std::vector<std::string>{"sync", "lists", "observer", "code"}));
}

TEST_F(XdmService, SynchronizeWhileSynchronizingStartsNoSecondRun)
{
    LogCapture log;
    service.synchronize();
    service.synchronize();
    EXPECT_EQ(roles.order, std::vector<std::string>{"sync"});
    // The repeated request is still logged as a state change, although the client's sync() ran
    // just once.
    EXPECT_TRUE(log.contains("[xdm_service]: State change from SYNCHRONIZING to SYNCHRONIZING"));
}

TEST_F(XdmService, FailuresAreLoggedOnceAndEveryRunRaisesItsResult)
{
    struct Case {
        int result;
        // The order of the rows matters. The first moves from UNSYNCHRONIZED into a failure and is
        // logged; the later ones start from a failure state and add no further line.
        VelkXdmState::State state;
    } cases[] = {{2, VelkXdmState::TIMEOUT}, {1, VelkXdmState::ERROR}, {3, VelkXdmState::UNAUTHORIZED},
                 {4, VelkXdmState::UNKNOWN}};
    LogCapture log;
    for (const Case& c : cases) {
        service.synchronizationFinished(c.result);
        EXPECT_EQ(service.state(), c.state) << c.result;
    }
    int failed = 0;
    for (const std::string& line : log.texts())
        failed += line.find("XDM synchronization failed") != std::string::npos;
    EXPECT_EQ(failed, 1) << "TIMEOUT, then ERROR and UNAUTHORIZED stay failures";
    EXPECT_TRUE(log.contains("XDM synchronization failed: TIMEOUT"));
    ASSERT_EQ(roles.codes.size(), 4u);
    // The event carries the raw result, here the 1 of the second row, not the number of the state.
    EXPECT_EQ(roles.codes[1].second, 1);
}

TEST_F(XdmService, OffTheEventsThreadTheChangeIsPosted)
{
    roles.onLoop = false;
    service.synchronize();
    // Nothing may change on the calling thread; both the new state and the sync() call wait for
    // the posted task.
    EXPECT_EQ(service.state(), VelkXdmState::UNSYNCHRONIZED);
    EXPECT_TRUE(roles.order.empty());
    roles.runQueued();
    EXPECT_EQ(service.state(), VelkXdmState::SYNCHRONIZING);
    EXPECT_EQ(roles.order, std::vector<std::string>{"sync"});
}

TEST(XdmStateNames, NamesAndResults)
{
    // The position in the array is the state's number, so this also pins the order of the states:
    // 4 must be TIMEOUT.
    const char* names[] = {"UNKNOWN", "UNSYNCHRONIZED", "SYNCHRONIZING", "SYNCHRONIZED", "TIMEOUT", "UNAUTHORIZED", "ERROR"};
    for (int i = 0; i < 7; ++i)
        EXPECT_STREQ(velk_xdm_state_name(i), names[i]);
    // Numbers outside 0 to 6 give "(unknown)", which differs from the name of state 0.
    EXPECT_STREQ(velk_xdm_state_name(7), "(unknown)");
    EXPECT_STREQ(velk_xdm_state_name(-1), "(unknown)");
    // Results and states are numbered separately: result 0 is SYNCHRONIZED, whose own number is 3.
    EXPECT_EQ(VelkXdmState::fromResult(0), VelkXdmState::SYNCHRONIZED);
    EXPECT_EQ(VelkXdmState::fromResult(9), VelkXdmState::UNKNOWN);
}

} // namespace
