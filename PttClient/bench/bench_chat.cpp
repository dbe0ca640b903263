// The chat screen over a long conversation: a real message store of 10,000 messages with bob,
// in the program's own engine (nothing connected), opened in a window drawn offscreen.
//   open:   from making the screen to all rows listed and the newest painted; the bare
//           QListView: the same rows read from the same store, listed, the newest painted;
//   append: from a received message told to the observers (on a thread of its own, as the
//           engine does; it was stored before, which is not the screen's work) to its row
//           listed and painted; the bare list: the same message applied as one row appended
//           to the rows it holds, painted.
// Both sides run in the same run; the counters give the ratio (screen / bare).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>

#include <QApplication>
#include <QElapsedTimer>
#include <QListView>
#include <QStringListModel>

#include "chat_list_view.h"
#include "conversation_view_controller.h"
#include "message_service.h"
#include "navigation_controller.h"
#include "ptt_service.h"
#include "services_support.h"
#include "string_table.h"

namespace {

constexpr int kMessages = 10000;
const VelkContact& bob()
{
    static const VelkContact contact("sip:bob@poc.test", "Bob");
    return contact;
}

/* The program's engine with the conversation planted in its store. */
class LongConversation {
public:
    LongConversation()
    {
        service_ = PttService::sharedInstance();
        im_ = VelkIm::im(service_->core());
        for (int i = 0; i < kMessages; ++i)
            plant(i % 3 == 0, QString("Message %1 of a long conversation").arg(i));
    }
    ~LongConversation() { PttService::disposeSharedInstance(); }

    MessageService* messages() const { return service_->im(); }

    /* Stored as the IM service stores a message it received or sent. */
    VelkTextMessage plant(bool outgoing, const QString& text)
    {
        VelkTextMessage message(bob(), text.toUtf8().constData());
        message.setCallId(QByteArray("bench-" + QByteArray::number(++planted_) + "@poc.test").constData());
        message.setDate("Jan 2, 3:04:05");
        message.setFlags(outgoing ? VELK_MESSAGE_FLAG_OUTGOING : 0);
        im_->update(message);
        return message;
    }
    /* A received message, stored, is told on another thread, as the engine's events thread
     * tells it; the caller joins it. */
    std::thread tell(const VelkTextMessage& message)
    {
        MessageService* service = messages();
        return std::thread([service, message] { service->notifyReceivedText(message); });
    }

private:
    PttService* service_ = nullptr;
    VelkIm* im_ = nullptr;
    int planted_ = 0;
};

LongConversation* conversation = nullptr;

template <typename Condition>
void processUntil(Condition done)
{
    while (!done())
        QApplication::processEvents(QEventLoop::AllEvents, 5);
}

QStringList textsFromStore()
{
    QStringList texts;
    conversation->messages()->loadUserMessagesFor(QString::fromUtf8(bob().uri()), [&](const ChatMessageList& list) {
        texts.reserve(int(list.size()));
        for (const ChatMessagePtr& m : list)
            texts << m->text();
    });
    return texts;
}

struct Window {
    Window()
    {
        root = new BaseViewController;
        navigation = new NavigationController(root);
        navigation->resize(480, 720);
        static_cast<QWidget*>(navigation)->show();
        QApplication::processEvents();
    }
    ~Window() { delete navigation; }
    BaseViewController* root;
    NavigationController* navigation;
};

double ms(const QElapsedTimer& t)
{
    return t.nsecsElapsed() / 1e6;
}

/* The bare list's whole step: the rows from the store, the newest shown and painted. */
void showBare(QListView& view, QStringListModel& model)
{
    model.setStringList(textsFromStore());
    view.scrollToBottom();
    view.viewport()->repaint();
}

void report(benchmark::State& state, double screenMs, double bareMs)
{
    const double n = double(state.iterations());
    state.counters["screen_ms"] = screenMs / n;
    state.counters["bare_ms"] = bareMs / n;
    state.counters["ratio"] = screenMs / bareMs;
}

void BM_OpenConversation(benchmark::State& state)
{
    double screenMs = 0, bareMs = 0;
    for (auto _ : state) {
        Window window;
        QElapsedTimer timer;
        timer.start();
        auto* screen = new ConversationViewController(bob(), 1);
        window.navigation->pushViewController(screen, false);
        processUntil([&] { return screen->messageList()->chatModel()->rowCount() >= kMessages; });
        screen->messageList()->viewport()->repaint();
        screenMs += ms(timer);

        QListView bare;
        bare.resize(480, 720);
        bare.show();
        timer.restart();
        QStringListModel model;
        bare.setModel(&model);
        showBare(bare, model);
        bareMs += ms(timer);
    }
    report(state, screenMs, bareMs);
}

void BM_AppendReceivedMessage(benchmark::State& state)
{
    Window window;
    auto* screen = new ConversationViewController(bob(), 1);
    window.navigation->pushViewController(screen, false);
    processUntil([&] { return screen->messageList()->chatModel()->rowCount() >= kMessages; });
    QListView bare;
    bare.resize(480, 720);
    bare.show();
    QStringListModel model(textsFromStore());
    bare.setModel(&model);
    // Both lists laid out and painted before the first turn: its time is the message's alone.
    showBare(bare, model);
    screen->messageList()->scrollToNewest();
    screen->messageList()->viewport()->repaint();
    QApplication::processEvents();

    double screenMs = 0, bareMs = 0;
    for (auto _ : state) {
        const int before = screen->messageList()->chatModel()->rowCount();
        const VelkTextMessage received = conversation->plant(false, "Just received");
        QElapsedTimer timer;
        timer.start();
        std::thread engine = conversation->tell(received);
        processUntil([&] { return screen->messageList()->chatModel()->rowCount() > before; });
        screen->messageList()->viewport()->repaint();
        screenMs += ms(timer);
        engine.join(); // what the engine's thread does after the row was handed over is its own

        const VelkTextMessage bareReceived = conversation->plant(false, "Just received");
        timer.restart();
        const int row = model.rowCount();
        model.insertRows(row, 1);
        model.setData(model.index(row), QString::fromUtf8(bareReceived.text()));
        bare.scrollToBottom();
        bare.viewport()->repaint();
        bareMs += ms(timer);
    }
    report(state, screenMs, bareMs);
}

BENCHMARK(BM_OpenConversation)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_AppendReceivedMessage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    ServicesTest::PrivateHome home;
    QApplication app(argc, argv);
    StringTable::main().loadApplicationTexts();
    benchmark::Initialize(&argc, argv);
    {
        LongConversation planted;
        conversation = &planted;
        benchmark::RunSpecifiedBenchmarks();
        conversation = nullptr;
    }
    benchmark::Shutdown();
    return 0;
}
