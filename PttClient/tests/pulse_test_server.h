// A sound server of the test's own: PulseAudio on a private runtime folder and socket, with
// two null sinks, "speaker" (where the program plays) and "mic" (whose monitor the program
// records from). Speech played into "mic" is what the program hears; what reaches
// "speaker.monitor" is what it played.
#ifndef PTT_TEST_PULSE_TEST_SERVER_H
#define PTT_TEST_PULSE_TEST_SERVER_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_codec_speech.h"
#include "testbed.h"

class PulseTestServer {
public:
    PulseTestServer();
    ~PulseTestServer(); // stop()

    /* Starts the server and waits until it answers; PULSE_SERVER of this process names it
     * from then on, for our client and for pactl, paplay and parec. */
    bool start(std::string* error);
    /* Names this server in PULSE_SERVER before it runs: a client made now finds none until
     * start(), as a program started before the desktop's sound server. */
    void nameForClients() const;
    /* Kills the server and waits for its end. */
    void stop();
    bool running() const { return server_.running(); }

    /* pactl with these arguments; its standard output, and whether it succeeded. */
    bool pactl(const std::vector<std::string>& args, std::string* output = nullptr) const;
    /* A null sink with properties ("device.bus=bluetooth"); its module index, or -1. */
    int addNullSink(const std::string& name, const std::string& properties);
    bool unloadModule(int index);
    /* Plays raw 8 kHz mono s16 samples into a sink (a child: paplay). */
    bool playInto(const std::string& sink, const std::vector<int16_t>& samples, Testbed::Process& player,
                  const std::string& role = "");
    /* Records raw 8 kHz mono s16 from a source until stopped (a child: parec). */
    bool recordFrom(const std::string& source, const std::string& path, Testbed::Process& recorder);
    /* The sink inputs (their lines of `pactl list sink-inputs`), for what plays now. */
    std::string sinkInputs() const;
    /* The lines of the one stream named `mediaName` in `pactl list KIND` (sink-inputs,
     * source-outputs); empty when there is none. */
    std::string streamNamed(const std::string& kind, const std::string& mediaName) const;
    /* Waits until `condition` holds, checking often; false after `ms`. */
    static bool waitFor(const std::function<bool()>& condition, int ms = 20000);

    const std::string& dir() const { return dir_; }
    std::string socketPath() const { return dir_ + "/native"; }

private:
    std::string dir_;
    Testbed::Process server_;
    int started_ = 0;
};

/* One server for a whole test program: started before the first test, stopped after the
 * last. `g_pulseServer` is it while it runs. */
class PulseServerEnvironment : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;
};
extern PulseTestServer* g_pulseServer;

/* Speech heard through the sound server: a WAV file as raw 8 kHz samples and back (sox), and
 * how well `speech` is found in `recording`, around where both first become loud. */
namespace PulseTest {
std::vector<int16_t> rawOfWav(const std::string& wav, const std::string& dir);
bool writeWav(const std::string& path, const std::vector<int16_t>& samples, const std::string& dir);
SpeechComparison heardAs(const std::vector<int16_t>& speech, const std::vector<int16_t>& recording);
/* A loud square wave (400 Hz at 8 kHz) of that many seconds: a stream that is plainly heard. */
std::vector<int16_t> tone(int seconds);
} // namespace PulseTest

#endif
