// What a content server answers to a media download, and the picture it hands over, through the
// application's download (the header lines of every response, the body kept of the final one)
// and the checks a received image passes before it is decoded and shown. A server on 127.0.0.1
// answers each request of the download with the input, or with what follows kNextAnswer for a
// second request (the one that answers a challenge).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <QFile>
#include <QImage>

#include <spdlog/spdlog.h>

#include "chat_message.h"
#include "fuzz_support.h"
#include "media_download.h"

namespace {

const char kNextAnswer[] = "\r\n--next answer--\r\n";

/* Answers every connection with the next answer of the current input, then closes it. */
class ContentServer {
public:
    ContentServer()
    {
        listener_ = fuzzLoopbackListener(&port_);
        std::thread([this] { serve(); }).detach(); // lives as long as the process
    }

    void setAnswers(const std::string& first, const std::string& second)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        answers_[0] = first;
        answers_[1] = second;
        next_ = 0;
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/media/photo.jpg"; }

private:
    void serve()
    {
        for (;;) {
            int connection = accept(listener_, nullptr, nullptr);
            if (connection < 0)
                continue;
            readRequest(connection);
            std::string answer;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                answer = answers_[next_];
                next_ = 1;
            }
            for (size_t at = 0; at < answer.size();) {
                ssize_t sent = send(connection, answer.data() + at, answer.size() - at, MSG_NOSIGNAL);
                if (sent <= 0)
                    break;
                at += static_cast<size_t>(sent);
            }
            close(connection);
        }
    }

    static void readRequest(int connection)
    {
        std::string request;
        char buffer[2048];
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t count = recv(connection, buffer, sizeof(buffer), 0);
            if (count <= 0)
                return;
            request.append(buffer, static_cast<size_t>(count));
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    std::string answers_[2];
    int next_ = 0;
};

ContentServer& server()
{
    static ContentServer* made = [] {
        spdlog::set_level(spdlog::level::off);
        return new ContentServer;
    }();
    return *made;
}

} // namespace

VELK_FUZZ_LEAK_CHECK_AT_EXIT_ONLY

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find(kNextAnswer);
    ContentServer& content = server();
    content.setAnswers(input.substr(0, split),
                       split == std::string::npos ? input : input.substr(split + sizeof(kNextAnswer) - 1));

    MediaDownload::Request request;
    request.url = QByteArray::fromStdString(content.url());
    request.user = "sip:alice@poc.test";
    request.password = "alice-secret";
    request.path = QString::fromStdString(fuzzScratchDir() + "/download");
    request.maxBytes = BaseChatMessage::kMaxImageFileBytes;
    QFile::remove(request.path);
    QString error;
    if (MediaDownload::run(request, &error)) {
        if (BaseChatMessage::isImageFileWithinLimits(request.path))
            (void)BaseChatMessage::imageFromPath(request.path, BaseChatMessage::kPhotoMaxSide);
    } else if (QFile::exists(request.path)) {
        abort(); // a failed download leaves no file behind
    }
    QFile::remove(request.path);
    return 0;
}
