#include "pulse_test_server.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>

namespace {

std::string shellQuoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string run(const std::string& command, bool* ok)
{
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        *ok = false;
        return output;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    *ok = pclose(pipe) == 0;
    return output;
}

} // namespace

PulseTestServer::PulseTestServer()
{
    char pattern[] = "/tmp/ptt-pulse-XXXXXX";
    if (mkdtemp(pattern))
        dir_ = pattern;
}

PulseTestServer::~PulseTestServer()
{
    stop();
    if (!dir_.empty())
        std::system(("rm -rf " + shellQuoted(dir_)).c_str());
}

bool PulseTestServer::start(std::string* error)
{
    if (dir_.empty()) {
        *error = "no scratch folder";
        return false;
    }
    std::system(("mkdir -p " + shellQuoted(dir_ + "/home") + " " + shellQuoted(dir_ + "/runtime")).c_str());
    ::chmod((dir_ + "/runtime").c_str(), 0700);
    setenv("PULSE_SERVER", ("unix:" + socketPath()).c_str(), 1);
    const std::string log = dir_ + "/pulseaudio-" + std::to_string(++started_) + ".log";
    std::vector<std::string> argv = {
        "env", "HOME=" + dir_ + "/home", "XDG_RUNTIME_DIR=" + dir_ + "/runtime", "XDG_CONFIG_HOME=" + dir_ + "/home",
        "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--log-target=stderr",
        "--disable-shm=yes",
        "-L", "module-native-protocol-unix socket=" + socketPath() + " auth-anonymous=1",
        "-L", "module-null-sink sink_name=speaker sink_properties=device.description=speaker",
        "-L", "module-null-sink sink_name=mic sink_properties=device.description=mic",
    };
    if (!server_.start(argv, log, error))
        return false;
    const bool up = waitFor([this] { return !running() || pactl({"info"}); });
    if (!up || !running()) {
        *error = "the sound server did not come up: " + Testbed::readFile(log);
        stop();
        return false;
    }
    if (!pactl({"set-default-sink", "speaker"}) || !pactl({"set-default-source", "mic.monitor"})) {
        *error = "could not set the default devices";
        return false;
    }
    return true;
}

void PulseTestServer::stop()
{
    server_.kill();
}

bool PulseTestServer::pactl(const std::vector<std::string>& args, std::string* output) const
{
    std::string command = "pactl";
    for (const std::string& arg : args)
        command += " " + shellQuoted(arg);
    command += " 2>/dev/null";
    bool ok = false;
    std::string out = run(command, &ok);
    if (output)
        *output = out;
    return ok;
}

int PulseTestServer::addNullSink(const std::string& name, const std::string& properties)
{
    std::string out;
    std::string props = "device.description=" + name;
    if (!properties.empty())
        props += " " + properties;
    // The module's arguments are one string: a value with spaces is quoted inside it.
    if (!pactl({"load-module", "module-null-sink", "sink_name=" + name, "sink_properties=\"" + props + "\""}, &out))
        return -1;
    return std::atoi(out.c_str());
}

bool PulseTestServer::unloadModule(int index)
{
    return pactl({"unload-module", std::to_string(index)});
}

bool PulseTestServer::playInto(const std::string& sink, const std::vector<int16_t>& samples,
                               Testbed::Process& player, const std::string& role)
{
    static int count = 0;
    const std::string path = dir_ + "/play-" + std::to_string(++count) + ".raw";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * 2));
    std::vector<std::string> argv = {"paplay", "--raw", "--rate=8000", "--channels=1", "--format=s16le",
                                     "--device=" + sink};
    if (!role.empty())
        argv.push_back("--property=media.role=" + role);
    argv.push_back(path);
    std::string error;
    return player.start(argv, dir_ + "/paplay.log", &error);
}

bool PulseTestServer::recordFrom(const std::string& source, const std::string& path, Testbed::Process& recorder)
{
    std::string error;
    return recorder.start({"parec", "--raw", "--rate=8000", "--channels=1", "--format=s16le", "--latency-msec=20",
                           "--device=" + source, path},
                          dir_ + "/parec.log", &error);
}

std::string PulseTestServer::sinkInputs() const
{
    std::string out;
    pactl({"list", "sink-inputs"}, &out);
    return out;
}

bool PulseTestServer::waitFor(const std::function<bool()>& condition, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        if (QCoreApplication::instance())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

PulseTestServer* g_pulseServer = nullptr;

void PulseServerEnvironment::SetUp()
{
    static PulseTestServer server;
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    g_pulseServer = &server;
}

void PulseServerEnvironment::TearDown()
{
    if (g_pulseServer)
        g_pulseServer->stop();
    g_pulseServer = nullptr;
}
