#include "xcap_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <thread>

namespace Testbed {

bool XcapServer::launch(const std::string& domain, const std::vector<Account>& accounts,
                        const std::string& outputDir, std::string* error)
{
    port_ = freePort();
    if (port_ <= 0) {
        *error = "no free port";
        return false;
    }
    std::vector<std::string> argv = {"/usr/bin/python3", sourceDir() + "/testbed/xcapserver/xcapserver.py",
                                     "--port", std::to_string(port_), "--realm", domain};
    for (const Account& account : accounts) {
        argv.push_back("--account");
        argv.push_back("sip:" + account.user + "@" + domain + "=" + account.password);
    }
    outputPath_ = outputDir + "/xcapserver-" + std::to_string(getpid()) + "-" + std::to_string(port_) + ".log";
    return process_.start(argv, outputPath_, error);
}

bool XcapServer::start(const std::string& domain, const std::vector<Account>& accounts, const std::string& outputDir,
                       std::string* error)
{
    if (!launch(domain, accounts, outputDir, error))
        return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!answers()) {
        if (std::chrono::steady_clock::now() > deadline) {
            *error = "the XCAP server did not answer: " + output();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

namespace {

/* A connected socket to the server's port, or -1. */
int connectTo(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

/* Query values: letters, digits and "-._~" as they are, every other byte %-escaped. */
std::string queryEscaped(const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

} // namespace

bool XcapServer::answers() const
{
    const int fd = connectTo(port_);
    if (fd >= 0)
        close(fd);
    return fd >= 0;
}

bool XcapServer::putDocument(const std::string& auid, const std::string& tree, const std::string& doc,
                             const std::string& body) const
{
    const int fd = connectTo(port_);
    if (fd < 0)
        return false;
    const std::string request = "PUT /_control/doc?auid=" + queryEscaped(auid) + "&tree=" + queryEscaped(tree) +
        "&doc=" + queryEscaped(doc) + " HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    bool ok = send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size());
    std::string answer;
    char chunk[1024];
    for (ssize_t got; ok && (got = recv(fd, chunk, sizeof chunk, 0)) > 0;)
        answer.append(chunk, size_t(got));
    close(fd);
    // "HTTP/1.0 200 OK": the status is the second word.
    const size_t space = answer.find(' ');
    return ok && space != std::string::npos && answer.compare(space + 1, 1, "2") == 0;
}

std::string XcapServer::root() const
{
    return "http://127.0.0.1:" + std::to_string(port_) + "/xcap-root";
}

} // namespace Testbed
