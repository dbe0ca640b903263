// Messages between two real clients through the test bed's proxy: bob is the engine's test
// driver, alice a core of this process with the message service over it. Received messages
// reach the service as the event bridge hands them over, on the engine's thread.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver_process.h"
#include "message_generic_visitor.h"
#include "message_service.h"
#include "qstring_print.h"
#include "services_support.h"
#include "string_table.h"
#include "testbed.h"
#include "velk.h"

using namespace ServicesTest;

namespace {

/* What the application's event bridge does with a received message. */
class ReceivedToMessageService : public VelkEventHandler, private NoopEventVisitor {
public:
    // The service pointer is plain and not owned, so the service has to outlive the core that
    // calls this handler.
    explicit ReceivedToMessageService(MessageService* service) : service_(service) {}
    void handle(const VelkEvent& event) override { event.accept(*this); }

private:
    void visit(const VelkMessageReceivedEvent& event) override
    {
        // dispatch() picks one of the four lambdas by the message's concrete kind, so each kind
        // goes to its own notify call. The other events fall to the no-op visitor and leave no
        // trace in the service.
        MessageGenericVisitor::dispatch(
            event.message(), [this](const VelkTextMessage& m) { service_->notifyReceivedText(m); },
            [this](const VelkGroupAdvert& m) { service_->notifyReceivedGroupAdvert(m); },
            [this](const VelkCallbackRequest& m) { service_->notifyReceivedCallback(m); },
            [this](const VelkMediaMessage& m) { service_->notifyReceivedMedia(m); });
    }
    MessageService* service_;
};

/* Notes each message it is told of, from whichever thread. */
class NotedMessages : public MessageServiceObserver {
public:
    void receivedTextMessage(const VelkTextMessage& m) override { note("text " + std::string(m.text()), m); }
    void receivedCallbackRequest(const VelkCallbackRequest& m) override { note("callback", m); }
    void receivedGroupAdvert(const VelkGroupAdvert& m) override { note("advert " + std::string(m.group().name()), m); }
    void receivedMediaAdvert(const VelkMediaMessage& m) override { note("media", m); }

    std::vector<std::string> seen()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    std::vector<std::string> senders()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return senders_;
    }
    // With nothing noted yet the loop finds no match and the answer is true, so it proves
    // something only after a test has waited for messages.
    bool onlyOffTheTestThread(std::thread::id testThread)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::thread::id id : threads_)
            if (id == testThread)
                return false;
        return true;
    }

private:
    // One lock covers the three pushes, so index i of seen_, senders_ and threads_ describes the
    // same message. A reader who finds three texts in seen() will also find three senders.
    void note(const std::string& what, const VelkMessage& m)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back(what);
        senders_.push_back(m.sender().uri());
        threads_.push_back(std::this_thread::get_id());
    }
    std::mutex mutex_;
    std::vector<std::string> seen_;
    std::vector<std::string> senders_;
    std::vector<std::thread::id> threads_;
};

void noEvent(int, intptr_t, intptr_t, void*) {}
int noAudio(int, int, int16_t*) { return 0; }

class MessagesThroughTheProxy : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(StringTable::main().loadApplicationTexts()); }
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        std::string error;
        ASSERT_TRUE(Testbed::Kamailio::load(&kamailio, &error)) << error;
        // An ASSERT inside a helper ends only that helper. The wrapper makes SetUp() stop as well,
        // so alice is not started when bob failed to register.
        ASSERT_NO_FATAL_FAILURE(startBob());
        ASSERT_NO_FATAL_FAILURE(startAlice());
    }
    void TearDown() override
    {
        // Un-registered, so that the next test's alice is the only binding the proxy knows.
        if (VelkSipService* sip = alice ? velk_get_sip_service(alice) : nullptr) {
            // Disconnecting finishes later, on events, hence the wait that follows. Its result is
            // dropped on purpose: after 10 seconds the teardown goes on, so that the core and bob
            // are still shut down.
            sip->disconnect();
            (void)waitUntil([sip] { return !sip->isConnectingOrConnected(); }, 10000);
        }
        velk_free(alice); // before the service: its handler reaches the service
        service.reset();
        (void)bob.quit();
    }

    void startBob()
    {
        std::string error;
        const std::string base = home.path().toStdString() + "/bob";
        ASSERT_TRUE(bob.start(VELK_DRIVER_PATH, base + ".ini", base + ".log", &error)) << error;
        const std::vector<std::pair<int, std::string>> settings = {
            {VELK_SETTINGS_POC_USER, "bob"},
            {VELK_SETTINGS_POC_DOMAIN, kamailio.domain},
            {VELK_SETTINGS_POC_USER_PASSWORD, kamailio.account("bob")->password},
            {VELK_SETTINGS_SIP_PROXY_ADDRESS, "sip:" + kamailio.sipAddress()},
            {VELK_SETTINGS_SIP_TRANSPORT, "2"},
            {VELK_SETTINGS_MESSAGE_DATABASE_DIR, base + "-store"},
        };
        // Each setting is one command line, the numeric key and then the value, and the driver
        // must answer "ok" to it before the next goes out. All of them are in place before
        // "connect".
        for (const auto& setting : settings)
            ASSERT_EQ(bob.command("set " + std::to_string(setting.first) + " " + setting.second), "ok");
        // The line count is taken before the command goes out. The search for the event then
        // starts at this point, and a registration that completes very quickly is still found.
        const size_t from = bob.lineCount();
        ASSERT_EQ(bob.command("connect"), "ok");
        ASSERT_GE(bob.waitFor("event SipRegistered", 10000, from), 0) << bob.transcript();
    }

    void startAlice()
    {
        ASSERT_EQ(velk_init(noEvent, noAudio), 1);
        // The settings path is set before velk_new(), with the store folder below also in the
        // private home, so alice's files stay apart from those of the account running the tests.
        velk_set_settings_path((home.path() + "/alice.ini").toUtf8().constData());
        alice = velk_new();
        ASSERT_NE(alice, nullptr);
        VelkSettings settings(velk_get_settings(alice));
        settings.setString(VELK_SETTINGS_POC_USER, "alice");
        settings.setString(VELK_SETTINGS_POC_DOMAIN, kamailio.domain.c_str());
        settings.setString(VELK_SETTINGS_POC_USER_PASSWORD, kamailio.account("alice")->password.c_str());
        settings.setString(VELK_SETTINGS_SIP_PROXY_ADDRESS, ("sip:" + kamailio.sipAddress()).c_str());
        settings.setInt(VELK_SETTINGS_SIP_TRANSPORT, 2);
        settings.setString(VELK_SETTINGS_MESSAGE_DATABASE_DIR, (home.path() + "/alice-store").toUtf8().constData());
        // The order matters: the handler needs the service's pointer, and both must be in place
        // before connect(), since messages can arrive as soon as alice is registered.
        service = MessageService::initWithVelk(alice);
        velk_set_event_handler(alice, new ReceivedToMessageService(service.get()));
        VelkSipService* sip = velk_get_sip_service(alice);
        ASSERT_NE(sip, nullptr);
        sip->connect(VelkSipService::ONLINE);
        ASSERT_TRUE(waitUntil([sip] { return sip->isConnected(); }, 20000)) << "alice did not register";
    }

    // The callback fills a local that is returned right afterwards, so this relies on the service
    // calling it before loadUserMessagesFor() returns. Loading also marks bob's messages as read,
    // so unread counts must be checked before the first call.
    ChatMessageList conversationWithBob()
    {
        ChatMessageList loaded;
        EXPECT_TRUE(service->loadUserMessagesFor(QString::fromStdString(kamailio.aor("bob")),
                                                 [&](const ChatMessageList& m) { loaded = m; }));
        return loaded;
    }

    // Members are destroyed in reverse order. The home comes first here so that its folder
    // outlives bob's process object, whose settings, log and store lie in it.
    PrivateHome home;
    Testbed::Kamailio kamailio;
    Testbed::DriverProcess bob;
    // Stays null when SetUp() fails before velk_new(), and TearDown() tests for that before asking
    // for the SIP service.
    velk* alice = nullptr;
    std::unique_ptr<MessageService> service;
};

TEST_F(MessagesThroughTheProxy, ReceivedMessagesReachObserversAndTheConversation)
{
    auto noted = std::make_shared<NotedMessages>();
    service->addObserver(noted);
    const std::string to = kamailio.aor("alice");
    ASSERT_FALSE(bob.command("send-text " + to + " Hello Alice").empty());
    ASSERT_FALSE(bob.command("send-callback " + to).empty());
    ASSERT_FALSE(bob.command("send-advert " + to + " sip:team@" + kamailio.domain + " The Team").empty());
    // The wait takes three or more, so a surplus message also ends it and then fails the exact
    // comparison below instead of passing unnoticed.
    ASSERT_TRUE(waitUntil([&] { return noted->seen().size() >= 3; }, 20000)) << bob.transcript();

    EXPECT_EQ(noted->seen(), (std::vector<std::string>{"text Hello Alice", "callback", "advert The Team"}));
    for (const std::string& sender : noted->senders())
        EXPECT_EQ(sender, kamailio.aor("bob"));
    EXPECT_TRUE(noted->onlyOffTheTestThread(std::this_thread::get_id())); // told on the engine's thread

    // Stored before the observers were told: unread until the conversation is loaded.
    EXPECT_EQ(service->countUserUnreadMessagesFor(QString::fromStdString(kamailio.aor("bob"))), 3);
    // The total equals bob's own count, so the advert is filed under its sender and not under the
    // team it names.
    EXPECT_EQ(service->countUserUnreadMessages(), 3);
    const ChatMessageList messages = conversationWithBob();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0]->text(), "Hello Alice");
    EXPECT_EQ(messages[1]->kind(), BaseChatMessage::Kind::CallbackRequest);
    EXPECT_EQ(messages[2]->text(), "Group advertisement: The Team");
    // The advert sits in bob's conversation, yet its peer is the advertised group. Sender and peer
    // differ for this kind of message.
    EXPECT_EQ(messages[2]->peer().uri(), "sip:team@" + kamailio.domain);
    // Loading the conversation a few lines up took the count from 3 to 0.
    EXPECT_EQ(service->countUserUnreadMessages(), 0);
    // There is one entry per conversation, not per message: three messages with one partner give
    // 1.
    EXPECT_EQ(service->lastMessages().size(), 1u);
}

TEST_F(MessagesThroughTheProxy, SentMessageArrivesAndIsStoredSent)
{
    const VelkContact bobContact(kamailio.aor("bob").c_str(), "Bob");
    const size_t from = bob.lineCount();
    // The text is given twice, as UTF-8 bytes in the engine's message and as a QString for the
    // chat message. Its last character takes three bytes, so a wrong conversion anywhere on the
    // way would break the match at bob's end.
    service->send(BaseChatMessage::initWithVelkMessage(VelkTextMessage(bobContact, "Hi Bob \xE2\x98\x83"),
                                                       QString::fromUtf8("Hi Bob \xE2\x98\x83"), bobContact));
    EXPECT_GE(bob.waitFor("received text " + kamailio.aor("alice") + " Hi Bob \xE2\x98\x83", 20000, from), 0)
        << bob.transcript();
    // The proxy's 200 clears the pending mark: the status line becomes the date.
    ASSERT_TRUE(waitUntil([&] {
        // The conversation is loaded afresh on each poll, so the pending mark is read from what
        // the service holds now and not from an earlier list.
        const ChatMessageList stored = conversationWithBob();
        return stored.size() == 1 && !stored[0]->velkMessage().isPending();
    }, 20000));
    // at(0) has an element to return because the wait above ended only once exactly one message
    // was stored.
    const ChatMessagePtr sent = conversationWithBob().at(0);
    EXPECT_TRUE(sent->velkMessage().isOutgoing());
    EXPECT_FALSE(sent->velkMessage().isFailed());
    // The message belongs to bob's conversation but carries alice's address, since she sent it.
    EXPECT_EQ(sent->senderId().toStdString(), kamailio.aor("alice"));
    EXPECT_EQ(sent->statusLine().text, QString::fromUtf8(sent->velkMessage().date()));
    EXPECT_EQ(sent->textColor(), QColor(Qt::black));
}

} // namespace
