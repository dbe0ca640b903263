// `make run`'s script: against the local test bed when the user has no server, the program
// alone otherwise, and everything it started stopped once the program ends, here by a Ctrl-C
// as a terminal sends it. The program runs offscreen. Then what a newcomer sees in the window
// the script opens: the program's own delegate runs in the test, on its X server, where the
// script would start the program.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "app_delegate.h"
#include "app_manager.h"
#include "app_resources.h"
#include "contacts_filter_cell.h"
#include "contacts_view_controller.h"
#include "map_module.h"
#include "navigation_controller.h"
#include "startup_view_controller.h"
#include "string_table.h"
#include "tab_bar_controller.h"
#include "table_view.h"
#include "testbed.h"
#include "user_cell.h"

namespace {

using Clock = std::chrono::steady_clock;

// The banner's line written once the program's services are up.
const char kStarted[] = "[AppDelegate] PTT UUID:";

bool waitUntil(const std::function<bool()>& condition, int ms)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

bool alive(pid_t pid)
{
    // A zombie is gone for good.
    const std::string stat = Testbed::readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

/* scripts/run-client in a process group of its own, as a terminal's foreground job. */
class RunClient {
public:
    /* A test that stopped half-way leaves nothing running: a Ctrl-C first, for the script's
     * own clean-up, then a kill, and the test bed stopped by its folder. */
    ~RunClient()
    {
        if (pid_ <= 0)
            return;
        if (interrupt(30000) >= 0)
            return;
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        std::system(("bash " PTT_SOURCE_DIR "/scripts/testbed-down '" + home_ + "/testbed' >/dev/null 2>&1").c_str());
    }

    /* `program`: what the script runs in the program's place; none, the program. */
    bool start(const std::string& userData, const std::string& home, const std::vector<std::string>& program = {})
    {
        const std::string output = home + ".out";
        const std::string leakOptions = leakCheckerOptions(home + ".lsan.supp");
        std::vector<std::string> args = {"bash", PTT_SOURCE_DIR "/scripts/run-client", PTT_BUILD_DIR, home};
        args.insert(args.end(), program.begin(), program.end());
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(&arg[0]);
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            setenv("XDG_DATA_HOME", userData.c_str(), 1);
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
            setenv("LSAN_OPTIONS", leakOptions.c_str(), 1);
            freopen(output.c_str(), "w", stdout);
            dup2(1, 2);
            execv("/bin/bash", argv.data());
            _exit(127);
        }
        output_ = output;
        home_ = home;
        return pid_ > 0;
    }

    pid_t pid() const { return pid_; }
    std::string output() const { return Testbed::readFile(output_); }

    /* Ctrl-C to the job; its exit status once it ended, -1 when it did not within `ms`. */
    int interrupt(int ms)
    {
        kill(-pid_, SIGINT);
        int status = 0;
        const bool ended = waitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, ms);
        if (!ended)
            return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    /* The leak checker's options for the program: ours, and the suppression of Qt 5's
     * offscreen platform, which never deletes its screen (the tests' own main suppresses it
     * too), in a file of its own since the checker reads one. */
    static std::string leakCheckerOptions(const std::string& path)
    {
        const char* given = getenv("LSAN_OPTIONS");
        std::string options = given ? given : "", suppressions;
        const size_t at = options.find("suppressions=");
        if (at != std::string::npos) {
            const size_t end = options.find(':', at);
            suppressions = Testbed::readFile(options.substr(at + 13, end == std::string::npos ? end : end - at - 13));
        }
        std::ofstream(path) << suppressions << "\nleak:libqoffscreen.so\n";
        return options + (options.empty() ? "" : ":") + "suppressions=" + path;
    }

    pid_t pid_ = -1;
    std::string output_, home_;
};

std::string settingsIn(const std::string& userData)
{
    return userData + "/ptt-client/ptt_settings.ini";
}

void writeFile(const std::string& path, const std::string& text)
{
    QDir().mkpath(QString::fromStdString(path.substr(0, path.rfind('/'))));
    std::ofstream(path) << text;
}

std::vector<pid_t> testbedPids(const std::map<std::string, std::string>& env)
{
    std::vector<pid_t> pids;
    for (const char* key : {"PID", "POC_PID", "XCAP_SERVER_PID", "UPLOAD_PID", "RLS_PID"})
        pids.push_back(static_cast<pid_t>(std::stol(env.at(key))));
    return pids;
}

TEST(RunClient, WithoutAServerTheProgramMeetsTheTestBedAndBobAndACtrlCStopsThemAll)
{
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const std::string userData = scratch.filePath("user-data").toStdString();
    const std::string home = scratch.filePath("home").toStdString();
    RunClient run;
    ASSERT_TRUE(run.start(userData, home));
    const std::string bobOut = home + "/bob/bob.out";
    // Bob is in the group and answering once the script hands over to the program.
    ASSERT_TRUE(waitUntil([&] { return run.output().find(kStarted) != std::string::npos; }, 60000))
        << run.output();
    const std::string bob = Testbed::readFile(bobOut);
    EXPECT_NE(bob.find("event CallEstablished"), std::string::npos) << bob;
    EXPECT_NE(bob.find("state CONNECTED"), std::string::npos) << bob;
    EXPECT_EQ(bob.find("error"), std::string::npos) << bob;

    std::map<std::string, std::string> env;
    std::string error;
    ASSERT_TRUE(Testbed::readEnvFile(home + "/testbed/testbed.env", &env, &error)) << error;
    // Alice's settings point at this test bed; her password is not in clear.
    const std::string alice = Testbed::readFile(home + "/data/ptt-client/ptt_settings.ini");
    EXPECT_NE(alice.find("sip_proxy_address=sip:127.0.0.1:" + env.at("SIP_PORT")), std::string::npos) << alice;
    EXPECT_NE(alice.find("poc_user=alice"), std::string::npos) << alice;
    EXPECT_NE(alice.find("xcap_root_uri=" + env.at("XCAP_SERVER_ROOT")), std::string::npos) << alice;
    EXPECT_NE(alice.find("autoconnect=false"), std::string::npos) << alice;
    EXPECT_EQ(alice.find(env.at("PASSWORD_alice")), std::string::npos) << alice;
    const std::vector<pid_t> servers = testbedPids(env);
    for (pid_t pid : servers)
        EXPECT_TRUE(alive(pid)) << pid;

    EXPECT_EQ(run.interrupt(30000), 0) << run.output();
    for (pid_t pid : servers)
        EXPECT_FALSE(alive(pid)) << "test-bed server " << pid << " outlived the program";
    EXPECT_NE(Testbed::readFile(bobOut).find("event SipUnregistered"), std::string::npos)
        << "bob did not un-register\n" << Testbed::readFile(bobOut);
    EXPECT_FALSE(QDir(QString::fromStdString(userData)).exists()) << "the user's own data folder was touched";
}

TEST(RunClient, AUserWithAServerGetsTheProgramAloneAndOneWithoutAProxyTheTestBed)
{
    const struct {
        const char* settings;
        bool testBed;
    } cases[] = {
        {"[default]\nsip_proxy_address=sip:127.0.0.1:9\n", false},
        {"[default]\npoc_user=alice\nsip_proxy_address=\n", true},
        {"[default]\nsip_proxy_address=\"\"\n", true},
    };
    for (const auto& c : cases) {
        QTemporaryDir scratch;
        ASSERT_TRUE(scratch.isValid());
        const std::string userData = scratch.filePath("user-data").toStdString();
        const std::string home = scratch.filePath("home").toStdString();
        writeFile(settingsIn(userData), c.settings);
        RunClient run;
        ASSERT_TRUE(run.start(userData, home));
        ASSERT_TRUE(waitUntil([&] { return run.output().find(kStarted) != std::string::npos; }, 60000))
            << run.output();
        EXPECT_EQ(QFileInfo::exists(QString::fromStdString(home + "/testbed/testbed.env")), c.testBed) << c.settings;
        if (!c.testBed) { // the script became the program, on the user's own settings
            EXPECT_NE(run.output().find("[AppDelegate] PID: " + std::to_string(run.pid())), std::string::npos);
            EXPECT_NE(run.output().find("[PttService] Settings: Reused stored settings"), std::string::npos);
        }
        EXPECT_EQ(run.interrupt(30000), 0) << run.output();
        if (c.testBed) {
            EXPECT_EQ(Testbed::readFile(settingsIn(userData)), c.settings) << "the user's settings were changed";
        }
    }
}

#if defined(__SANITIZE_ADDRESS__)
// As for the map's presence test: the desktop main's full unwind on every allocation was seen
// to deadlock with the map's web-engine threads, so the map is looked at in the plain build.
constexpr bool kMapUnderThisBuild = false;
#else
constexpr bool kMapUnderThisBuild = true;
#endif

/* The environment the script gave the program, as the stand-in wrote it, line by line. */
std::map<std::string, std::string> environmentIn(const std::string& file)
{
    std::map<std::string, std::string> env;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        const size_t equals = line.find('=');
        if (equals != std::string::npos)
            env[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return env;
}

UserCell* userRow(ContactsViewController* contacts, const QString& name)
{
    TableView* table = contacts->tableView();
    for (int section = 0; section < table->numberOfSections(); ++section)
        for (int row = 0; row < table->numberOfRows(section); ++row)
            if (auto* cell = qobject_cast<UserCell*>(table->cellForRow({section, row})))
                if (cell->fullName() == name)
                    return cell;
    return nullptr;
}

/* "name icon [place]" of each user row, for a failure report. */
std::string rowsShown(ContactsViewController* contacts)
{
    std::string shown;
    TableView* table = contacts->tableView();
    for (int section = 0; section < table->numberOfSections(); ++section)
        for (int row = 0; row < table->numberOfRows(section); ++row)
            if (auto* cell = qobject_cast<UserCell*>(table->cellForRow({section, row})))
                shown += cell->fullName().toStdString() + " " + cell->iconName().toStdString() +
                    (cell->locationIcon()->isVisible() ? " place" : "") + "; ";
    return shown;
}

/* Pixels of a colour in a frame. */
int pixelsOf(const QImage& frame, const QColor& colour)
{
    int count = 0;
    for (int y = 0; y < frame.height(); ++y)
        for (int x = 0; x < frame.width(); ++x) {
            const QColor pixel = frame.pixelColor(x, y);
            if (std::abs(pixel.red() - colour.red()) < 12 && std::abs(pixel.green() - colour.green()) < 12 &&
                std::abs(pixel.blue() - colour.blue()) < 12)
                ++count;
        }
    return count;
}

// The online pin's green, and the map's sea, which is all it paints before its land has loaded.
const QColor kOnlinePin(0x34, 0xc7, 0x59);
const QColor kSea(153, 179, 204);

void saveScreenshot(QWidget* widget, const QString& name)
{
    QDir().mkpath(PTT_SCREENSHOT_DIR);
    EXPECT_TRUE(widget->grab().save(QString(PTT_SCREENSHOT_DIR) + "/" + name + ".png"));
}

TEST(RunClient, ANewcomerWhoConnectsSeesBobOnlineCarolOfflineAndBobsPinOnTheMap)
{
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const std::string userData = scratch.filePath("user-data").toStdString();
    const std::string home = scratch.filePath("home").toStdString();
    const std::string ready = scratch.filePath("stand-in.env").toStdString();
    RunClient run;
    // The script's last step: the stand-in tells what it was given and waits for the Ctrl-C.
    ASSERT_TRUE(run.start(userData, home,
                          {"/bin/bash", "-c", "env > \"$0.tmp\" && mv \"$0.tmp\" \"$0\" && exec sleep infinity", ready}));
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(QString::fromStdString(ready)); }, 90000)) << run.output();
    const std::map<std::string, std::string> given = environmentIn(ready);
    for (const char* key : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
        ASSERT_TRUE(given.count(key)) << key;
        setenv(key, given.at(key).c_str(), 1);
    }
    EXPECT_NE(run.output().find("carol offline"), std::string::npos) << run.output();

    // The program as main() makes it, on alice's settings of the script.
    QCoreApplication::setApplicationName("ptt-client");
    initApplicationResources();
    ASSERT_TRUE(StringTable::main().loadApplicationTexts());
    MapModule::setPath(PTT_MAP_MODULE_PATH);
    auto* delegate = new AppDelegate;
    ASSERT_TRUE(delegate->didFinishLaunching());
    AppManager* manager = delegate->manager();
    QMainWindow* window = manager->window();
    window->resize(420, 720);
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager->isShowingStartup(); }, 30000));
    StartupViewController* startup = manager->startupViewController();
    EXPECT_EQ(startup->loginInput()->text(), "alice") << "alice's account filled in";
    EXPECT_FALSE(startup->passwordInput()->text().isEmpty());
    QTest::mouseClick(startup->loginButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager->isShowingApp(); }, 60000)) << "alice did not connect";

    QTabBar* tabs = manager->tabBarController()->tabBar();
    QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(AppManager::ContactsTab).center());
    auto* contacts = qobject_cast<ContactsViewController*>(
        manager->tabBarController()->navigationControllerAt(AppManager::ContactsTab)->rootViewController());
    ASSERT_NE(contacts, nullptr);
    // The users, as the filter row's first segment shows them.
    ContactsFilterCell* filter = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return (filter = qobject_cast<ContactsFilterCell*>(contacts->tableView()->cellForRow({0, 0}))) != nullptr;
    }, 30000));
    QTest::mouseClick(filter->segment(0), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] {
        UserCell* bob = userRow(contacts, "Bob");
        UserCell* carol = userRow(contacts, "Carol");
        return bob && carol && bob->iconName() == "contact-online" && bob->locationIcon()->isVisible() &&
            carol->iconName() == "contact-offline";
    }, 60000)) << "Bob online with a place and Carol offline, in the contacts tab: " << rowsShown(contacts)
               << (saveScreenshot(window, "run-client-contacts-unseen"), "");
    saveScreenshot(window, "run-client-contacts-bob-online");

    if (kMapUnderThisBuild) {
        QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(AppManager::MapTab).center());
        auto* mapTab = qobject_cast<MapTabScreen*>(
            manager->tabBarController()->navigationControllerAt(AppManager::MapTab)->rootViewController());
        ASSERT_NE(mapTab, nullptr);
        ASSERT_TRUE(QTest::qWaitFor([&] { return mapTab->mapScreen() != nullptr; }, 30000)) << "the map module did not load";
        // Bob's pin, green for online, on the land around Berlin that the map shows: the map
        // fits it when it arrives.
        ASSERT_TRUE(QTest::qWaitFor([&] {
            const QImage frame = mapTab->grab().toImage();
            return pixelsOf(frame, kOnlinePin) > 150 && pixelsOf(frame, kSea) < frame.width() * frame.height() / 2;
        }, 60000)) << "no online pin on land on the map";
        saveScreenshot(window, "run-client-map-bob");
    }

    QTimer::singleShot(0, window, [window] { window->close(); });
    qApp->exec(); // the last window closed quits, un-registering
    delete delegate;
    EXPECT_EQ(run.interrupt(30000), 130) << run.output();
}

} // namespace
