/*
 * Runs one libcurl transfer on the calling thread and streams the body straight to disk. While
 * curl_easy_perform blocks, the header, body and progress callbacks work on one Sink, which run
 * owns. Once the descriptor is closed, transferError weighs the Sink's flags, the curl code and
 * the HTTP status; an empty text means success, and with any other the file is deleted.
 */
#include "media_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <curl/curl.h>

#include "app_log.h"

namespace {

constexpr long kConnectTimeoutSeconds = 10;
// A server that stops sending for this long ends the download instead of holding it forever.
constexpr long kStalledSeconds = 60;

// State of one transfer, handed to the callbacks as their user pointer. The two flags keep the
// cause of a refused chunk, which libcurl itself reports only as a write error.
struct Sink {
    int fd = -1;
    qint64 written = 0;
    qint64 maxBytes = 0;
    bool tooLarge = false;
    bool writeFailed = false;
    const std::atomic<bool>* cancelled = nullptr;
};

bool writeAll(int fd, const char* data, size_t size)
{
    // write may take fewer bytes than asked: if it takes 4096 of 16384, the loop goes on with the
    // remaining 12288. A result of 0 counts as failure, or the loop might never end.
    while (size > 0) {
        const ssize_t done = ::write(fd, data, size);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return false;
        data += done;
        size -= size_t(done);
    }
    return true;
}

/* Each response starts a new body: a challenge's body before the authorised answer is dropped. */
size_t onHeader(char* data, size_t size, size_t count, void* user)
{
    Sink* sink = static_cast<Sink*>(user);
    const QByteArray line = QByteArray(data, int(size * count)).trimmed();
    if (line.startsWith("HTTP/")) {
        // Truncating does not move the file offset: without the seek, the body after a 300-byte
        // challenge would start at offset 300, behind a gap of zeros.
        if (ftruncate(sink->fd, 0) != 0 || lseek(sink->fd, 0, SEEK_SET) != 0)
            sink->writeFailed = true;
        sink->written = 0;
    } else if (line.toLower().startsWith("www-authenticate:")) {
        // sizeof counts the terminating zero, so 18 - 1 skips the 17 characters of name and colon;
        // a value of "Digest realm=..." is logged as "Digest".
        const QByteArray method = line.mid(int(sizeof("www-authenticate:")) - 1).trimmed().split(' ').value(0);
        appLog(QString("[RCSContentService] Receive challenge: %1").arg(QString::fromLatin1(method)));
    }
    return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user)
{
    Sink* sink = static_cast<Sink*>(user);
    const size_t bytes = size * count;
    // With a limit of 1000 and 900 written, 100 more bytes pass and 101 do not. Returning 0 for a
    // non-empty chunk makes libcurl end the transfer.
    if (sink->written + qint64(bytes) > sink->maxBytes) {
        sink->tooLarge = true;
        return 0;
    }
    if (sink->writeFailed || !writeAll(sink->fd, data, bytes)) {
        sink->writeFailed = true;
        return 0;
    }
    sink->written += qint64(bytes);
    return bytes;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    const Sink* sink = static_cast<const Sink*>(user);
    return sink->cancelled && sink->cancelled->load() ? 1 : 0;
}

void initialiseCurlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void applyOptions(CURL* easy, const MediaDownload::Request& request, Sink* sink)
{
    curl_easy_setopt(easy, CURLOPT_URL, request.url.constData());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // A SIP URI as user name holds a colon: never CURLOPT_USERPWD.
    curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_DIGEST));
    curl_easy_setopt(easy, CURLOPT_USERNAME, request.user.constData());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, request.password.constData());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, kStalledSeconds);
    // This refuses a size the server announces up front; a body of unannounced length is caught by
    // the count in onBody.
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxBytes));
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, sink);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, sink);
    // libcurl calls the progress callback only with this set to 0; without it, cancelling would
    // have no effect.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, sink);
}

QString transferError(CURLcode code, const Sink& sink, long status, const char* detail)
{
    // The flags are tested before the code, or a refused chunk would be reported as a general
    // write error.
    if (sink.tooLarge || code == CURLE_FILESIZE_EXCEEDED)
        return QString("the content is larger than %1 bytes").arg(sink.maxBytes);
    if (sink.writeFailed)
        return QString("the file could not be written");
    if (code == CURLE_ABORTED_BY_CALLBACK)
        return QString("cancelled");
    if (code != CURLE_OK)
        return QString::fromUtf8(detail && *detail ? detail : curl_easy_strerror(code));
    // libcurl counts a 404 or an unfollowed 302 as a completed transfer, so the status needs its
    // own check.
    if (status != 200)
        return QString("HTTP status %1").arg(status);
    return QString();
}

} // namespace

bool MediaDownload::run(const Request& request, QString* error)
{
    initialiseCurlOnce();
    Sink sink;
    sink.maxBytes = request.maxBytes;
    sink.cancelled = request.cancelled;
    // When O_EXCL finds a file already there, the return below comes before any unlink, so that
    // file is left alone.
    sink.fd = ::open(request.path.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (sink.fd < 0) {
        *error = QString("the file could not be made: %1").arg(QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    CURL* easy = curl_easy_init();
    if (!easy) {
        ::close(sink.fd);
        ::unlink(request.path.toLocal8Bit().constData());
        *error = QString("no HTTP transfer could be made");
        return false;
    }
    char detail[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, detail);
    applyOptions(easy, request, &sink);
    const CURLcode code = curl_easy_perform(easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(easy);
    // Some write errors appear only at close, so it comes before the verdict.
    if (::close(sink.fd) != 0)
        sink.writeFailed = true;
    *error = transferError(code, sink, status, detail);
    if (error->isEmpty())
        return true;
    ::unlink(request.path.toLocal8Bit().constData());
    return false;
}
