#ifndef VELK_FUZZ_SUPPORT_H
#define VELK_FUZZ_SUPPORT_H

// What the fuzz targets share: a silent engine log (a line per input fills gigabytes in a long
// run), and one scratch file of the process for the parsers that read files.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "velk_log.h"

inline void fuzzDiscardLog(int, const char*) {}

/* For the targets whose inputs run on other threads or fill caches that are meant to stay (a
 * running core, a server thread, the settings class's file cache), in their
 * LLVMFuzzerInitialize (VELK_FUZZ_LEAK_CHECK_AT_EXIT_ONLY defines it): libFuzzer's leak check
 * after each input counts allocations on every thread, and an events thread frees what a post
 * allocated after the input has returned, so that about every input looked leaky and was run
 * again with the whole heap scanned (52 inputs a second). Leaks are still found: at the end of
 * the run, when the core has been freed, and by the replay of the seeds under the sanitizers.
 * A flag given on the command line wins. */
inline void fuzzLeakCheckAtExitOnly(int* argc, char*** argv)
{
    static std::vector<char*> args;
    static char flag[] = "-detect_leaks=0";
    args.assign(*argv, *argv + *argc);
    args.insert(args.begin() + 1, flag);
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size()) - 1;
    *argv = args.data();
}

#define VELK_FUZZ_LEAK_CHECK_AT_EXIT_ONLY                                      \
    extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)               \
    {                                                                          \
        fuzzLeakCheckAtExitOnly(argc, argv);                                   \
        return 0;                                                              \
    }

/* A TCP listener on a port of 127.0.0.1 that the system picks: the descriptor and the port. */
inline int fuzzLoopbackListener(int* port)
{
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener, 8) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        abort();
    *port = ntohs(address.sin_port);
    return listener;
}

inline void fuzzSilenceLog()
{
    velk_log_set_callback(fuzzDiscardLog);
}

/* A folder of this process's own, in memory where the system offers it (files are written for
 * every input), removed at exit with what is in it. */
inline const std::string& fuzzScratchDir()
{
    static const std::string dir = [] {
        char pattern[] = "/dev/shm/velk-fuzz-XXXXXX";
        char fallback[] = "/tmp/velk-fuzz-XXXXXX";
        const char* made = access("/dev/shm", W_OK) == 0 ? mkdtemp(pattern) : mkdtemp(fallback);
        if (!made)
            abort();
        static std::string path = made;
        atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        });
        return path;
    }();
    return dir;
}

/* Writes the bytes to a file of the scratch folder, replacing it; its path. */
inline std::string fuzzWriteScratch(const std::string& name, const uint8_t* data, size_t size)
{
    const std::string path = fuzzScratchDir() + "/" + name;
    FILE* file = fopen(path.c_str(), "wb");
    if (!file)
        abort();
    if (size > 0 && fwrite(data, 1, size, file) != size)
        abort();
    fclose(file);
    return path;
}

#endif
