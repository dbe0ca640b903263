// The conversation model over a real core's message store: what it loads per context, which
// bubble and sender label each message gets, and loads from other threads while the main
// thread reads the list.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "conversation_view_model.h"
#include "message_service.h"
#include "message_store_fixture.h"
#include "settings_service.h"
#include "string_table.h"

namespace {

constexpr uint32_t kIncoming = 0;
constexpr uint32_t kOutgoing = VELK_MESSAGE_FLAG_OUTGOING;

class ConversationModel : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(StringTable::main().loadApplicationTexts()); }
    void SetUp() override
    {
        ASSERT_TRUE(store.isValid());
        service = MessageService::initWithVelk(store.core);
        settings = SettingsService::initWithVelk(store.core);
        ASSERT_TRUE(settings);
    }

    std::unique_ptr<ConversationViewModel> model(const VelkContact& peer, int context)
    {
        velk* core = store.core;
        MessageService* messages = service.get();
        SettingsService* values = settings.get();
        return std::unique_ptr<ConversationViewModel>(new ConversationViewModel(
            peer, context, [messages] { return messages; }, [values] { return values; },
            [core] { return VelkUser(velk_get_myself(core)); }));
    }
    void plantWithBob(uint32_t flags, const char* text) { store.plant(VelkTextMessage(bob(), text), flags); }

    MessageStoreCore store;
    std::unique_ptr<MessageService> service;
    std::unique_ptr<SettingsService> settings;
};

TEST_F(ConversationModel, ContextGivesTitleInputAndWhatIsLoaded)
{
    plantWithBob(kIncoming, "to alice");
    store.plant(VelkTextMessage(bob(), team(), "to the team"), kIncoming);
    VelkTextMessage server(VelkContact("sip:admin@poc.test", "Admin"), "from the server");
    server.setContext(VELK_MESSAGE_CONTEXT_SERVER);
    store.plant(server, kIncoming);

    struct Case {
        VelkContact peer;
        int context;
        QString title;
        bool input;
        QString loaded;
    };
    const std::vector<Case> cases = {
        {bob(), 1, "Bob", true, "to alice"},
        {team(), 2, "Team", true, "to the team"},
        {bob(), 3, localized("Messages_WebAdmin"), false, "from the server"},
        {bob(), 7, "Bob", true, "from the server"}, // any other context loads the server's
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.context);
        auto m = model(c.peer, c.context);
        EXPECT_EQ(m->title(), c.title);
        EXPECT_EQ(m->inputBoxVisible(), c.input);
        EXPECT_TRUE(m->messages().empty()); // until the first load
        ASSERT_TRUE(m->fetchData());
        ASSERT_EQ(m->count(), 1);
        EXPECT_EQ(m->messageAt(0)->text(), c.loaded);
    }
}

TEST_F(ConversationModel, SenderLabelAndBubbleFollowDirectionKindAndPreviousSender)
{
    for (uint32_t flags : {kIncoming, kIncoming, kIncoming, kOutgoing, kIncoming, kIncoming})
        plantWithBob(flags, "x");
    store.plant(VelkCallbackRequest(bob()), kIncoming);
    store.plant(VelkGroupAdvert(bob(), team()), kIncoming);
    store.plant(VelkMediaMessage(bob(), "", "image/jpeg"), kIncoming);
    store.plant(VelkCallbackRequest(bob()), kOutgoing);
    auto m = model(bob(), 1);
    ASSERT_TRUE(m->fetchData());
    ASSERT_EQ(m->count(), 10);

    const QColor green = ConversationViewModel::greenBubbleColor();
    const QColor blue = ConversationViewModel::blueBubbleColor();
    const QColor grey = ConversationViewModel::lightGrayBubbleColor();
    struct Row {
        bool label;
        QColor bubble;
    };
    const std::vector<Row> rows = {
        {true, green},  // the first two always show the sender
        {true, green},
        {false, green}, // same sender as the one before
        {false, grey},  // outgoing never
        {true, green},  // after an outgoing one
        {false, green},
        {false, blue},  // callback request
        {false, blue},  // group advertisement
        {false, blue},  // photo
        {false, grey},  // outgoing, whatever the kind
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(m->shouldDisplayTopLabelAt(int(i)), rows[i].label);
        EXPECT_EQ(m->messageBubbleAt(int(i)).color, rows[i].bubble);
        EXPECT_EQ(m->messageBubbleAt(int(i)).outgoing, rows[i].bubble == grey);
    }
    EXPECT_FALSE(m->shouldDisplayTopLabelAt(10));
    EXPECT_EQ(m->senderId(), "sip:alice@poc.test");
    EXPECT_EQ(m->senderDisplayName(), "Alice");
}

TEST_F(ConversationModel, LoadSetsChangedWithoutTellingWhileSetsAlwaysTell)
{
    plantWithBob(kIncoming, "hello");
    auto m = model(bob(), 1);
    std::vector<bool> told;
    const auto token = m->observeChanged(this, [&](bool v) { told.push_back(v); });
    EXPECT_EQ(told, std::vector<bool>{false}); // the current value first
    ASSERT_TRUE(m->fetchData());
    EXPECT_TRUE(m->changed());
    EXPECT_EQ(told.size(), 1u); // a load tells nobody, so never starts another
    m->setChanged(true);
    m->setChanged(true);
    EXPECT_EQ(told, (std::vector<bool>{false, true, true}));
    m->stopObservingChanged(token);
    m->setChanged(true);
    EXPECT_EQ(told.size(), 3u);
}

/* A received message is put in the loaded list as one more row, while the screen follows;
 * everything else makes a load of the whole conversation, as before. */
TEST_F(ConversationModel, AReceivedMessageIsOneRowMoreWhileFollowed)
{
    plantWithBob(kOutgoing, "hello bob");
    auto m = model(bob(), 1);
    std::vector<std::pair<QString, bool>> told;
    int loads = 0;
    const auto changed = m->observeChanged(this, [&](bool set) {
        if (set && m->fetchData())
            ++loads;
    });
    const auto received = m->observeReceived(this, [&](const QString& callId, bool read) {
        told.emplace_back(callId, read);
    });
    ASSERT_TRUE(m->fetchData());

    // Of this conversation: appended, told as placed then as read, and read in the store.
    const VelkMessage reply = store.plant(VelkTextMessage(bob(), "hello alice"), VELK_MESSAGE_FLAG_UNREAD);
    m->receivedMessage(reply);
    ASSERT_EQ(m->count(), 2);
    EXPECT_EQ(m->messageAt(1)->text(), "hello alice");
    const QString callId = QString::fromUtf8(reply.callId());
    EXPECT_EQ(told, (std::vector<std::pair<QString, bool>>{{callId, false}, {callId, true}}));
    EXPECT_EQ(service->countUserUnreadMessagesFor("sip:bob@poc.test"), 0);
    EXPECT_EQ(loads, 0);
    int index = -1;
    ChatMessagePtr above;
    EXPECT_EQ(m->messageWithCallId(callId, &index, &above), m->messageAt(1));
    EXPECT_EQ(index, 1);
    EXPECT_EQ(above, m->messageAt(0));

    // Its retransmission, rewritten in place in the store, takes its row's place.
    VelkTextMessage again(reply);
    again.setText("hello alice!");
    VelkIm::im(store.core)->update(again);
    m->receivedMessage(again);
    ASSERT_EQ(m->count(), 2);
    EXPECT_EQ(m->messageAt(1)->text(), "hello alice!");

    // Of another conversation: nothing in the list, told only for the badge.
    told.clear();
    const VelkMessage other = store.plant(VelkTextMessage(bob(), team(), "in the team"), VELK_MESSAGE_FLAG_UNREAD);
    m->receivedMessage(other);
    EXPECT_EQ(m->count(), 2);
    EXPECT_EQ(told, (std::vector<std::pair<QString, bool>>{{QString(), true}}));
    EXPECT_EQ(service->countGroupUnreadMessagesFor("sip:team@poc.test"), 1);

    // A row taken out since the load: the next message loads the whole conversation, which
    // brings the row back.
    ASSERT_TRUE(m->removeMessageAt(0));
    m->receivedMessage(store.plant(VelkTextMessage(bob(), "third"), VELK_MESSAGE_FLAG_UNREAD));
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(m->count(), 3);
    EXPECT_EQ(m->messageAt(0)->text(), "hello bob");

    // Nobody following the rows (the screen off screen): only `changed` is set, nothing read.
    m->stopObservingChanged(received);
    m->stopObservingChanged(changed);
    const VelkMessage unseen = store.plant(VelkTextMessage(bob(), "while away"), VELK_MESSAGE_FLAG_UNREAD);
    m->receivedMessage(unseen);
    EXPECT_EQ(m->count(), 3);
    EXPECT_EQ(service->countUserUnreadMessagesFor("sip:bob@poc.test"), 1);
}

TEST_F(ConversationModel, OnlyAValidIndexRemovesAMessage)
{
    plantWithBob(kIncoming, "one");
    plantWithBob(kIncoming, "two");
    auto m = model(bob(), 1);
    ASSERT_TRUE(m->fetchData());
    for (int bad : {-1, 2, 100})
        EXPECT_FALSE(m->removeMessageAt(bad)) << bad;
    EXPECT_EQ(m->count(), 2);
    const ChatMessagePtr first = m->messageAt(0);
    EXPECT_TRUE(m->removeMessageAt(1));
    ASSERT_EQ(m->count(), 1);
    EXPECT_EQ(m->messageAt(0), first);
    EXPECT_FALSE(m->removeMessage(nullptr));
    EXPECT_TRUE(m->removeMessage(first));
    EXPECT_FALSE(m->removeMessage(first));
    ASSERT_TRUE(m->fetchData()); // the store still holds both
    EXPECT_EQ(m->count(), 2);
}

TEST_F(ConversationModel, AttachingNeedsAContentServerAddress)
{
    auto m = model(bob(), 1);
    for (const QString& url : {QString(), QString("http://127.0.0.1:1"), QString(" ")}) {
        settings->setString(VELK_SETTINGS_RCS_SERVER_URL, url);
        EXPECT_EQ(m->shouldDisallowAttachingContent(), url.isEmpty()) << url.toStdString();
    }
    ConversationViewModel noEngine(bob(), 1, {}, {}, {});
    EXPECT_TRUE(noEngine.shouldDisallowAttachingContent());
    EXPECT_TRUE(noEngine.fetchData());
    EXPECT_EQ(noEngine.count(), 0);
    EXPECT_EQ(noEngine.senderId(), "");
}

TEST_F(ConversationModel, ListHandedFromLoadingThreadsIsAlwaysWhole)
{
    for (int i = 0; i < 50; ++i)
        plantWithBob(i % 2 ? kIncoming : kOutgoing, "m");
    auto m = model(bob(), 1);
    std::atomic<bool> stop{false};
    std::vector<std::thread> loaders;
    for (int t = 0; t < 3; ++t)
        loaders.emplace_back([&] {
            for (int i = 0; i < 20; ++i)
                m->fetchData();
        });
    std::thread remover([&] {
        while (!stop)
            m->removeMessageAt(0);
    });

    for (int i = 0; i < 2000; ++i) {
        const ChatMessageList list = m->messages();
        for (const ChatMessagePtr& message : list)
            ASSERT_EQ(message->text(), "m");

        (void)m->shouldDisplayTopLabelAt(i % 50);
    }
    for (std::thread& t : loaders)
        t.join();
    stop = true;
    remover.join();
    ASSERT_TRUE(m->fetchData());
    EXPECT_EQ(m->count(), 50);
}

} // namespace
