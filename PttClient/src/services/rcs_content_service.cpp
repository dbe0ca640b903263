/*
 * Fetches the content of received media messages into the media folder, one thread per download,
 * and writes picked photos there as JPEG. A download is checked and its request filled on the
 * calling thread, then MediaDownload runs it on its own thread. A closure sent through runOnMain
 * ends it: it joins the thread, clears the pending entry and calls the completion, in that order.
 * A refused download takes the same closure, without a thread. The map of pending requests has no
 * lock and relies on the main thread, while the map of threads is guarded by a mutex.
 */
#include "rcs_content_service.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <QDir>
#include <QImageWriter>
#include <QMimeDatabase>
#include <QRegularExpression>
#include <QSaveFile>
#include <QUuid>

#include "app_log.h"
#include "chat_message.h"
#include "main_queue.h"
#include "media_download.h"
#include "ptt_service.h"
#include "settings_service.h"

/* What the transfer threads and the completions queued to the main thread share with the
 * service. The completions hold it weakly: once the service is gone they do nothing. */
struct RCSContentService::Shared {
    // Not owned. It is reached only after the weak pointer locks, and the service's own member is
    // the lasting strong reference.
    RCSContentService* owner = nullptr;
    // Running transfers hold a plain pointer to this flag, so the destructor has to join them
    // before this struct goes.
    std::atomic<bool> cancelled{false};
    std::mutex threadsMutex;
    // Destroying a std::thread that is still joinable ends the program, so each entry is moved out
    // and joined, either by its completion or by the destructor.
    std::map<quint64, std::thread> threads;
    // Incremented before use, so the first download gets 1 and 0 is left to mean "no thread to
    // join".
    quint64 nextId = 0;
};

namespace {

// Fills in the port a URL leaves out, so that https without a port and https with :443 compare
// equal.
int defaultPort(const QString& scheme)
{
    return scheme == "https" ? 443 : 80;
}

/* Why a content URL is not fetched; empty when it may be: it must be an http or https URL of
 * the configured content server (scheme, host and port alike), the only host that gets the
 * user's credentials. */
QString refusalOf(const QUrl& url, const QUrl& server)
{
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != "http" && scheme != "https"))
        return QString("not an http or https URL");
    if (url.host().isEmpty() || !url.userInfo().isEmpty())
        return QString("not a plain server URL");
    const QString serverScheme = server.scheme().toLower();
    if (!server.isValid() || server.host().isEmpty())
        return QString("no content server is configured");
    // The schemes are compared first, so both default ports come from the same scheme. With an
    // https server given without a port, a URL with :443 passes as 443 on both sides, and one with
    // :8443 is refused.
    if (scheme != serverScheme || url.host().compare(server.host(), Qt::CaseInsensitive) != 0 ||
        url.port(defaultPort(scheme)) != server.port(defaultPort(serverScheme)))
        return QString("not on the content server %1").arg(server.toString(QUrl::RemoveUserInfo | QUrl::RemovePath));
    return QString();
}

/* ".jpg" for image/jpeg: what the platform names files of that type by, when it is a plain
 * word; else no extension. */
QString extensionFor(const QString& mimeType)
{
    // The MIME type comes with the message, and its suffix ends up in a file name. The pattern
    // admits no dot or separator: "tar.gz" fails it, as does the empty suffix of an unknown type,
    // and both give no extension.
    const QMimeType type = QMimeDatabase().mimeTypeForName(mimeType);
    const QString suffix = type.isValid() ? type.preferredSuffix() : QString();
    static const QRegularExpression plain("^[A-Za-z0-9]{1,8}$");
    return plain.match(suffix).hasMatch() ? "." + suffix : QString();
}

/* The folder, made owner-only when it is missing; false when there is none to write to. */
bool ensureFolder(const QString& folder)
{
    if (folder.isEmpty())
        return false;
    // A folder that exists is taken as it is, with its permissions unchanged.
    if (QDir(folder).exists())
        return true;
    if (!QDir().mkpath(folder))
        return false;
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return true;
}

} // namespace

RCSContentService& RCSContentService::sharedInstance()
{
    // Made once, thread-safely; the settings are looked up at each download, as the engine
    // owner and its settings may be made again (after a shut-down) while this lives on.
    static RCSContentService instance([]() -> SettingsService* {
        PttService* service = PttService::sharedInstance();
        return service ? service->settings() : nullptr;
    });
    return instance;
}

RCSContentService::RCSContentService(SettingsSource settings)
    : settings_(std::move(settings)), shared_(std::make_shared<Shared>())
{
    shared_->owner = this;
}

RCSContentService::~RCSContentService()
{
    // Raised before the joins, so that a transfer ending from now on queues no completion.
    shared_->cancelled.store(true);
    // The threads are taken out under the lock but joined without it, as a join can last as long
    // as a transfer takes to stop.
    std::map<quint64, std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(shared_->threadsMutex);
        threads.swap(shared_->threads);
    }
    for (auto& entry : threads)
        entry.second.join();
}

QUrl RCSContentService::imageDownloadDirectoryURL()
{
    return QUrl::fromLocalFile(BaseChatMessage::imageDownloadDirectory());
}

QString RCSContentService::uniqueFilenameForPrefix(const QString& prefix)
{
    // The two-argument arg() fills both places in one pass, so a "%2" inside the prefix would stay
    // plain text.
    return QString("%1%2").arg(prefix, QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
}

static QString requestKey(const VelkMediaMessage& message)
{
    return QString::fromUtf8(message.remoteUrl());
}

bool RCSContentService::isFetchRequestPending(const VelkMediaMessage& message) const
{
    // Looked up with find, as operator[] would add an entry for each URL asked about. Only true is
    // ever stored and completion erases the entry, so the map holds just the requests under way.
    const auto found = requests_.find(requestKey(message));
    return found != requests_.end() && found->second;
}

void RCSContentService::setFetchRequestAsPending(const VelkMediaMessage& message)
{
    requests_[requestKey(message)] = true;
}

void RCSContentService::setFetchRequestAsCompleted(const VelkMediaMessage& message)
{
    requests_.erase(requestKey(message));
}

void RCSContentService::fetchVelkMediaMessage(const VelkMediaMessage& message, Completion completion)
{
    if (isFetchRequestPending(message))
        return;
    // Marked before the checks below, since a refusal also ends in the closure that clears the
    // mark.
    setFetchRequestAsPending(message);
    appLog(QString("[RCSContentService]: Trigger download: %1").arg(requestKey(message)));

    const QString folder = BaseChatMessage::imageDownloadDirectory();
    SettingsService* settings = settings_ ? settings_() : nullptr;
    // Strict parsing makes a malformed URL invalid instead of repairing it, and refusalOf then
    // rejects it.
    const QUrl url(requestKey(message), QUrl::StrictMode);
    QString refusal;
    if (!settings)
        refusal = QString("no settings to read the credentials from");
    else
        refusal = refusalOf(url, QUrl(settings->string(VELK_SETTINGS_RCS_SERVER_URL).trimmed()));
    // Comes after the URL check, so a refused URL creates no folder.
    if (refusal.isEmpty() && !ensureFolder(folder))
        refusal = QString("no media folder to write to");

    // Filled here and copied into the thread, so that the transfer itself never reads the
    // settings.
    MediaDownload::Request request;
    if (refusal.isEmpty()) {
        request.url = url.toEncoded();
        request.user = settings->string(VELK_SETTINGS_POC_USER).toUtf8();
        request.password = settings->string(VELK_SETTINGS_POC_USER_PASSWORD).toUtf8();
        const QString name = uniqueFilenameForPrefix("media-") + extensionFor(QString::fromUtf8(message.mimeType()));
        request.path = folder + "/" + name;
        request.maxBytes = BaseChatMessage::kMaxImageFileBytes;
        request.cancelled = &shared_->cancelled;
    }
    const bool isImage = QString::fromUtf8(message.mimeType()).startsWith("image/", Qt::CaseInsensitive);

    // A strong pointer here would keep the shared state alive past the service, and the closure
    // would then follow a dangling owner.
    std::weak_ptr<Shared> weak = shared_;
    auto finish = [weak, message, completion](quint64 id, const QString& path, const QString& error) {
        std::shared_ptr<Shared> shared = weak.lock();
        if (!shared)
            return;
        if (id != 0) {
            std::thread done;
            {
                // The handle leaves the map under the lock and is joined after it. Queuing this
                // closure was the thread's last step, so the join is short.
                std::lock_guard<std::mutex> lock(shared->threadsMutex);
                auto found = shared->threads.find(id);
                if (found != shared->threads.end()) {
                    done = std::move(found->second);
                    shared->threads.erase(found);
                }
            }
            if (done.joinable())
                done.join();
        }
        const QUrl file = path.isEmpty() ? QUrl() : QUrl::fromLocalFile(path);
        if (path.isEmpty())
            appLog(AppLog::Warning, QString("[RCSContentService] Error: %1").arg(error));
        else
            appLog(QString("[RCSContentService] File downloaded to: %1").arg(file.toString()));
        // Cleared before the completion runs, so that the completion may request the same URL
        // again at once.
        shared->owner->setFetchRequestAsCompleted(message);
        if (completion)
            completion(file);
    };

    if (!refusal.isEmpty()) {
        // Id 0 tells the closure that there is no thread to look up and join.
        runOnMain([finish, refusal] { finish(0, QString(), refusal); });
        return;
    }
    // Held until the thread is in the map, so that even a download that ends at once finds its
    // entry there.
    std::lock_guard<std::mutex> lock(shared_->threadsMutex);
    const quint64 id = ++shared_->nextId;
    shared_->threads.emplace(id, std::thread([request, isImage, finish = std::move(finish), id]() mutable {
        QString error;
        bool ok = MediaDownload::run(request, &error);
        if (ok && isImage && !BaseChatMessage::isImageFileWithinLimits(request.path)) {
            QFile::remove(request.path);
            error = QString("the content is not an image within the limits");
            ok = false;
        }
        // The destructor is waiting for this thread, so the result is dropped and nothing is
        // queued.
        if (request.cancelled->load())
            return;
        // An empty path is what marks failure for the closure; the error text is only logged.
        const QString path = ok ? request.path : QString();
        // The completion's captures go with it to the main thread.
        runOnMain([finish = std::move(finish), id, path, error] { finish(id, path, error); });
    }));
}

QString RCSContentService::storedImagePath(const QImage& image)
{
    const QString folder = BaseChatMessage::imageDownloadDirectory();
    // Made before the checks so that the warning can name it.
    const QString path = folder + "/" + uniqueFilenameForPrefix("img-");
    if (image.isNull() || !ensureFolder(folder)) {
        appLog(AppLog::Warning, QString("[RCSContentService] Error: the photo could not be stored at %1").arg(path));
        return QString();
    }
    QSaveFile file(path);
    // The format is named because the path has no extension to derive it from.
    QImageWriter writer(&file, "jpeg");
    writer.setQuality(100);
    // The steps run in this order and stop at the first failure. Until commit() the data is in a
    // temporary file, which QSaveFile discards if it is never committed, so no partial photo
    // appears at the path.
    if (!file.open(QIODevice::WriteOnly) || !writer.write(image) || !file.commit()) {
        appLog(AppLog::Warning, QString("[RCSContentService] Error: the photo could not be stored at %1: %2")
                                    .arg(path, writer.errorString()));
        return QString();
    }
    return path;
}
