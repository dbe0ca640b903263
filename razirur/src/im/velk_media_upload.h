#ifndef VELK_MEDIA_UPLOAD_H
#define VELK_MEDIA_UPLOAD_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include <QByteArray>
#include <QFile>
#include <QMap>
#include <QSharedPointer>
#include <QUuid>
#include <QWeakPointer>

#include <curl/curl.h>

#include "velk_async.h"
#include "velk_callable.h"
#include "velk_http.h"
#include "velk_variant.h"

/* Resumable upload of a media file to the content server, before a media message refers to
 * it by URL. Each upload asks the server how much of its file (by its random tid) is already
 * there and where the rest goes, then posts the rest as a multipart form. Every transfer
 * runs on the HTTP client, on the events thread, with HTTP Digest. */
namespace VelkRcs {

class ClientImpl;

class Upload {
public:
    enum Status {
        COMPLETED = 0,
        STOPPED = 1,
        PROGRESS = 2,
        FAILED = 3,
    };

    virtual ~Upload() = default;
    /* The data URL of the upload answer; "" when there is none. */
    virtual QByteArray remoteUrl() = 0;
    virtual QByteArray localUrl() const = 0;
    /* Percent of the post, counting what the server held before as done. */
    virtual double progress() const = 0;
    virtual Status status() const = 0;
};

/* Called with the status and the upload whenever either or the progress changes. */
typedef VelkCallable::Callable2<Upload::Status, Upload*> StatusCallable;

class Client {
public:
    virtual ~Client() = default;
    /* The callable passes to the client. The work is done on the events thread: the first
     * notification comes from there (at once when this is called on it). */
    virtual void startUpload(Upload* upload, StatusCallable* callable) = 0;
    /* Silent: the callable is deleted without a call. */
    virtual void stopUpload(Upload* upload) = 0;
    /* A new upload, owned by the caller; null when the file cannot be opened. */
    virtual Upload* createUpload(const char* path, const char* mimeType) = 0;
    /* Listeners of the settings; an empty value keeps the old one. */
    virtual void setServerUrl(const VelkVariant& value) = 0;
    virtual void setUser(const VelkVariant& value) = 0;
    virtual void setPassword(const VelkVariant& value) = 0;

    /* `loop` is the events thread of `http`. */
    static QSharedPointer<Client> create(const QSharedPointer<VelkHttp::Client>& http,
                                         const std::shared_ptr<VelkAsync::Loop>& loop, const char* serverUrl,
                                         const char* user, const char* password);
};

class UploadImpl : public Upload {
public:
    UploadImpl(const char* path, const char* mimeType);
    ~UploadImpl() override;
    UploadImpl(const UploadImpl&) = delete;
    UploadImpl& operator=(const UploadImpl&) = delete;

    QByteArray remoteUrl() override;
    QByteArray localUrl() const override { return localUrl_; }
    double progress() const override { return progress_.load(); }
    Status status() const override { return status_.load(); }

    bool open();
    QByteArray tid() const;

    /* Events thread. */
    void begin(ClientImpl* client);
    void halt();
    void onTransferDone(CURLcode code, CURL* easy);

private:
    friend class ClientImpl;
    static size_t collectResult(char* data, size_t size, size_t count, void* answer);
    static size_t readFile(char* buffer, size_t size, size_t count, void* upload);
    static int seekFile(void* upload, curl_off_t offset, int origin);
    static int onProgress(void* upload, curl_off_t downTotal, curl_off_t down, curl_off_t upTotal, curl_off_t up);

    CURL* newTransfer(const QByteArray& url, QByteArray* answer);
    void onResumeInfo(CURL* easy);
    void onUploadDone(CURL* easy);
    void postRest(const QByteArray& target);
    void freeTransfer(CURL** easy);
    void notify();

    ClientImpl* client_ = nullptr;
    QFile file_;
    QByteArray mimeType_;
    QByteArray localUrl_;
    QUuid id_;
    int64_t offset_ = 0;
    std::atomic<Status> status_{STOPPED};
    CURL* uploadTransfer_ = nullptr;
    CURL* resumeTransfer_ = nullptr;
    std::atomic<double> progress_{0.0};
    curl_mime* form_ = nullptr;
    QByteArray resumeAnswer_;
    QByteArray uploadAnswer_;
    std::mutex remoteUrlMutex_;
    QByteArray remoteUrl_; // null until read
};

class ClientImpl : public Client {
public:
    ClientImpl(const QSharedPointer<VelkHttp::Client>& http, const std::shared_ptr<VelkAsync::Loop>& loop,
               const char* serverUrl, const char* user, const char* password);
    ~ClientImpl() override;
    ClientImpl(const ClientImpl&) = delete;
    ClientImpl& operator=(const ClientImpl&) = delete;

    void startUpload(Upload* upload, StatusCallable* callable) override;
    void stopUpload(Upload* upload) override;
    Upload* createUpload(const char* path, const char* mimeType) override;
    void setServerUrl(const VelkVariant& value) override;
    void setUser(const VelkVariant& value) override;
    void setPassword(const VelkVariant& value) override;

    /* Events thread. */
    void notify(UploadImpl* upload);
    VelkHttp::Client* http() const { return http_.data(); }
    /* The options every transfer carries: credentials, Digest, time limits. */
    void applyCommonOptions(CURL* easy);
    QByteArray serverUrl() const;

    QWeakPointer<ClientImpl> self;

private:
    struct Entry {
        StatusCallable* callable = nullptr;
        uint64_t start = 0; // which start this entry belongs to
    };
    void beginStarted(UploadImpl* upload, uint64_t start);
    void stopOnLoop(UploadImpl* upload);
    static void replaceUnlessEmpty(QByteArray& field, const VelkVariant& value);

    QSharedPointer<VelkHttp::Client> http_;
    std::shared_ptr<VelkAsync::Loop> loop_;
    mutable std::mutex settingsMutex_; // the settings listeners write from their own thread
    QByteArray serverUrl_;
    QByteArray user_;
    QByteArray password_;
    std::mutex mapMutex_;
    QMap<UploadImpl*, Entry> callables_;
    uint64_t starts_ = 0;
};

} // namespace VelkRcs

#endif
