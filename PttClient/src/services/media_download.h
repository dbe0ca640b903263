#ifndef PTT_MEDIA_DOWNLOAD_H
#define PTT_MEDIA_DOWNLOAD_H

#include <atomic>
#include <QByteArray>
#include <QList>
#include <QString>

/* One blocking HTTP GET into a new local file, for the content service's transfer threads.
 * Digest authentication only, http and https only, no redirects, the server's certificate
 * checked, at most `maxBytes` kept. Only the body of the final response is written; the file
 * is removed again when the download fails. */
class MediaDownload {
public:
    struct Request {
        QByteArray url;
        QByteArray user;
        QByteArray password;
        QString path;     // made here; an existing file there is an error, never replaced
        qint64 maxBytes = 0;
        const std::atomic<bool>* cancelled = nullptr; // checked while the transfer runs
    };

    /* True when the file holds the whole body of a 200 answer; else false with the reason. */
    static bool run(const Request& request, QString* error);
};

#endif
