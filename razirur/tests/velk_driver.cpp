// The engine test driver: runs one core over the function interface and takes commands,
// one a line, from standard input. Every notification-callback call is printed as
// "code=N a=A b=B" and every event object as "event KIND", each line flushed at once,
// so that tests and people can follow the engine from outside.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <unistd.h>

#include "velk.h"
#include "velk_core.h"
#include "velk_event.h"
#include "velk_event_delivery.h"
#include "velk_log.h"
#include "velk_record.h"
#include "velk_settings.h"
#include "velk_settings_keys.h"
#include "velk_sip_service.h"
#include "velk_driver_calls.h"
#include "velk_driver_directory.h"
#include "velk_driver_echo.h"
#include "velk_driver_messages.h"

namespace {

// Held for one whole line at a time, by printLine and onLog alike, so that lines from different
// threads do not run into each other.
std::mutex g_output;

void printLine(const std::string& line)
{
    std::lock_guard<std::mutex> lock(g_output);
    fputs(line.c_str(), stdout);
    fputc('\n', stdout);
    // Into a pipe stdout is fully buffered: without the flush a test waiting for this line would
    // not see it until the buffer filled.
    fflush(stdout);
}

void onEvent(int code, intptr_t a, intptr_t b, void*)
{
    // The call is stored and the echo state updated before the line goes out, so that a test which
    // reads the line and sends "answer" at once finds the call in place.
    velk_driver_call_event(code, a);
    velk_driver_echo_event(code);
    printLine("code=" + std::to_string(code) + " a=" + std::to_string(a) + " b=" + std::to_string(b));
    const std::string presence = velk_driver_presence_line(code, a, b);
    if (!presence.empty())
        printLine(presence);
}

void onLog(int level, const char* text)
{
    // Looked up at each call; the variable only has to exist, so an empty value turns the log on
    // too.
    if (getenv("VELK_DRIVER_LOG") == nullptr)
        return;
    std::lock_guard<std::mutex> lock(g_output);
    fprintf(stderr, "%d %s", level, text);
}

// The kind's name is both pasted into the type and turned into text: CallEnded overrides visit for
// VelkCallEndedEvent and prints "event CallEnded".
#define VELK_DRIVER_KIND(Kind) \
    void visit(const Velk##Kind##Event&) override { printLine("event " #Kind); }

/* A message event's line, then the message's own line when it has one. */
#define VELK_DRIVER_MESSAGE_KIND(Kind)                                                      \
    void visit(const Velk##Kind##Event& event) override                                     \
    {                                                                                       \
        printLine("event " #Kind);                                                          \
        const std::string line = velk_driver_message_line(event.type(), event.message());   \
        if (!line.empty())                                                                  \
            printLine(line);                                                                \
    }

class PrintingVisitor : public VelkEventVisitor {
public:
    VELK_DRIVER_KIND(SipRegistered)
    VELK_DRIVER_KIND(SipUnregistered)
    VELK_DRIVER_KIND(SipRegistering)
    VELK_DRIVER_KIND(SipRegistrationFailed)
    VELK_DRIVER_KIND(CallIncoming)
    VELK_DRIVER_KIND(CallOutgoing)
    VELK_DRIVER_KIND(CallEstablished)
    VELK_DRIVER_KIND(CallEnded)
    VELK_DRIVER_KIND(CallUserStatus)
    VELK_DRIVER_KIND(TalkburstGranted)
    VELK_DRIVER_KIND(TalkburstIdle)
    VELK_DRIVER_KIND(TalkburstTaken)
    VELK_DRIVER_KIND(TalkburstDenied)
    VELK_DRIVER_KIND(TalkburstRevoked)
    VELK_DRIVER_KIND(ActiveCall)
    VELK_DRIVER_MESSAGE_KIND(MessageReceived)
    VELK_DRIVER_MESSAGE_KIND(MessagePending)
    VELK_DRIVER_MESSAGE_KIND(MessageSent)
    VELK_DRIVER_MESSAGE_KIND(MessageError)
    VELK_DRIVER_KIND(StatusPublished)
    VELK_DRIVER_KIND(LocationPublished)
    VELK_DRIVER_KIND(ContactsChanged)
    VELK_DRIVER_KIND(ContactsError)
    VELK_DRIVER_KIND(ReconnectTimerTick)
    VELK_DRIVER_KIND(ReconnectTimerDone)
    VELK_DRIVER_KIND(PocConnected)
    VELK_DRIVER_KIND(PocDisconnected)
    VELK_DRIVER_KIND(StatusLocationRefresh)
};

class PrintingHandler : public VelkEventHandler {
public:
    void handle(const VelkEvent& event) override { event.accept(visitor_); }

private:
    PrintingVisitor visitor_;
};

// The key's row decides how the text is read, so the key is checked before velk_settings_row is
// asked. A refused key changes nothing.
void setSetting(VelkSettingsData* settings, int key, const std::string& value)
{
    if (!velk_settings_is_key(key)) {
        printLine("error unknown setting " + std::to_string(key));
        return;
    }
    switch (velk_settings_row(key).type) {
    case QVariant::Bool:
        // Exactly "1" or "true" gives true; other text, "yes" or "TRUE" among it, stores false.
        velk_settings_set_bool(settings, key, value == "1" || value == "true");
        break;
    case QVariant::Int:
        velk_settings_set_int(settings, key, atoi(value.c_str()));
        break;
    default:
        velk_settings_set_string(settings, key, value.c_str());
        break;
    }
    printLine("ok");
}

void getSetting(VelkSettingsData* settings, int key)
{
    if (!velk_settings_is_key(key)) {
        printLine("error unknown setting " + std::to_string(key));
        return;
    }
    std::string value;
    switch (velk_settings_row(key).type) {
    case QVariant::Bool:
        value = velk_settings_get_bool(settings, key) ? "true" : "false";
        break;
    case QVariant::Int:
        value = std::to_string(velk_settings_get_int(settings, key));
        break;
    default:
        // A fixed word stands in for a secret string, so that its value does not reach the output
        // a test may keep.
        value = velk_settings_is_secret(key) ? "(secret)" : velk_settings_get_string(settings, key);
        break;
    }
    printLine("value " + std::to_string(key) + " " + value);
}

/* Runs one command; false ends the driver. */
bool runCommand(VelkCore* core, const std::string& line)
{
    std::istringstream in(line);
    std::string command;
    in >> command;
    VelkSipService* sip = core->sip_service.get();
    VelkSettingsData* settings = core->settings.data();
    // Blank lines and # comments get no reply, so a script that waits for one reply per line must
    // leave them out.
    if (command.empty() || command[0] == '#')
        return true;
    if (command == "quit")
        return false;
    if (command == "connect") {
        sip->connect(VelkSipService::ONLINE);
    } else if (command == "disconnect") {
        sip->disconnect();
    } else if (command == "xdm-sync") {
        // What the application does once registered: the directory, then the PoC service is connected.
        VelkXdmService* xdm = velk_get_xdm_service(core);
        if (!xdm) {
            printLine("error no directory service");
            return true;
        }
        xdm->synchronize();
    } else if (command == "network-lost") {
        sip->NetworkConnectionLost();
    } else if (command == "network-available") {
        sip->networkConnectionAvailable();
    } else if (command == "state") {
        printLine(std::string("state ") + sip->stateName());
        return true;
    } else if (command == "set") {
        int key = -1;
        std::string value;
        in >> key;
        // What follows the blanks is the value up to the end of the line, inner spaces included:
        // "set 7 a b" passes on "a b".
        std::getline(in >> std::ws, value);
        setSetting(settings, key, value);
        return true;
    } else if (command == "sync") {
        printLine(settings->sync() ? "ok" : "error the settings file could not be written");
        return true;
    } else if (command == "get") {
        int key = -1;
        in >> key;
        getSetting(settings, key);
        return true;
    } else if (command == "sleep") {
        int ms = 0;
        in >> ms;
        // A negative count becomes 0 before the cast, because useconds_t is unsigned and would
        // turn it into a huge wait. 250 gives 250000 microseconds.
        usleep(static_cast<useconds_t>(ms > 0 ? ms : 0) * 1000);
    } else if (velk_driver_message_command(core, command, in, printLine)
               || velk_driver_echo_command(core, command, in, printLine)
               || velk_driver_directory_command(core, command, printLine)) {
        // The chain stops at the first module that takes the command. Each is handed printLine to
        // answer with, so the shared "ok" below is skipped.
        return true;
    } else if (!velk_driver_call_command(core, command, in, printLine)) {
        printLine("error unknown command " + command);
        return true;
    } else {
        return true;
    }
    // Reached by the commands that fall through, such as connect: it says that the call was made,
    // while the outcome may show later in the printed events.
    printLine("ok");
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s SETTINGS_FILE\n", argv[0]);
        return 2;
    }
    velk_log_set_callback(onLog);
    // Set before velk_init hands the engine the capture callback, because that callback reads the
    // printer without a lock.
    velk_driver_calls_set_printer(printLine);
    if (velk_init(onEvent, velk_driver_capture) != 1)
        return 1;
    velk_set_settings_path(argv[1]);
    auto* core = static_cast<VelkCore*>(velk_new());
    if (!core) {
        fprintf(stderr, "velk_new failed\n");
        velk_deinit();
        return 1;
    }
    velk_set_event_handler(core, new PrintingHandler);

    std::string line;
    // End of input and "quit" leave the loop the same way, so both get the orderly shutdown below.
    while (std::getline(std::cin, line))
        if (!runCommand(core, line))
            break;

    // The echo thread goes first, as it asks for the floor and uses the capture source; then the
    // playback thread is joined and the stored calls are dropped. Both threads use the core, so
    // velk_free has to come after them.
    velk_driver_echo_shutdown();
    velk_driver_calls_shutdown();
    velk_free(core);
    velk_deinit();
    printLine("bye");
    return 0;
}
