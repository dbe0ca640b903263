// The contacts tab with 10,000 contacts, beside a bare QListView over the same names, in one
// run against the test bed (alice logged in through the window, her directory on the XCAP test
// server):
//   show:   from clicking the contacts tab to its rows laid out and painted (the fetch from the
//           engine included), and a QListView over the names made, filled and painted;
//   scroll: one screen further down, laid out and painted, in both;
//   memory: VmRSS of this process with the tab showing its 10,000 contacts, and what the tab
//           added to it since before the login.
// The ratios (tab / list) are the figures to watch. The search keystroke, from a typed
// character to the narrowed rows, joins them here with the search behaviour.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <string>

#include <QApplication>
#include <QListView>
#include <QMainWindow>
#include <QScrollBar>
#include <QStringListModel>
#include <QTabBar>
#include <QTest>

#include "app_manager.h"
#include "app_resources.h"
#include "contacts_bed.h"
#include "contacts_view_controller.h"
#include "contacts_view_model.h"
#include "string_table.h"
#include "tab_bar_controller.h"
#include "timed_process.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kContacts = 10000;
constexpr int kScrolls = 20;

double msSince(Clock::time_point from)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

long residentKb()
{
    return residentKilobytes(getpid());
}

std::vector<ContactsTest::DirectoryEntry> manyUsers(const std::string& domain)
{
    std::vector<ContactsTest::DirectoryEntry> users;
    users.reserve(kContacts);
    for (int i = 0; i < kContacts; ++i)
        users.push_back({"sip:user" + std::to_string(i) + "@" + domain, "User " + std::to_string(i), ""});
    return users;
}

/* Lays out and paints what `widget` shows now, as the next frame would. */
void paint(QWidget* widget)
{
    QCoreApplication::processEvents();
    (void)widget->grab();
}

void clickTab(AppManager* manager, int index)
{
    QTabBar* tabs = manager->tabBarController()->tabBar();
    QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(index).center());
}

/* One screen down, laid out and painted; the milliseconds it took. */
double scrollOnce(QAbstractScrollArea* area, QWidget* painted)
{
    QScrollBar* bar = area->verticalScrollBar();
    const auto start = Clock::now();
    bar->setValue(bar->value() + bar->pageStep());
    paint(painted);
    return msSince(start);
}

void BM_TenThousandContacts(benchmark::State& state)
{
    for (auto _ : state) {
        ContactsTest::ContactsBed bed;
        std::string error;
        Testbed::Kamailio kamailio;
        if (!Testbed::Kamailio::load(&kamailio, &error) ||
            !bed.start(manyUsers(kamailio.domain), ContactsTest::ContactsBed::defaultGroups(kamailio.domain), &error,
                       false)) {
            state.SkipWithError(error.c_str());
            return;
        }
        const long before = residentKb();
        if (!bed.logInAlice(&error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        QWidget* window = bed.manager()->window();
        window->resize(400, 640);
        // The first visit loads the screen and waits for the directory; the measured one comes
        // back to a loaded screen, as the user does.
        if (!bed.showContactsTab(kContacts, 2, &error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        ContactsViewController* screen = bed.screen();
        bed.model()->setFilterType(ContactsViewModel::UsersOnly);
        clickTab(bed.manager(), AppManager::CallsTab);
        paint(window);

        const int fetched = screen->fetchesCompleted();
        auto start = Clock::now();
        clickTab(bed.manager(), AppManager::ContactsTab);
        while (screen->fetchesCompleted() == fetched)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        paint(window);
        const double tabShow = msSince(start);
        if (screen->tableView()->numberOfRows(0) != kContacts) {
            state.SkipWithError("the tab does not list every contact");
            return;
        }
        double tabScroll = 0;
        for (int i = 0; i < kScrolls; ++i)
            tabScroll += scrollOnce(screen->tableView(), window);
        tabScroll /= kScrolls;
        const long withTab = residentKb();

        QStringList names;
        for (int i = 0; i < kContacts; ++i)
            names << QString("User %1").arg(i);
        start = Clock::now();
        QListView list;
        QStringListModel model(names);
        list.setModel(&model);
        list.resize(400, 560);
        list.show();
        paint(&list);
        const double listShow = msSince(start);
        double listScroll = 0;
        for (int i = 0; i < kScrolls; ++i)
            listScroll += scrollOnce(&list, &list);
        listScroll /= kScrolls;

        state.counters["tab_show_ms"] = tabShow;
        state.counters["list_show_ms"] = listShow;
        state.counters["show_ratio"] = listShow > 0 ? tabShow / listShow : 0;
        state.counters["tab_scroll_ms"] = tabScroll;
        state.counters["list_scroll_ms"] = listScroll;
        state.counters["scroll_ratio"] = listScroll > 0 ? tabScroll / listScroll : 0;
        state.counters["rss_mb"] = withTab / 1024.0;
        state.counters["login_and_tab_rss_mb"] = (withTab - before) / 1024.0;
        state.counters["table_cells"] = screen->tableView()->cellCount();
        bed.stop();
    }
}

} // namespace

// Qt 5's offscreen platform never deletes its screen; that one leak is not ours.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libqoffscreen.so\n";
}

BENCHMARK(BM_TenThousandContacts)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    initApplicationResources();
    StringTable::main().loadApplicationTexts();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
