#ifndef PTT_PULSE_SERVER_WATCH_H
#define PTT_PULSE_SERVER_WATCH_H

#include <functional>
#include <string>
#include <vector>

#include <pulse/mainloop-api.h>

/* Watches the places where the sound server's socket appears when the server starts (the
 * unix paths of PULSE_SERVER, else $XDG_RUNTIME_DIR/pulse/native), with inotify on the
 * connection's own loop: nothing runs until the file system changes there. A folder on the
 * way that does not exist yet is watched for in its parent. `appeared` runs on the loop's
 * thread when one of the sockets has been made. */
class PulseServerWatch {
public:
    /* The socket paths the client library will try, from this process's environment. */
    static std::vector<std::string> socketPaths();

    PulseServerWatch(pa_mainloop_api* api, std::vector<std::string> sockets, std::function<void()> appeared);
    ~PulseServerWatch(); // on the loop's thread, or with the loop locked
    PulseServerWatch(const PulseServerWatch&) = delete;
    PulseServerWatch& operator=(const PulseServerWatch&) = delete;

    /* Whether some place is watched: without one, only trying again finds the server. */
    bool isWatching() const { return !watches_.empty(); }

private:
    struct Watch {
        int descriptor;
        std::string name; // the entry of the watched folder that matters
    };
    static void readable(pa_mainloop_api* api, pa_io_event* event, int fd, pa_io_event_flags_t flags, void* self);
    void arm();
    void disarm();
    bool anySocketThere() const;

    pa_mainloop_api* api_;
    const std::vector<std::string> sockets_;
    std::function<void()> appeared_;
    int fd_ = -1;
    pa_io_event* io_ = nullptr;
    std::vector<Watch> watches_;
};

#endif
