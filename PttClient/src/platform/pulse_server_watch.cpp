/*
 * Finds out through inotify when a sound server's socket is made. Socket paths come from the
 * environment, and arm() sets a watch on each socket's folder or, failing that, on the folder's
 * parent. When a watched entry appears or a watched folder goes, readable() drains the events,
 * arms again for the folders that exist by then, and calls back if a socket is there.
 */
#include "pulse_server_watch.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Creation and renaming into place both make an entry appear; the SELF events tell that the
// watched folder itself was deleted or moved, which leaves its watch useless.
constexpr uint32_t kEvents = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

// "/run/user/1000/pulse/native" gives "/run/user/1000/pulse", "/native" gives "/", and a bare
// "native" gives ".".
std::string folderOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool isFolder(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool isSocket(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

/* A unix socket path of one PULSE_SERVER entry; empty for a network address. */
std::string socketOfEntry(std::string entry)
{
    // "{machine-id}" limits an entry to one machine; the path after it is what is tried.
    if (!entry.empty() && entry[0] == '{') {
        const size_t close = entry.find('}');
        entry = close == std::string::npos ? std::string() : entry.substr(close + 1);
    }
    if (entry.compare(0, 5, "unix:") == 0)
        entry = entry.substr(5);
    // Only absolute paths pass: "{id}unix:/tmp/native" gives "/tmp/native", while "tcp:host:4713"
    // gives an empty string.
    return !entry.empty() && entry[0] == '/' ? entry : std::string();
}

} // namespace

std::vector<std::string> PulseServerWatch::socketPaths()
{
    std::vector<std::string> paths;
    if (const char* servers = std::getenv("PULSE_SERVER")) {
        std::istringstream entries(servers);
        std::string entry;
        while (entries >> entry) {
            const std::string path = socketOfEntry(entry);
            if (!path.empty())
                paths.push_back(path);
        }
        // Once PULSE_SERVER is set the runtime folder is not considered, even if no entry was a
        // unix path; the list can then be empty and nothing is watched.
        return paths;
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/')
        paths.push_back(std::string(runtime) + "/pulse/native");
    return paths;
}

PulseServerWatch::PulseServerWatch(pa_mainloop_api* api, std::vector<std::string> sockets,
                                   std::function<void()> appeared)
    : api_(api), sockets_(std::move(sockets)), appeared_(std::move(appeared))
{
    if (sockets_.empty())
        return;
    // Non-blocking, because readable() reads until nothing is left and must not stall the audio
    // thread.
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0)
        return;
    io_ = api_->io_new(api_, fd_, PA_IO_EVENT_INPUT, &PulseServerWatch::readable, this);
    arm();
}

PulseServerWatch::~PulseServerWatch()
{
    // The loop has to let go of the descriptor before it is closed. Closing it also ends the
    // inotify watches, so disarm() isn't needed.
    if (io_)
        api_->io_free(io_);
    if (fd_ >= 0)
        ::close(fd_);
}

void PulseServerWatch::arm()
{
    disarm();
    for (const std::string& socket : sockets_) {
        // The socket's folder, or its parent while the folder is still to be made.
        std::string folder = folderOf(socket);
        std::string name = nameOf(socket);
        if (!isFolder(folder)) {
            name = nameOf(folder);
            folder = folderOf(folder);
            // Only one missing level is bridged; with the parent missing too, this socket gets no
            // watch.
            if (!isFolder(folder))
                continue;
        }
        const int descriptor = inotify_add_watch(fd_, folder.c_str(), kEvents);
        // Two sockets in one folder share a descriptor, so each gets an entry of its own with its
        // own name.
        if (descriptor >= 0)
            watches_.push_back({descriptor, name});
    }
}

void PulseServerWatch::disarm()
{
    for (const Watch& watch : watches_)
        inotify_rm_watch(fd_, watch.descriptor);
    watches_.clear();
}

bool PulseServerWatch::anySocketThere() const
{
    return std::any_of(sockets_.begin(), sockets_.end(), isSocket);
}

void PulseServerWatch::readable(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* self)
{
    auto* watch = static_cast<PulseServerWatch*>(self);
    alignas(inotify_event) char buffer[4096];
    bool changed = false;
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0)
            break;
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // The length includes the name's null padding: "native" with a length of 16 takes 32
            // bytes with the header.
            at += ssize_t(sizeof(inotify_event) + event->len);
            // Watches of ours only: those dropped by arm() report their end as well.
            const std::string name = event->len ? event->name : "";
            const bool gone = (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0;
            // SELF and IGNORED events carry no name, so the descriptor alone decides for them.
            for (const Watch& w : watch->watches_)
                if (w.descriptor == event->wd && (gone || w.name == name))
                    changed = true;
        }
    }
    if (!changed)
        return;
    // A folder on the way came or went: watch what is there now.
    watch->arm();
    // Checked after arming, so a socket made in a new folder before its watch was set is still
    // found.
    if (watch->anySocketThere() && watch->appeared_)
        watch->appeared_();
}
