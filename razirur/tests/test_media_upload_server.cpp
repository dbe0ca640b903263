/*
 * Launches the Python upload server as a child process on a loopback port and reads back what it
 * logged. start() picks the port, names a log after the process id and port, spawns the script and
 * polls until a TCP connect succeeds. Afterwards the tests see the server's work only through that
 * log: requests() parses it afresh on each call and authorised() filters the result, so start()
 * has to come first.
 */
#include "test_media_upload_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include <QByteArray>
#include <QJsonDocument>

namespace {

// Tells whether something listens on the loopback port by completing a TCP connect and closing it
// at once; no request is sent.
bool accepts(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return connected;
}

} // namespace

bool UploadServer::start(const Options& options, std::string* error)
{
    port_ = Testbed::freePort();
    log_ = Testbed::dir() + "/uploadserver-" + std::to_string(getpid()) + "-" + std::to_string(port_) + ".jsonl";
    std::vector<std::string> argv = {"python3",    Testbed::sourceDir() + "/testbed/uploadserver/uploadserver.py",
                                     "--port",     std::to_string(port_),
                                     "--user",     options.user,
                                     "--password", options.password,
                                     "--log",      log_,
                                     "--hold",     std::to_string(options.hold),
                                     "--resume-mode", options.resumeMode,
                                     "--post-mode", options.postMode,
                                     "--auth",     options.auth,
                                     "--delay",    std::to_string(options.delaySeconds)};
    for (const auto& account : options.accounts) {
        argv.push_back("--account");
        argv.push_back(account.first + "=" + account.second);
    }
    if (!options.files.empty()) {
        argv.push_back("--files");
        argv.push_back(options.files);
    }
    if (!process_.start(argv, log_ + ".out", error))
        return false;
    // Up to 100 tries with 50 ms between them give the interpreter about five seconds to bind;
    // after that the child's captured output goes into the error.
    for (int i = 0; i < 100; ++i) {
        if (accepts(port_))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    *error = "upload server did not start: " + Testbed::readFile(log_ + ".out");
    return false;
}

std::vector<QJsonObject> UploadServer::requests() const
{
    std::vector<QJsonObject> entries;
    std::istringstream lines(Testbed::readFile(log_));
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty())
            entries.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(line)).object());
    }
    return entries;
}

std::vector<QJsonObject> UploadServer::authorised(const std::string& method) const
{
    std::vector<QJsonObject> chosen;
    for (const QJsonObject& entry : requests()) {
        // A 401 entry is only the challenge round of a request, so a client that answers it counts
        // once here although requests() holds both entries.
        if (entry.value("method").toString().toStdString() == method && entry.value("status").toInt() != 401)
            chosen.push_back(entry);
    }
    return chosen;
}
