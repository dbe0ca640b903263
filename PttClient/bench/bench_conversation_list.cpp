// The conversations tab with many conversations in a real message store (10,000 by default,
// PTT_BENCH_CONVERSATIONS to change it), beside a bare QListView over the same rows in the
// same run:
//   show:    from making the screen to its first rows laid out and painted, store read
//            included; the bare list: the same read into a string list model, shown;
//   message: from a received message told to the screen to its row shown on top, painted;
//            the bare list: the same message applied as one row (its conversation's old row
//            taken out, the new one put on top), painted. Each turn's message comes from
//            another listed conversation, every fourth from one not listed yet.
// Counters: list_ms and bare_ms per step (means), ratio = list / bare.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <QApplication>
#include <QElapsedTimer>
#include <QListView>
#include <QSignalSpy>
#include <QStringListModel>
#include <QVBoxLayout>

#include "message_service.h"
#include "message_store_fixture.h"
#include "messages_view_controller.h"
#include "messages_view_model.h"
#include "navigation_controller.h"
#include "string_table.h"

namespace {

using Clock = std::chrono::steady_clock;

int conversationCount()
{
    bool ok = false;
    const int count = qEnvironmentVariableIntValue("PTT_BENCH_CONVERSATIONS", &ok);
    return ok && count > 0 ? count : 10000;
}

/* The store, filled once for the whole run: one conversation per peer, every third unread,
 * a few groups among them. */
struct Store {
    Store()
    {
        service = MessageService::initWithVelk(core.core);
        const int count = conversationCount();
        for (int i = 0; i < count; ++i) {
            const QByteArray uri = "sip:user" + QByteArray::number(i) + "@poc.test";
            const QByteArray name = "User " + QByteArray::number(i);
            const uint32_t flags = i % 3 == 0 ? VELK_MESSAGE_FLAG_UNREAD : 0;
            if (i % 10 == 9) {
                const QByteArray group = "sip:group" + QByteArray::number(i) + "@poc.test";
                core.plant(VelkTextMessage(VelkContact(uri, name), VelkGroup(group, "Group " + name), "hello group"),
                           flags);
            } else {
                core.plant(VelkTextMessage(VelkContact(uri, name), "hello, this is message " + QByteArray::number(i)),
                           flags);
            }
        }
    }
    MessageStoreCore core;
    std::unique_ptr<MessageService> service;
};

Store& store()
{
    static Store* shared = new Store; // freed with the process: the core outlives every screen
    return *shared;
}

void settle()
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

/* A load that never ends is a broken list, not a slow one: the run stops. */
void waitForLoad(QSignalSpy& loaded)
{
    for (int second = 0; loaded.isEmpty(); ++second) {
        if (second == 60) {
            fprintf(stderr, "the conversation list did not load within a minute\n");
            std::abort();
        }
        loaded.wait(1000);
    }
}

double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

/* The conversation list as the tab's root in a shown window. */
struct ListWindow {
    ListWindow()
    {
        window.resize(400, 700);
        screen = new MessagesViewController(nullptr, store().service.get());
        navigation = new NavigationController(screen, &window);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(navigation);
    }
    /* Shown once its first load is on screen. */
    void show()
    {
        QSignalSpy loaded(screen, &MessagesViewController::reloaded);
        navigation->beginAppearance(true, false);
        window.show();
        navigation->endAppearance(true, false);
        waitForLoad(loaded);
        window.repaint();
        settle();
    }
    QWidget window;
    MessagesViewController* screen = nullptr;
    NavigationController* navigation = nullptr;
};

/* The same rows in a plain list view, as texts. */
struct BareWindow {
    BareWindow()
    {
        window.resize(400, 700);
        view = new QListView(&window);
        view->setUniformItemSizes(true); // the tab's rows are all of one height too
        view->setModel(&model);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(view);
    }
    static QString rowText(const QString& name, const QString& text) { return name + "\n" + text; }
    void load()
    {
        QStringList rows;
        for (const ChatMessagePtr& message : store().service->lastMessages())
            rows << rowText(message->senderDisplayName(), message->text());
        model.setStringList(rows);
    }
    /* One row: the conversation's old row out, the new one on top. */
    void apply(const QString& name, const QString& text)
    {
        const QStringList rows = model.stringList();
        const QString prefix = name + "\n";
        for (int row = 0; row < rows.size(); ++row) {
            if (rows.at(row).startsWith(prefix)) {
                model.removeRows(row, 1);
                break;
            }
        }
        model.insertRows(0, 1);
        model.setData(model.index(0), rowText(name, text));
    }
    void show()
    {
        load();
        window.show();
        window.repaint();
        settle();
    }
    QWidget window;
    QListView* view = nullptr;
    QStringListModel model;
};

void reportRatio(benchmark::State& state, double listMs, double bareMs)
{
    const double n = double(state.iterations());
    state.counters["list_ms"] = listMs / n;
    state.counters["bare_ms"] = bareMs / n;
    state.counters["ratio"] = bareMs > 0 ? listMs / bareMs : 0;
    state.counters["rows"] = conversationCount();
}

void BM_ShowConversationList(benchmark::State& state)
{
    store();
    double listMs = 0, bareMs = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        {
            ListWindow list;
            list.show();
            const double ms = millisecondsSince(start);
            listMs += ms;
            state.SetIterationTime(ms / 1000.0);
        }
        start = Clock::now();
        {
            BareWindow bare;
            bare.show();
            bareMs += millisecondsSince(start);
        }
        settle();
    }
    reportRatio(state, listMs, bareMs);
}
BENCHMARK(BM_ShowConversationList)->UseManualTime()->Unit(benchmark::kMillisecond);

/* Whether a row of the list is the sender's conversation with that last text. */
bool lists(const MessagesViewModel* model, const VelkContact& sender, const QByteArray& text)
{
    for (int row = 0; row < model->count(); ++row)
        if (QByteArray(model->getSenderForIndex(row).uri()) == sender.uri())
            return QByteArray(VelkTextMessage(model->getMessageForIndex(row)).text()) == text;
    return false;
}

/* The sender of a turn's message: a listed user, or every fourth turn a newcomer. */
VelkContact turnSender(int turn)
{
    if (turn % 4 == 3) {
        const QByteArray n = QByteArray::number(turn);
        return VelkContact("sip:newcomer" + n + "@poc.test", "Newcomer " + n);
    }
    // Users only: every tenth conversation is a group's.
    int i = (turn * 7919) % conversationCount();
    if (i % 10 == 9)
        --i;
    const QByteArray n = QByteArray::number(i);
    return VelkContact("sip:user" + n + "@poc.test", "User " + n);
}

void BM_ApplyNewMessage(benchmark::State& state)
{
    store();
    ListWindow list;
    list.show();
    BareWindow bare;
    bare.show();
    double listMs = 0, bareMs = 0;
    int turn = 0;
    for (auto _ : state) {
        const VelkContact sender = turnSender(turn++);
        const QByteArray text = "just now, turn " + QByteArray::number(turn);
        // Stored before it is told, as the engine does; the storing is not the list's work.
        const VelkMessage message = store().core.plant(VelkTextMessage(sender, text), VELK_MESSAGE_FLAG_UNREAD);
        QSignalSpy loaded(list.screen, &MessagesViewController::reloaded);
        auto start = Clock::now();
        store().service->notifyReceivedText(VelkTextMessage(message));
        waitForLoad(loaded);
        list.window.repaint();
        settle();
        const double ms = millisecondsSince(start);
        listMs += ms;
        state.SetIterationTime(ms / 1000.0);
        if (!lists(list.screen->viewModel(), sender, text)) {
            fprintf(stderr, "the list does not show the message as its conversation's last\n");
            std::abort();
        }

        start = Clock::now();
        bare.apply(QString::fromUtf8(sender.name()), QString::fromUtf8(text));
        bare.window.repaint();
        settle();
        bareMs += millisecondsSince(start);
    }
    reportRatio(state, listMs, bareMs);
}
BENCHMARK(BM_ApplyNewMessage)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    StringTable::main().loadApplicationTexts();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
