#ifndef VELK_HTTP_H
#define VELK_HTTP_H

#include <memory>

#include <QByteArray>
#include <QMap>
#include <QSharedPointer>

#include <curl/curl.h>

#include "velk_async.h"
#include "velk_callable.h"

/* The engine's HTTP driver: libcurl's multi-socket interface run by a core's events loop.
 * Callers prepare an easy handle themselves and hand it over with a completion callable;
 * everything, completions included, happens on the events thread. */
namespace VelkHttp {

/* The largest response body the engine keeps, a directory document's bound: a server that
 * answers with more (gigabytes have been seen) must not exhaust the memory. */
enum { MAX_BODY_SIZE = 8 * 1024 * 1024 };

/* Refuses up front a response body announced as longer than MAX_BODY_SIZE: the transfer ends
 * with CURLE_FILESIZE_EXCEEDED. A body of unannounced size is bounded by appendBody. */
void limitBody(CURL* easy);
/* Appends one piece of a response body and returns its length for libcurl's write callback;
 * returns 0 (logged), which ends the transfer with CURLE_WRITE_ERROR, when the body would
 * pass MAX_BODY_SIZE. */
size_t appendBody(QByteArray& body, const char* data, size_t length);

/* Called once when a transfer ends, with libcurl's result and the easy handle. */
typedef VelkCallable::Callable2<CURLcode, void*> Completion;

class Client {
public:
    virtual ~Client() = default;
    /* Keeps the completion (ownership passes, also on failure) and starts the transfer;
     * returns libcurl's result of adding the handle, 0 on success. */
    virtual int add(CURL* easy, Completion* completion) = 0;
    /* Stops the transfer and deletes its completion uncalled; the easy handle stays the
     * caller's. Safe from inside that very completion. */
    virtual void remove(CURL* easy) = 0;

    static QSharedPointer<Client> create(const std::shared_ptr<VelkAsync::Loop>& loop);
};

class ClientImpl : public Client {
public:
    explicit ClientImpl(const std::shared_ptr<VelkAsync::Loop>& loop);
    ~ClientImpl() override;
    ClientImpl(const ClientImpl&) = delete;
    ClientImpl& operator=(const ClientImpl&) = delete;

    int add(CURL* easy, Completion* completion) override;
    void remove(CURL* easy) override;

private:
    static int onSocket(CURL* easy, curl_socket_t fd, int what, void* driver, void* item);
    static int onTimer(CURLM* multi, long timeoutMs, void* driver);
    static void onSocketEvent(int fd, short events, ClientImpl* driver);
    static void onTimerFired(int fd, short events, ClientImpl* driver);

    int watchSocket(curl_socket_t fd, int what, VelkAsync::Socket* item);
    void scheduleTimeout(long timeoutMs);
    void processCompletions();

    std::shared_ptr<VelkAsync::Loop> loop_;
    VelkAsync::Timer* timer_ = nullptr;
    CURLM* multi_ = nullptr;
    QMap<CURL*, Completion*> transfers_;
};

} // namespace VelkHttp

#endif
