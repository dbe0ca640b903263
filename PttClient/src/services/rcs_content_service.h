#ifndef PTT_RCS_CONTENT_SERVICE_H
#define PTT_RCS_CONTENT_SERVICE_H

#include <functional>
#include <map>
#include <memory>

#include <QImage>
#include <QString>
#include <QUrl>

#include "velk.h"

class SettingsService;

/* The local files of media messages: downloads a received message's content from the content
 * server into the media folder, and stores a photo picked for sending.
 *
 * Downloads (fetchVelkMediaMessage):
 * - at most one per content URL at a time; a request that finds one running starts nothing
 *   and its completion never runs;
 * - only from the configured content server (setting `rcs_server_url`: the same scheme, host
 *   and port), over http or https; the server's certificate is checked; no redirects;
 * - HTTP Digest only, with settings `poc_user` and `poc_user_password`, which go to no other
 *   host; any other challenge ends the download with an error;
 * - into a new file whose name the program makes ("media-" and a UUID, with the extension of
 *   the message's MIME type), which never replaces another file; the URL names no local path;
 * - at most BaseChatMessage::kMaxImageFileBytes; an image (MIME type image/...) must pass
 *   BaseChatMessage's format and size limits, else the file is removed;
 * - the completion runs once per started download, on the main thread, with the new file's
 *   URL, or with an empty URL when the download failed in any way.
 * Call fetchVelkMediaMessage, storedImagePath and the request-map operations on the main
 * thread; transfers run on threads of the service. */
class RCSContentService {
public:
    using Completion = std::function<void(const QUrl& localFile)>;
    /* The settings to read at each download; null means no download can be made. */
    using SettingsSource = std::function<SettingsService*()>;

    /* One per process, reading the settings of the PttService shared instance. */
    static RCSContentService& sharedInstance();

    explicit RCSContentService(SettingsSource settings);
    /* Cancels the running downloads (their completions never run) and waits for them. */
    ~RCSContentService();
    RCSContentService(const RCSContentService&) = delete;
    RCSContentService& operator=(const RCSContentService&) = delete;

    void fetchVelkMediaMessage(const VelkMediaMessage& message, Completion completion);

    /* Writes the image as JPEG (quality 100) to a new file "img-<UUID>" (no extension) in the
     * media folder, atomically; its path, or the empty text when it could not be written. */
    QString storedImagePath(const QImage& image);

    /* The media folder (BaseChatMessage::imageDownloadDirectory), where the chat screen reads
     * the files named by the messages' local URLs. */
    static QUrl imageDownloadDirectoryURL();

    /* Keyed by the message's content URL (remoteUrl) as UTF-8 text. */
    bool isFetchRequestPending(const VelkMediaMessage& message) const;
    void setFetchRequestAsPending(const VelkMediaMessage& message);
    void setFetchRequestAsCompleted(const VelkMediaMessage& message);

    /* The prefix followed by a new UUID's text. */
    static QString uniqueFilenameForPrefix(const QString& prefix);

    class Transfer;

private:
    struct Shared;

    SettingsSource settings_;
    std::map<QString, bool> requests_;
    std::shared_ptr<Shared> shared_;
};

#endif
