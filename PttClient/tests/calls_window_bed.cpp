#include "calls_window_bed.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

#include "app_manager.h"
#include "calls_screens.h"
#include "calls_view_controller.h"
#include "calls_view_model.h"
#include "contact_details_screens.h"
#include "desktop_support.h"
#include "location_service.h"
#include "ptt_service.h"
#include "pulse_test_server.h"
#include "screen_registry.h"
#include "talk_button.h"

using ServicesTest::waitUntil;

namespace CallsTest {

namespace {

std::unique_ptr<PulseTestServer>& soundServer()
{
    static std::unique_ptr<PulseTestServer> server;
    return server;
}

} // namespace

bool CallsWindowBed::startDesktop(std::string* error, bool sessionBus)
{
    soundServer().reset(new PulseTestServer);
    if (!soundServer()->start(error))
        return false;
    if (!sessionBus)
        return true;
    DesktopTest::SuiteBus::start("DBUS_SESSION_BUS_ADDRESS");
    if (DesktopTest::SuiteBus::address().isEmpty()) {
        *error = "no session bus: " + DesktopTest::SuiteBus::error();
        return false;
    }
    return true;
}

void CallsWindowBed::stopDesktop()
{
    DesktopTest::SuiteBus::stop();
    soundServer().reset();
}

PulseTestServer& CallsWindowBed::pulse()
{
    return *soundServer();
}

CallsWindowBed::CallsWindowBed() = default;

CallsWindowBed::~CallsWindowBed()
{
    stop();
}

bool CallsWindowBed::start(std::string* error, int focusPlaces)
{
    workFolder_.reset(new ShellTest::WorkFolderReady);
    home_.reset(new ServicesTest::PrivateHome);
    if (!home_->isValid()) {
        *error = "no private home";
        return false;
    }
    started_ = true;
    if (!Testbed::Kamailio::load(&kamailio_, error) || !xcap_.start(kamailio_.domain, kamailio_.accounts, error))
        return false;
    if (!server_.start(focusPlaces, {"--sip-port", std::to_string(kamailio_.focusPort)})) {
        *error = "the PoC test server did not start";
        return false;
    }
    if (!startDriver(bob_, "bob", error))
        return false;
    bobStarted_ = true;
    LocationService::setSourceFactory([](QObject*) { return nullptr; });
    ScreenRegistry::shared().clear();
    registerCallsScreens();
    // Call information's rows open the participants' details.
    registerContactDetailsScreens();
    service_ = PttService::sharedInstance();
    if (!service_ || !service_->core()) {
        *error = "no engine core";
        return false;
    }
    return true;
}

bool CallsWindowBed::startDriver(Testbed::DriverProcess& driver, const std::string& user, std::string* error)
{
    bool started = false;
    const bool registered = ShellTest::startRegisteredDriver(driver, VELK_DRIVER_PATH,
                                                             home_->path().toStdString() + "/" + user, kamailio_,
                                                             user, &started, error);
    if (&driver == &bob_)
        bobStarted_ = started; // bob is quit by stop(), also when his registration failed
    return registered;
}

bool CallsWindowBed::logInAlice(std::string* error)
{
    manager_.reset(new AppManager);
    if (!ShellTest::logInAliceThroughWindow(service_, manager_.get(), kamailio_, xcap_.root(), error))
        return false;
    screen_ = qobject_cast<CallsViewController*>(manager_->callsViewController());
    if (!screen_) {
        *error = "the calls tab shows no calls screen";
        return false;
    }
    if (!waitUntil([&] { return screen_->isViewLoaded() && screen_->emptyView()->isVisible(); })) {
        *error = "the calls screen did not show its empty view";
        return false;
    }
    return true;
}

bool CallsWindowBed::joinGroup(std::string* error)
{
    service_->call(VelkGroup(VelkContact(kGroupUri, "Team")));
    if (!waitUntil([&] { return screen_->count() == 1 && screen_->viewModel()->callAtRow(0).isConnected(); })) {
        *error = "alice's group call did not come up";
        return false;
    }
    if (!keepPreEstablishedOutside(error))
        return false;
    const size_t from = bob_.lineCount();
    if (bob_.command(std::string("call-group ") + kGroupUri + " Team") != "ok" ||
        bob_.waitFor("event CallEstablished", 10000, from) < 0) {
        *error = "bob's group call did not come up: " + bob_.transcript();
        return false;
    }
    bobInCall_ = true;
    if (!waitUntil([&] { return screen_->talkButton()->isVisible(); })) {
        *error = "no talk button with a call";
        return false;
    }
    return true;
}

bool CallsWindowBed::keepPreEstablishedOutside(std::string* error)
{
    int outside = -1;
    const bool joined = waitUntil([&] {
        const QJsonArray targets = server_.command("stats").value("targets").toArray();
        bool group = false;
        outside = -1;
        for (int i = 0; i < targets.size(); ++i) {
            if (targets[i].isNull())
                continue;
            if (targets[i].toString().toStdString() == kGroupUri)
                group = true;
            else
                outside = i;
        }
        return group && outside >= 0;
    });
    if (!joined) {
        *error = "alice's group call and pre-established session are not both at the focus";
        return false;
    }
    server_.command("outside " + std::to_string(outside));
    return true;
}

int CallsWindowBed::aliceIndex()
{
    for (int i = 0; alice_ < 0 && i < 3; ++i)
        if (server_.received(i, 0) > 0) // a floor request
            alice_ = i;
    return alice_;
}

void CallsWindowBed::stop()
{
    if (!started_)
        return;
    started_ = false;
    if (bobInCall_) {
        const size_t from = bob_.lineCount();
        bob_.command("hangup");
        bob_.waitFor("event CallEnded", 10000, from);
        bobInCall_ = false;
    }
    if (bobStarted_) {
        // Bob's withdrawal of his status and his un-REGISTER go out and are answered before he
        // quits: a status left at kamailio would be shown to the watchers of a later test.
        const size_t from = bob_.lineCount();
        bob_.command("disconnect");
        bob_.waitFor("event SipUnregistered", 10000, from);
        (void)bob_.quit();
        bobStarted_ = false;
    }
    // Alice's un-REGISTER goes out and is answered first: a binding left behind in kamailio
    // would send a later test's requests for alice to this program's closed port.
    if (service_ && service_->sipService()->isConnectingOrConnected()) {
        service_->disconnect();
        waitUntil([&] { return service_->sipService()->state() == VelkSipService::DISCONNECTED; }, 10000);
    }
    LocationService::disposeSharedInstance();
    PttService::disposeSharedInstance();
    service_ = nullptr;
    screen_ = nullptr;
    manager_.reset();
    setAppShell(nullptr);
    ScreenRegistry::shared().clear();
    ServicesTest::drainMainQueue();
}

} // namespace CallsTest
