// The message service over a real engine core and its real SQLite message store.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "message_service.h"
#include "message_store_fixture.h"
#include "qstring_print.h"
#include "string_table.h"

namespace {

using Kind = BaseChatMessage::Kind;

// Each test gets its own store and a service on top of that store's core. Messages are planted
// directly in the store and read back through the service, so what the service reports can be
// compared with known content.
class MessageServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(StringTable::main().loadApplicationTexts()); }
    void SetUp() override
    {
        // Checked first, because the next line hands the store's core to the service.
        ASSERT_TRUE(store.isValid());
        service = MessageService::initWithVelk(store.core);
    }
    // Ends the service while the core it was given still exists.
    void TearDown() override { service.reset(); }

    // Relies on the completion running before the load call returns: it writes to locals by
    // reference, and called is checked straight afterwards. A load also marks the conversation
    // read, so calling this helper changes the unread counts.
    ChatMessageList loadUser(const QString& uri)
    {
        ChatMessageList loaded;
        bool called = false;
        EXPECT_TRUE(service->loadUserMessagesFor(uri, [&](const ChatMessageList& messages) {
            loaded = messages;
            called = true;
        }));
        EXPECT_TRUE(called);
        return loaded;
    }

    // Declared before the service, so it is destroyed after it even if TearDown did not reset the
    // service.
    MessageStoreCore store;
    std::unique_ptr<MessageService> service;
};

// A conversation without messages is not an error: the load is accepted and its completion runs
// with an empty list. One shared completion counts to 3, which catches a load that returned true
// but never called back.
TEST_F(MessageServiceTest, EmptyConversationsCompleteWithEmptyLists)
{
    int completions = 0;
    auto expectEmpty = [&](const ChatMessageList& messages) {
        EXPECT_TRUE(messages.empty());
        ++completions;
    };
    EXPECT_TRUE(service->loadUserMessagesFor("sip:nobody@poc.test", expectEmpty));
    EXPECT_TRUE(service->loadGroupMessagesFor("sip:nogroup@poc.test", expectEmpty));
    EXPECT_TRUE(service->loadServerMessages(expectEmpty));
    EXPECT_EQ(completions, 3);
    EXPECT_TRUE(service->lastMessages().empty());
}

TEST_F(MessageServiceTest, UserConversationKeepsStoreOrderAndEachKind)
{
    // The escapes are the UTF-8 bytes of an accented e, so the check of this text fails if the
    // service converts it with another encoding.
    store.plant(VelkTextMessage(bob(), "hello \xC3\xA9t\xC3\xA9"), VELK_MESSAGE_FLAG_UNREAD);
    store.plant(VelkCallbackRequest(bob()), VELK_MESSAGE_FLAG_UNREAD);
    // An advert with a sender belongs to that sender's conversation. It is loaded with Bob's
    // messages, while its peer is the group it advertises.
    store.plant(VelkGroupAdvert(bob(), team()), VELK_MESSAGE_FLAG_UNREAD);
    // No such file is expected at this path. The message still has to be listed, with a null
    // photo.
    store.plant(VelkMediaMessage(bob(), "/elsewhere/missing.png", "image/png"), VELK_MESSAGE_FLAG_UNREAD);
    store.plant(VelkTextMessage(bob(), "reply"), VELK_MESSAGE_FLAG_OUTGOING);

    const ChatMessageList messages = loadUser("sip:bob@poc.test");
    // Stops the test on a wrong size, since the checks below index up to messages[4].
    ASSERT_EQ(messages.size(), 5u);
    // Pairs the service's own kind with the engine's type number, in the order planted. Both are
    // compared, so a message wrapped as the wrong kind is noticed even if its engine type is
    // right.
    const std::vector<std::pair<Kind, int>> kinds = {{Kind::Text, VELK_MESSAGE_TYPE_TEXT},
                                                     {Kind::CallbackRequest, VELK_MESSAGE_TYPE_CALLBACK_REQUEST},
                                                     {Kind::GroupAdvert, VELK_MESSAGE_TYPE_GROUP_ADVERT},
                                                     {Kind::Media, VELK_MESSAGE_TYPE_MEDIA},
                                                     {Kind::Text, VELK_MESSAGE_TYPE_TEXT}};
    for (size_t i = 0; i < kinds.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(messages[i]->kind(), kinds[i].first);
        EXPECT_EQ(messages[i]->velkMessage().type(), kinds[i].second);
    }
    EXPECT_EQ(messages[0]->text(), QString::fromUtf8("hello \xC3\xA9t\xC3\xA9"));
    EXPECT_EQ(messages[0]->senderId(), "sip:bob@poc.test");
    EXPECT_EQ(messages[0]->senderDisplayName(), "Bob");
    EXPECT_EQ(messages[2]->peer().uri(), std::string("sip:team@poc.test"));
    EXPECT_TRUE(messages[3]->photo().isNull());
    // A stored outgoing message is the local user's.
    EXPECT_EQ(messages[4]->senderId(), "sip:alice@poc.test");
    EXPECT_EQ(messages[4]->text(), "reply");
}

// Five unread messages go to three separate counts: Bob's two and Carol's one make 3 for users,
// the team message makes 1 for groups, and the advert makes 1 for the server. Each load below may
// clear just the conversation it reads.
TEST_F(MessageServiceTest, LoadingAConversationMarksOnlyItRead)
{
    store.plant(VelkTextMessage(bob(), "one"), VELK_MESSAGE_FLAG_UNREAD);
    store.plant(VelkTextMessage(bob(), "two"), VELK_MESSAGE_FLAG_UNREAD);
    store.plant(VelkTextMessage(VelkContact("sip:carol@poc.test", "Carol"), "three"), VELK_MESSAGE_FLAG_UNREAD);
    // Sent by Bob but addressed to the team, so it counts for the group and not among Bob's two.
    store.plant(VelkTextMessage(bob(), team(), "in the group"), VELK_MESSAGE_FLAG_UNREAD);
    // Made without a sender, unlike the advert in the test above, and therefore counted and loaded
    // as a server message.
    store.plant(VelkGroupAdvert(VelkGroup("sip:news@poc.test", "News")), VELK_MESSAGE_FLAG_UNREAD);

    EXPECT_EQ(service->countUserUnreadMessagesFor("sip:bob@poc.test"), 2);
    EXPECT_EQ(service->countUserUnreadMessages(), 3);
    EXPECT_EQ(service->countGroupUnreadMessagesFor("sip:team@poc.test"), 1);
    EXPECT_EQ(service->countGroupUnreadMessages(), 1);
    EXPECT_EQ(service->countServerUnreadMessages(), 1);

    EXPECT_EQ(loadUser("sip:bob@poc.test").size(), 2u);
    EXPECT_EQ(service->countUserUnreadMessagesFor("sip:bob@poc.test"), 0);
    // Of the 3 unread user messages Bob's 2 are now read, which leaves Carol's.
    EXPECT_EQ(service->countUserUnreadMessages(), 1);

    size_t groupSize = 0;
    EXPECT_TRUE(service->loadGroupMessagesFor("sip:team@poc.test", [&](const ChatMessageList& m) { groupSize = m.size(); }));
    EXPECT_EQ(groupSize, 1u);
    EXPECT_EQ(service->countGroupUnreadMessages(), 0);

    size_t serverSize = 0;
    EXPECT_TRUE(service->loadServerMessages([&](const ChatMessageList& m) { serverSize = m.size(); }));
    EXPECT_EQ(serverSize, 1u);
    EXPECT_EQ(service->countServerUnreadMessages(), 0);
    // Checked after the group and server loads too, to show that none of the three loads touched
    // Carol's message.
    EXPECT_EQ(service->countUserUnreadMessagesFor("sip:carol@poc.test"), 1);
}

// Three messages, all from Bob, form two conversations, his own and the team's. The result holds
// one message for each, and for Bob's it has to be "latest" and not "first".
TEST_F(MessageServiceTest, LastMessagesGiveOnePerConversation)
{
    store.plant(VelkTextMessage(bob(), "first"), 0);
    store.plant(VelkTextMessage(bob(), "latest"), 0, "Jan 2, 3:04:06");
    store.plant(VelkTextMessage(bob(), team(), "group"), 0);
    const ChatMessageList last = service->lastMessages();
    ASSERT_EQ(last.size(), 2u);
    QStringList texts;
    // The texts are gathered first because the test does not fix the order of the conversations.
    for (const ChatMessagePtr& m : last)
        texts << m->text();
    EXPECT_TRUE(texts.contains("latest")) << texts.join("|").toStdString();
    EXPECT_TRUE(texts.contains("group"));
}

// Follows one message through sending, changing and deleting, and loads the conversation again
// after each step, so the checks see what the store holds and not the object passed in.
TEST_F(MessageServiceTest, SendUpdateAndDeleteReachTheStore)
{
    service->send(nullptr); // nothing to send: nothing stored
    EXPECT_TRUE(service->lastMessages().empty());

    ChatMessagePtr outgoing = BaseChatMessage::initWithVelkMessage(VelkTextMessage(bob(), "out"), "out", bob());
    service->send(outgoing);
    // Not connected: the engine stores it outgoing and marks it failed.
    ChatMessageList stored = loadUser("sip:bob@poc.test");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_TRUE(stored[0]->velkMessage().isOutgoing());
    EXPECT_TRUE(stored[0]->velkMessage().isFailed());

    // A copy of the message object that refers to the same engine message. The flags set through
    // it are therefore seen by update, which is given stored[0].
    VelkMessage changed = stored[0]->velkMessage();
    // Replaces the whole set of flags: the failed mark from the send goes away because it is not
    // named here.
    changed.setFlags(VELK_MESSAGE_FLAG_OUTGOING);
    service->update(stored[0]);
    stored = loadUser("sip:bob@poc.test");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]->velkMessage().flags(), uint32_t(VELK_MESSAGE_FLAG_OUTGOING));

    // Same sender, other conversation: it has to survive the deletion of Bob's conversation, which
    // shows that deletion goes by conversation and not by sender.
    store.plant(VelkTextMessage(bob(), team(), "kept"), 0);
    // The message passed in serves to name the conversation, and that conversation is empty
    // afterwards.
    service->deleteConversation(stored[0]);
    EXPECT_TRUE(loadUser("sip:bob@poc.test").empty());
    ASSERT_EQ(service->lastMessages().size(), 1u);
    EXPECT_EQ(service->lastMessages()[0]->text(), "kept");
    // Null is accepted by both calls and leaves the store as it was: the count stays at 1.
    service->update(nullptr);
    service->deleteConversation(nullptr);
    EXPECT_EQ(service->lastMessages().size(), 1u);
}

// Loads run one at a time, and a completion runs inside its own load. A nested load that waited
// for its turn would wait for itself, so it is refused: it returns false and its completion is not
// called.
TEST_F(MessageServiceTest, LoadFromInsideACompletionIsRefusedNotDeadlocked)
{
    store.plant(VelkTextMessage(bob(), "one"), 0);
    bool innerAccepted = true;
    bool innerCalled = false;
    size_t outerSize = 0;
    EXPECT_TRUE(service->loadUserMessagesFor("sip:bob@poc.test", [&](const ChatMessageList& messages) {
        outerSize = messages.size();
        innerAccepted = service->loadServerMessages([&](const ChatMessageList&) { innerCalled = true; });
    }));
    EXPECT_EQ(outerSize, 1u);
    EXPECT_FALSE(innerAccepted);
    EXPECT_FALSE(innerCalled);
    // The queue is still usable afterwards.
    EXPECT_EQ(loadUser("sip:bob@poc.test").size(), 1u);
}

// Four threads with five loads each make 20 completions. Completions must not overlap, even though
// the loads come from different threads.
TEST_F(MessageServiceTest, LoadsFromManyThreadsRunOneAtATime)
{
    for (int i = 0; i < 5; ++i)
        store.plant(VelkTextMessage(bob(), "m"), VELK_MESSAGE_FLAG_UNREAD);
    std::atomic<int> running{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> completions{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                // The completion has run when this call returns, so the count is complete after
                // the joins without any further waiting.
                service->loadUserMessagesFor("sip:bob@poc.test", [&](const ChatMessageList& messages) {
                    // fetch_add returns the value before the addition. Anything but 0 means that
                    // another completion is between this line and its fetch_sub.
                    if (running.fetch_add(1) != 0)
                        ++overlaps;
                    EXPECT_EQ(messages.size(), 5u);
                    // Gives the other threads a chance to run while this completion is still
                    // counted, which makes an overlap more likely to be caught.
                    std::this_thread::yield();
                    running.fetch_sub(1);
                    ++completions;
                });
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(completions.load(), 20);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(service->countUserUnreadMessages(), 0);
}

// With a null core the service is still created, and its calls stay usable: a load is accepted and
// completes with an empty list, a send stores nothing, and the counts add up to 0.
TEST(MessageServiceWithoutCore, EveryOperationIsTheEnginesDoNothing)
{
    std::unique_ptr<MessageService> service = MessageService::initWithVelk(nullptr);
    ASSERT_NE(service, nullptr);
    bool called = false;
    EXPECT_TRUE(service->loadUserMessagesFor("sip:bob@poc.test", [&](const ChatMessageList& m) {
        called = true;
        EXPECT_TRUE(m.empty());
    }));
    EXPECT_TRUE(called);
    service->send(BaseChatMessage::initWithVelkMessage(VelkTextMessage(bob(), "x"), "x", bob()));
    EXPECT_TRUE(service->lastMessages().empty());
    EXPECT_EQ(service->countUserUnreadMessages() + service->countGroupUnreadMessages() +
                  service->countServerUnreadMessages() + service->countUserUnreadMessagesFor("sip:bob@poc.test") +
                  service->countGroupUnreadMessagesFor("sip:team@poc.test"),
              0);
}

/* Records what it is told, with the thread it was told on. */
class RecordingObserver : public MessageServiceObserver {
public:
    void receivedTextMessage(const VelkTextMessage& m) override { note("text", m); }
    void receivedCallbackRequest(const VelkCallbackRequest& m) override { note("callback", m); }
    void receivedGroupAdvert(const VelkGroupAdvert& m) override { note("group", m); }
    void receivedMediaAdvert(const VelkMediaMessage& m) override { note("media", m); }

    // The three vectors grow together in note, so one index describes the same notification in
    // each. They have no lock: the test notifies from one thread at a time and reads after joining
    // it.
    std::vector<std::string> calls;
    std::vector<VelkMessage> messages;
    std::vector<std::thread::id> threads;

private:
    void note(const char* what, const VelkMessage& m)
    {
        calls.push_back(what);
        messages.push_back(m);
        threads.push_back(std::this_thread::get_id());
    }
};

// The service has no core here. The notify calls are made directly, from a thread that plays the
// engine, to see who is told, how often and on which thread.
TEST(MessageServiceObservers, EachKindReachesEveryLiveObserverOnTheNotifyingThread)
{
    std::unique_ptr<MessageService> service = MessageService::initWithVelk(nullptr);
    auto first = std::make_shared<RecordingObserver>();
    auto twice = std::make_shared<RecordingObserver>();
    auto gone = std::make_shared<RecordingObserver>();
    service->addObserver(first);
    service->addObserver(twice);
    // A second registration of the same observer is kept, so it hears each message twice: 4
    // notifications give 8 calls.
    service->addObserver(twice);
    service->addObserver(gone);
    // Drops the last strong reference while the observer is still registered. The service must not
    // keep it alive, and has to pass over the dead entry when it notifies.
    gone.reset();

    VelkTextMessage text(bob(), "hi");
    std::thread::id notifier;
    std::thread engine([&] {
        notifier = std::this_thread::get_id();
        service->notifyReceivedText(text);
        service->notifyReceivedCallback(VelkCallbackRequest(bob()));
        service->notifyReceivedGroupAdvert(VelkGroupAdvert(bob(), team()));
        service->notifyReceivedMedia(VelkMediaMessage(bob(), "/tmp/x.png", "image/png"));
    });
    // Joined before anything is read, since notifier and the observers' vectors are written on
    // that thread.
    engine.join();

    EXPECT_EQ(first->calls, (std::vector<std::string>{"text", "callback", "group", "media"}));
    EXPECT_EQ(twice->calls,
              (std::vector<std::string>{"text", "text", "callback", "callback", "group", "group", "media", "media"}));
    for (std::thread::id id : first->threads)
        EXPECT_EQ(id, notifier);
    // The observer is handed the message itself, not a copy of its data.
    EXPECT_EQ(first->messages[0].data(), text.data());

    // One removal, by plain pointer, ends both registrations: twice stays at 8 calls after the
    // next message, while first goes from 4 to 5.
    service->removeObserver(twice.get());
    service->notifyReceivedText(text);
    EXPECT_EQ(first->calls.size(), 5u);
    EXPECT_EQ(twice->calls.size(), 8u);
}

} // namespace
