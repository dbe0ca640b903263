#ifndef VELK_XDM_REQUEST_H
#define VELK_XDM_REQUEST_H

#include <cstddef>
#include <functional>

#include <QByteArray>

#include <curl/curl.h>

#include "velk_callable.h"
#include "velk_xdm_service.h"

struct velk;
namespace VelkHttp {
class Client;
}

/* One XCAP exchange with the XDM server. */
enum velk_xdmc_method_t { VELK_XDMC_GET = 0, VELK_XDMC_PUT = 1, VELK_XDMC_DELETE = 2 };
enum velk_xdmc_scope_t { VELK_XDMC_SCOPE_USER = 0, VELK_XDMC_SCOPE_GLOBAL = 1 };

/* The outcome of one request. Null texts stand for "none". */
struct velk_xdmc_response_s {
    int result = VELK_XDMC_OK;
    QByteArray auid;
    QByteArray document;
    QByteArray request_body;
    QByteArray received; // null until something arrived
    QByteArray etag;     // null when the response had no usable ETag header
    unsigned http_status = 0;
};

typedef VelkCallable::Callable1<velk_xdmc_response_s*> velk_xdmc_completion_t;

struct velk_xdmc_request_s {
    CURL* handle = nullptr;
    unsigned method = VELK_XDMC_GET;
    unsigned scope = VELK_XDMC_SCOPE_USER;
    QByteArray xcap_root;
    QByteArray auid;
    QByteArray xui;
    QByteArray document;
    QByteArray node_path;
    QByteArray body; // null: nothing to send
    size_t upload_position = 0;
    QByteArray precondition_line;
    QByteArray user_agent_line;
    QByteArray content_type_line;
    curl_slist* headers = nullptr;
    velk_xdmc_completion_t* completion = nullptr;
    velk_xdmc_response_s* response = nullptr;
    VelkHttp::Client* client = nullptr;
    QByteArray url;
};

velk_xdmc_response_s* velk_xdmc_response_new();
void velk_xdmc_response_destroy(velk_xdmc_response_s* response);
void velk_xdmc_response_reset(velk_xdmc_response_s* response);
int velk_xdmc_response_get_result(const velk_xdmc_response_s* response);
unsigned velk_xdmc_response_get_code(const velk_xdmc_response_s* response);
QByteArray velk_xdmc_response_get_auid(const velk_xdmc_response_s* response);
QByteArray velk_xdmc_response_get_document(const velk_xdmc_response_s* response);
QByteArray velk_xdmc_response_get_data(const velk_xdmc_response_s* response);
QByteArray velk_xdmc_response_get_etag(const velk_xdmc_response_s* response);
QByteArray velk_xdmc_response_get_request_data(const velk_xdmc_response_s* response);

/* Null (logged) when the core, AUID or document is missing, or the user address or XCAP root
 * is not set. */
velk_xdmc_request_s* velk_xdmc_request_new(velk* core, unsigned method, const char* auid, const char* document);
velk_xdmc_request_s* velk_xdmc_request_new_with_data(velk* core, unsigned method, const char* auid,
                                                      const char* document, const char* mime, const char* body);
void velk_xdmc_request_destroy(velk_xdmc_request_s* request);
void velk_xdmc_request_set_mime(velk_xdmc_request_s* request, const char* mime);
void velk_xdmc_request_set_data(velk_xdmc_request_s* request, const char* text);
void velk_xdmc_request_set_scope(velk_xdmc_request_s* request, unsigned scope);
/* Splits the node selector into steps (a "/" inside a quoted attribute value is no step
 * boundary) and percent-escapes each step. */
void velk_xdmc_request_set_path(velk_xdmc_request_s* request, const char* selector);
/* Null changes nothing; GET gets If-None-Match, PUT and DELETE If-Match. */
void velk_xdmc_request_set_etag(velk_xdmc_request_s* request, const char* etag);
/* "If-None-Match: *": a PUT that only creates and never replaces. */
void velk_xdmc_request_set_create_only(velk_xdmc_request_s* request);
void velk_xdmc_request_prepare_to_send(velk_xdmc_request_s* request, velk_xdmc_response_s* response);

/* Asynchronous, on the core's HTTP client: the completion runs on the events thread with the
 * response, then request, response and completion are freed. Ownership of all passes here. */
void velk_xdmc_request_send(velk_xdmc_request_s* request, VelkHttp::Client* client,
                            velk_xdmc_completion_t* completion);
int velk_xdmc_request_send_blocking(velk_xdmc_request_s* request, velk_xdmc_response_s* response);
/* Blocking, with the precondition of the cached copy when that copy is clean. */
int velk_xdmc_request_cond_send_internal(velk_xdmc_request_s* request, velk_xdmc_response_s* response, velk* core);
/* Both take the request (null: result 1 without a transfer) and free it. */
int velk_xdmc_request_cond_send(velk_xdmc_request_s* request, velk* core);
velk_xdmc_response_s* velk_xdmc_request_cond_send_response(velk_xdmc_request_s* request, velk* core);

/* A blocking GET of a whole document of the user's tree, without precondition: 0 with its text
 * and ETag, 0 with a null text when the server has none (404), else the request's result. */
int velk_xdmc_fetch_document(velk* core, const char* auid, const char* document, QByteArray* text, QByteArray* etag);

/* A whole document written over the copy it was made from. `rebase` makes the edit again on
 * the server's current text (null: the server has none) and says whether it could. */
struct velk_xdmc_whole_write {
    const char* auid;
    const char* document;
    const char* mime;
    std::function<QByteArray()> build;
    std::function<bool(const QByteArray& current)> rebase;
};
/* Sends the document with If-Match of `base_etag`, or first reads the server's copy when there
 * is none (a cached copy that is missing or dirty); If-None-Match: * when the server has no
 * copy. A 412 reads the server's copy, rebases and sends once more; the response is final then
 * (the caller destroys it). */
velk_xdmc_response_s* velk_xdmc_write_document(velk* core, const velk_xdmc_whole_write& write,
                                               const QByteArray& base_etag);

int velk_xdmc_request_result(CURLcode code, velk_xdmc_request_s* request, velk_xdmc_response_s* response);
/* HTTP status to result. */
int velk_xdmc_status_result(long status);

/* Transfer limits: 5 s to connect and 10 s in all unless a test bench shortens them. */
void velk_xdmc_set_transfer_limits(long connect_ms, long total_ms);

/* libcurl callbacks, exposed for their tests. */
size_t http_client_copy_data(char* bytes, size_t size, size_t count, void* response);
size_t http_server_copy_data(char* buffer, size_t size, size_t count, void* request);
size_t http_server_copy_headers(char* line, size_t size, size_t count, void* response);

#endif
