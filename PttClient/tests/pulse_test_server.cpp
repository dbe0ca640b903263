/*
 * Runs a PulseAudio daemon as a child process in a scratch folder and works it through the
 * command-line tools pactl, paplay and parec. Those tools, and the client under test, find the
 * daemon through PULSE_SERVER, which start() sets before launching it. Samples go out as raw files
 * played into a sink and come back as a file recorded from a source. The functions at the end
 * convert such samples with sox and line a recording up with the speech it should hold. The
 * scratch folder lives as long as the server object, so one object can be stopped and started
 * again.
 */
#include "pulse_test_server.h"

#include <algorithm>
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

// Closes the quotes around each single quote and escapes it outside them: it's becomes 'it'\''s'.
// The shell then expands nothing in the text.
std::string shellQuoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Reads to the end of the output before pclose() collects the exit status; `ok` is true only for
// status 0. Output read from a command that failed is still returned.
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
    // mkdtemp() writes the final name into this array, so it can't be a string literal. If it
    // fails, dir_ stays empty, which start() reports and the destructor takes as nothing to
    // delete.
    char pattern[] = "/tmp/ptt-pulse-XXXXXX";
    if (mkdtemp(pattern))
        dir_ = pattern;
}

PulseTestServer::~PulseTestServer()
{
    // The daemon must end before the folder with its socket and logs is removed.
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
    nameForClients();
    // A log for each start, so that the error text below holds the output of this start alone.
    const std::string log = dir_ + "/pulseaudio-" + std::to_string(++started_) + ".log";
    // `-n` skips the default startup script, leaving just the modules named here. Without
    // daemonizing, the daemon remains the child that stop() kills, and the idle time of -1 keeps
    // it alive with no client connected. `env` changes the folders for the daemon only, not for
    // this process.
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
    // The wait also ends when the daemon dies, to avoid sitting out the full timeout; hence
    // running() is asked again afterwards.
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

void PulseTestServer::nameForClients() const
{
    setenv("PULSE_SERVER", ("unix:" + socketPath()).c_str(), 1);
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
    // Each argument was quoted on its own, so spaces within one survive; only pactl's error output
    // is dropped.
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
    // For the name "headset" and "device.bus=bluetooth" the argument becomes
    // sink_properties="device.description=headset device.bus=bluetooth". The name itself is not
    // quoted, so it must have no spaces.
    std::string props = "device.description=" + name;
    if (!properties.empty())
        props += " " + properties;
    // The module's arguments are one string: a value with spaces is quoted inside it.
    if (!pactl({"load-module", "module-null-sink", "sink_name=" + name, "sink_properties=\"" + props + "\""}, &out))
        return -1;
    // load-module prints the new module's index, and atoi() stops at the line end: "23\n" gives
    // 23, the number unloadModule() takes.
    return std::atoi(out.c_str());
}

bool PulseTestServer::unloadModule(int index)
{
    return pactl({"unload-module", std::to_string(index)});
}

bool PulseTestServer::playInto(const std::string& sink, const std::vector<int16_t>& samples,
                               Testbed::Process& player, const std::string& role)
{
    // Numbered files, so a new sound does not overwrite one that an earlier paplay may still be
    // reading.
    static int count = 0;
    const std::string path = dir_ + "/play-" + std::to_string(++count) + ".raw";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before paplay opens it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * 2));
    std::vector<std::string> argv = {"paplay", "--raw", "--rate=8000", "--channels=1", "--format=s16le",
                                     "--device=" + sink};
    if (!role.empty())
        argv.push_back("--property=media.role=" + role);
    argv.push_back(path);
    std::string error;
    // True means that paplay was started, not that the sound has finished; the caller's `player`
    // holds the child.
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

std::string PulseTestServer::streamNamed(const std::string& kind, const std::string& mediaName) const
{
    std::string out;
    pactl({"list", kind}, &out);
    // Searches for the property line, then widens the match to its whole block. This relies on the
    // nearest '#' before it being the one in the heading.
    const size_t at = out.find("media.name = \"" + mediaName + "\"");
    if (at == std::string::npos)
        return {};
    // Each stream's lines begin with an unindented heading ("Sink Input #12").
    size_t begin = out.rfind("\n", out.rfind("#", at));
    // The first block has no line break before its heading, and the last may have no blank line
    // after it; these cases take the start and the end of the text.
    begin = begin == std::string::npos ? 0 : begin + 1;
    size_t end = out.find("\n\n", at);
    return out.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

bool PulseTestServer::waitFor(const std::function<bool()>& condition, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The condition is tested before the clock, so it gets one try even with `ms` 0. Pending Qt
    // events are handled between tries, so a condition may depend on work queued to this thread.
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
    // Static, so the object outlives TearDown() and its folder is removed at program exit. A
    // failed assertion leaves SetUp() at once, with g_pulseServer still null.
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

namespace PulseTest {

// Returns no samples when sox fails. The converted file has a fixed name in `dir`, overwritten by
// each call, and the paths must hold no single quote since they are put between such quotes as
// they are.
std::vector<int16_t> rawOfWav(const std::string& wav, const std::string& dir)
{
    const std::string raw = dir + "/converted.raw";
    if (run_command("sox '" + wav + "' -r 8000 -c 1 -b 16 -e signed-integer -L -t raw '" + raw + "' 2>/dev/null") != 0)
        return {};
    return samples_from_bytes(read_file(raw));
}

bool writeWav(const std::string& path, const std::vector<int16_t>& samples, const std::string& dir)
{
    const std::string raw = dir + "/to-wav.raw";
    write_file(raw, std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(samples.data()),
                                         reinterpret_cast<const uint8_t*>(samples.data()) + samples.size() * 2));
    return run_command("sox -r 8000 -c 1 -b 16 -e signed-integer -L -t raw '" + raw + "' '" + path + "'") == 0;
}

namespace {

/* The first 20 ms block whose RMS reaches `level`; -1 for none. */
long onset(const std::vector<int16_t>& samples, double level)
{
    // At 8 kHz, 160 samples are 20 ms. The result is a sample index: a third block that is the
    // first loud one gives 320. A shorter rest at the end is not examined.
    for (size_t at = 0; at + 160 <= samples.size(); at += 160)
        if (rms(std::vector<int16_t>(samples.begin() + long(at), samples.begin() + long(at) + 160)) >= level)
            return long(at);
    return -1;
}

} // namespace

SpeechComparison heardAs(const std::vector<int16_t>& speech, const std::vector<int16_t>& recording)
{
    // A tenth of the speech's own RMS serves as threshold for both signals; a recording that never
    // reaches it scores all zeros.
    const double level = 0.1 * rms(speech);
    const long heard = onset(recording, level);
    const long said = onset(speech, level);
    if (heard < 0 || said < 0)
        return {0, 0, 0};
    // Cuts the recording so that the speech should begin 800 samples (100 ms) into it. With `said`
    // 320 and `heard` 8320 the cut is at 7200, and the speech is expected from 8000. An early
    // onset would give a negative start, so it is held at 0.
    const long from = std::max(0L, heard - said - 800);
    return compare_speech(speech, std::vector<int16_t>(recording.begin() + from, recording.end()), 1600);
}

std::vector<int16_t> tone(int seconds)
{
    std::vector<int16_t> samples(size_t(8000 * seconds));
    // Ten samples at -3000, then ten at 3000: a period of 20 samples.
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = int16_t((i / 10) % 2 ? 3000 : -3000);
    return samples;
}

} // namespace PulseTest
