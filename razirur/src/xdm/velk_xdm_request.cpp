/*
 * Builds XCAP requests on libcurl handles, sends them either blocking or through the shared HTTP
 * client, and turns the outcome into one of the VELK_XDMC results. A request is created, given its
 * body, type, path and precondition, and then handed to a send function, which composes the URL
 * and headers just before the transfer. The conditional functions add the cached ETag, so that a
 * write based on an outdated copy is refused with 412. Whole-document writes react to that by
 * fetching the server's copy, letting the caller redo its edit on it and trying once more. The
 * libcurl callbacks at the end move the body, the answer and the ETag between libcurl and the
 * request and response objects.
 */
#include "velk_xdm_request.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "velk_record.h"
#include "velk_core.h"
#include "velk_http.h"
#include "velk_log.h"
#include "velk_settings.h"
#include "velk_utils.h"
#include "velk_xdm_cache.h"

namespace {

const char kProductToken[] = "PoC-client/OMA1.0 Quorin-VELK/v3.2";

// Read when a request is created, so a change through velk_xdmc_set_transfer_limits affects later
// requests but not existing ones. They are atomic so that it needs no lock.
std::atomic<long> g_connectTimeoutMs{5000};
std::atomic<long> g_totalTimeoutMs{10000};

// curl_easy_setopt is variadic and does not convert its argument, so numbers have to arrive here
// as the exact type the option expects, hence the 1L and the casts to long. A failure is logged
// and the request goes on.
template <typename V>
void setOption(CURL* handle, CURLoption option, V value, const char* name)
{
    if (curl_easy_setopt(handle, option, value) != CURLE_OK)
        velk_log(VELK_LOG_ERROR, "[xdmc]: CURL: Error setting %s\n", name);
}

// Lets libcurl rewind the body when it has to send it again, as after a Digest challenge. An
// offset equal to the body size is valid and means that nothing is left to read.
int seekUpload(void* request, curl_off_t offset, int origin)
{
    auto* r = static_cast<velk_xdmc_request_s*>(request);
    if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > static_cast<size_t>(r->body.size()))
        return CURL_SEEKFUNC_CANTSEEK;
    r->upload_position = static_cast<size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

// Sets what stays the same for the life of the handle. Reads xui and method, so both have to be
// filled in before the call. GET needs no option of its own, being libcurl's default.
void configureTransfer(velk* core, velk_xdmc_request_s* request)
{
    CURL* h = request->handle;
    const char* password = velk_settings_get_string(core->settings.data(), VELK_SETTINGS_POC_USER_PASSWORD);
    setOption(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_DIGEST), "CURLOPT_HTTPAUTH");
    setOption(h, CURLOPT_USERNAME, request->xui.constData(), "CURLOPT_USERNAME");
    setOption(h, CURLOPT_PASSWORD, password, "CURLOPT_PASSWORD");
    // Keeps libcurl from using signals for its timeouts, which would be a hazard in a program with
    // several threads.
    setOption(h, CURLOPT_NOSIGNAL, 1L, "CURLOPT_NOSIGNAL");
    // Servers may hang up after an answer without saying so (the test bed's does after each
    // Digest challenge); a fresh connection per exchange never writes into a closed one.
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    setOption(h, CURLOPT_CONNECTTIMEOUT_MS, g_connectTimeoutMs.load(), "CURLOPT_CONNECTTIMEOUT");
    setOption(h, CURLOPT_TIMEOUT_MS, g_totalTimeoutMs.load(), "CURLOPT_TIMEOUT");
    VelkHttp::limitBody(h);
    if (request->method == VELK_XDMC_PUT)
        setOption(h, CURLOPT_UPLOAD, 1L, "CURLOPT_UPLOAD");
    else if (request->method == VELK_XDMC_DELETE)
        setOption(h, CURLOPT_CUSTOMREQUEST, "DELETE", "CURLOPT_CUSTOMREQUEST");
}

/* Steps of a node selector: split at "/" outside quoted attribute values, empty ones dropped. */
QList<QByteArray> selectorSteps(const QByteArray& selector)
{
    QList<QByteArray> steps;
    QByteArray step;
    char quote = 0;
    for (char c : selector) {
        // Inside quotes only the same quote character ends the value, so slashes and the other
        // kind of quote are ordinary text: "/list/entry[@uri='a/b']" gives "list" and
        // "entry[@uri='a/b']".
        if (quote) {
            if (c == quote)
                quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '/') {
            if (!step.isEmpty())
                steps.append(step);
            step.clear();
            continue;
        }
        step.append(c);
    }
    if (!step.isEmpty())
        steps.append(step);
    return steps;
}

// Replaces libcurl's default of writing the answer to stdout. The full length has to be returned,
// since any other count would abort the transfer.
size_t discardBody(char*, size_t size, size_t count, void*)
{
    return size * count;
}

// Builds the list from the current lines on each send, so a precondition cleared before a second
// attempt really disappears. The handle only points to the list, which is why it is set again here
// and why the request keeps the list until it is destroyed.
void rebuildHeaders(velk_xdmc_request_s* request)
{
    curl_slist_free_all(request->headers);
    request->headers = nullptr;
    for (const QByteArray* line : {&request->precondition_line, &request->content_type_line, &request->user_agent_line})
        if (!line->isEmpty())
            request->headers = curl_slist_append(request->headers, line->constData());
    // A PUT would otherwise wait for the server's 100 Continue, which not every server sends.
    request->headers = curl_slist_append(request->headers, "Expect:");
    curl_easy_setopt(request->handle, CURLOPT_HTTPHEADER, request->headers);
}

/* Owns the request until the transfer ends; the HTTP client deletes it uncalled when it is
 * torn down with the transfer still running. */
class RequestCompletion : public VelkHttp::Completion {
public:
    explicit RequestCompletion(velk_xdmc_request_s* request) : request_(request) {}
    // After call or release the pointer is null and this destroys nothing.
    ~RequestCompletion() override { velk_xdmc_request_destroy(request_); }
    RequestCompletion(const RequestCompletion&) = delete;
    RequestCompletion& operator=(const RequestCompletion&) = delete;

    void call(CURLcode code, void*) override;
    /* The request stays with the caller. */
    void release() { request_ = nullptr; }

    static void finish(velk_xdmc_request_s* request, CURLcode code);

private:
    velk_xdmc_request_s* request_;
};

// Static because the completion object may already be deleted when it runs. The response belongs
// to the request and is destroyed with it, so the callback has to copy whatever it wants to keep.
void RequestCompletion::finish(velk_xdmc_request_s* request, CURLcode code)
{
    velk_xdmc_response_s* response = request->response;
    response->result = velk_xdmc_request_result(code, request, response);
    velk_xdmc_completion_t* completion = request->completion;
    // Detached first, so that velk_xdmc_request_destroy does not delete the completion a second
    // time.
    request->completion = nullptr;
    if (completion)
        completion->call(response);
    delete completion;
    velk_xdmc_request_destroy(request);
}

void RequestCompletion::call(CURLcode code, void*)
{
    velk_xdmc_request_s* request = request_;
    // Ownership moves to the local variable before remove deletes this object; otherwise the
    // destructor would destroy the request that finish still needs. After remove no member may be
    // touched.
    request_ = nullptr;
    request->client->remove(request->handle); // deletes this completion
    finish(request, code);
}

} // namespace

/* ---- responses ---- */

velk_xdmc_response_s* velk_xdmc_response_new()
{
    return new velk_xdmc_response_s;
}

void velk_xdmc_response_destroy(velk_xdmc_response_s* response)
{
    delete response;
}

// Clears only what an answer fills in. The auid, document and request body stay, as they describe
// the request, which may be sent again.
void velk_xdmc_response_reset(velk_xdmc_response_s* response)
{
    VELK_ASSUME_VOID(response != NULL);
    response->received = QByteArray();
    response->etag = QByteArray();
    response->result = VELK_XDMC_ERROR;
    response->http_status = 0;
}

// This getter and those below accept a null response and answer it with VELK_XDMC_ERROR, 0 or a
// null array.
int velk_xdmc_response_get_result(const velk_xdmc_response_s* response)
{
    return response ? response->result : VELK_XDMC_ERROR;
}

unsigned velk_xdmc_response_get_code(const velk_xdmc_response_s* response)
{
    return response ? response->http_status : 0;
}

QByteArray velk_xdmc_response_get_auid(const velk_xdmc_response_s* response)
{
    return response ? response->auid : QByteArray();
}

QByteArray velk_xdmc_response_get_document(const velk_xdmc_response_s* response)
{
    return response ? response->document : QByteArray();
}

QByteArray velk_xdmc_response_get_data(const velk_xdmc_response_s* response)
{
    return response ? response->received : QByteArray();
}

QByteArray velk_xdmc_response_get_etag(const velk_xdmc_response_s* response)
{
    return response ? response->etag : QByteArray();
}

QByteArray velk_xdmc_response_get_request_data(const velk_xdmc_response_s* response)
{
    return response ? response->request_body : QByteArray();
}

/* ---- requests ---- */

velk_xdmc_request_s* velk_xdmc_request_new(velk* core, unsigned method, const char* auid, const char* document)
{
    VELK_ASSUME(core != NULL, nullptr);
    VELK_ASSUME(auid != NULL, nullptr);
    VELK_ASSUME(document != NULL, nullptr);
    QByteArray address = velk_get_user_address(core);
    if (address.isEmpty()) {
        velk_log(VELK_LOG_ERROR, "[xdmc]: Cannot create request: PoC user address not set\n");
        return nullptr;
    }
    QByteArray root(velk_settings_get_string(core->settings.data(), VELK_SETTINGS_XCAP_ROOT_URI));
    if (root.isEmpty()) {
        velk_log(VELK_LOG_ERROR, "[xdmc]: Cannot create request: XCAP ROOT URI not set\n");
        return nullptr;
    }
    CURL* handle = curl_easy_init();
    if (!handle) {
        velk_log(VELK_LOG_ERROR, "[xdmc]: error creating http client\n");
        return nullptr;
    }
    auto* request = new velk_xdmc_request_s;
    request->handle = handle;
    request->method = method;
    request->xcap_root = root;
    request->auid = auid;
    request->xui = address;
    request->document = document;
    request->node_path = "";
    request->user_agent_line = QByteArray("User-Agent: ") + kProductToken + " " +
        velk_settings_get_string(core->settings.data(), VELK_SETTINGS_SIP_USER_AGENT_IDENTIFIER);
    // Comes last because it reads the method and xui set above.
    configureTransfer(core, request);
    return request;
}

velk_xdmc_request_s* velk_xdmc_request_new_with_data(velk* core, unsigned method, const char* auid,
                                                      const char* document, const char* mime, const char* body)
{
    velk_xdmc_request_s* request = velk_xdmc_request_new(core, method, auid, document);
    if (request) {
        velk_xdmc_request_set_mime(request, mime);
        velk_xdmc_request_set_data(request, body);
    }
    return request;
}

// Releases everything the request owns, including a completion that was never called. The handle
// goes before the header list it points to.
void velk_xdmc_request_destroy(velk_xdmc_request_s* request)
{
    if (!request)
        return;
    if (request->handle)
        curl_easy_cleanup(request->handle);
    curl_slist_free_all(request->headers);
    delete request->completion;
    velk_xdmc_response_destroy(request->response);
    delete request;
}

void velk_xdmc_request_set_mime(velk_xdmc_request_s* request, const char* mime)
{
    VELK_ASSUME_VOID(request != NULL);
    if (!mime)
        return;
    velk_log(VELK_LOG_DEBUG, "[xdmc]: copying mime-type: %s\n", mime);
    request->content_type_line = QByteArray("Content-Type: ") + mime;
}

// Copies the text up to its first NUL, so the caller's buffer may go away before the transfer
// starts.
void velk_xdmc_request_set_data(velk_xdmc_request_s* request, const char* text)
{
    VELK_ASSUME_VOID(request != NULL);
    request->body = text ? QByteArray(text) : QByteArray();
    request->upload_position = 0;
}

void velk_xdmc_request_set_scope(velk_xdmc_request_s* request, unsigned scope)
{
    VELK_ASSUME_VOID(request != NULL);
    request->scope = scope;
}

// Escapes the steps one by one, so the slashes between them remain separators while one inside a
// quoted value becomes %2F. "/list/entry[@uri='a/b']" turns into
// "/list/entry%5B%40uri%3D%27a%2Fb%27%5D".
void velk_xdmc_request_set_path(velk_xdmc_request_s* request, const char* selector)
{
    VELK_ASSUME_VOID(request != NULL);
    VELK_ASSUME_VOID(selector != NULL);
    QByteArray path;
    for (const QByteArray& step : selectorSteps(QByteArray(selector))) {
        char* escaped = curl_easy_escape(request->handle, step.constData(), step.size());
        if (!escaped)
            continue;
        velk_log(VELK_LOG_DEBUG, "[xdmc]: path token: %s\n", escaped);
        path += "/";
        path += escaped;
        curl_free(escaped);
    }
    request->node_path = path;
}

// The method decides what the tag means. A GET asks for the document only if it has changed, and
// gets 304 otherwise; other methods go through only if it has not, and get 412 otherwise. The tag
// is sent exactly as given, so it must include its quotes. Null leaves an existing precondition in
// place.
void velk_xdmc_request_set_etag(velk_xdmc_request_s* request, const char* etag)
{
    VELK_ASSUME_VOID(request != NULL);
    if (!etag)
        return;
    velk_log(VELK_LOG_DEBUG, "[xdmc]: Sending ETag: %s\n", etag);
    request->precondition_line =
        (request->method == VELK_XDMC_GET ? QByteArray("If-None-Match: ") : QByteArray("If-Match: ")) + etag;
}

// Makes a PUT fail with 412 if the document already exists. It shares one field with the ETag, so
// the later of the two setters wins.
void velk_xdmc_request_set_create_only(velk_xdmc_request_s* request)
{
    VELK_ASSUME_VOID(request != NULL);
    request->precondition_line = "If-None-Match: *";
}

// Has to run before each transfer, as it renews the URL, the headers and the upload position. The
// handle then holds plain pointers to request and response, so both have to live until the
// transfer ends.
void velk_xdmc_request_prepare_to_send(velk_xdmc_request_s* request, velk_xdmc_response_s* response)
{
    VELK_ASSUME_VOID(request != NULL);
    VELK_ASSUME_VOID(response != NULL);
    QByteArray tree = request->scope == VELK_XDMC_SCOPE_GLOBAL ? QByteArray("global") : "users/" + request->xui;
    // The node path brings its own leading slash and is empty for a whole document, so it is
    // appended without a separator.
    request->url = request->xcap_root + "/" + request->auid + "/" + tree + "/" + request->document + request->node_path;
    response->auid = request->auid;
    response->document = request->document;
    response->request_body = request->body;
    CURL* h = request->handle;
    curl_easy_setopt(h, CURLOPT_URL, request->url.constData());
    rebuildHeaders(request);
    if (request->method == VELK_XDMC_PUT) {
        request->upload_position = 0;
        curl_easy_setopt(h, CURLOPT_READFUNCTION, http_server_copy_data);
        curl_easy_setopt(h, CURLOPT_READDATA, request);
        curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, seekUpload);
        curl_easy_setopt(h, CURLOPT_SEEKDATA, request);
        // A PUT's answer body is dropped, so received stays null for it; status and ETag are still
        // recorded.
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discardBody);
        // Declared, not chunked: XCAP servers need not take chunked request bodies (the test
        // bed's does not, and waits for the end of a body that never comes).
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request->body.size()));
    } else {
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, http_client_copy_data);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, response);
    }
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, http_server_copy_headers);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, response);
    velk_log(VELK_LOG_DEBUG, "[xdmc]: Sending request to: %s\n", request->url.constData());
}

// Takes over the request and the completion in every case. When an argument is missing or the
// client refuses the handle, the completion is called before this function returns, so callers
// must be ready for that.
void velk_xdmc_request_send(velk_xdmc_request_s* request, VelkHttp::Client* client, velk_xdmc_completion_t* completion)
{
    if (!request || !client) {
        if (completion) {
            velk_xdmc_response_s failed;
            failed.result = VELK_XDMC_ERROR;
            completion->call(&failed);
        }
        delete completion;
        velk_xdmc_request_destroy(request);
        return;
    }
    // The response has to exist before the preparation below, which hands it to the header and
    // body callbacks.
    request->response = velk_xdmc_response_new();
    request->completion = completion;
    request->client = client;
    velk_xdmc_request_prepare_to_send(request, request->response);
    auto* transfer = new RequestCompletion(request);
    if (client->add(request->handle, transfer) != 0) {
        // The client keeps the completion of a refused handle: take it back uncalled.
        transfer->release();
        client->remove(request->handle);
        RequestCompletion::finish(request, CURLE_FAILED_INIT);
    }
}

// Blocks the calling thread until the answer arrives or the total timeout expires. Neither object
// changes owner, so the caller can read the response or send the same request again.
int velk_xdmc_request_send_blocking(velk_xdmc_request_s* request, velk_xdmc_response_s* response)
{
    VELK_ASSUME(request != NULL, VELK_XDMC_ERROR);
    VELK_ASSUME(response != NULL, VELK_XDMC_ERROR);
    velk_xdmc_request_prepare_to_send(request, response);
    CURLcode code = curl_easy_perform(request->handle);
    response->result = velk_xdmc_request_result(code, request, response);
    return response->result;
}

int velk_xdmc_request_cond_send_internal(velk_xdmc_request_s* request, velk_xdmc_response_s* response, velk* core)
{
    VELK_ASSUME(request != NULL, VELK_XDMC_ERROR);
    VELK_ASSUME(response != NULL, VELK_XDMC_ERROR);
    VELK_ASSUME(core != NULL, VELK_XDMC_ERROR);
    // A precondition set by the caller, be it an ETag or create-only, is kept. Without one and
    // without a clean cached copy the request goes out unconditionally.
    if (request->precondition_line.isEmpty()) {
        QByteArray etag = velk_xdmc_control_get_clean_etag(core, request->auid.constData(), request->document.constData());
        if (!etag.isNull())
            velk_xdmc_request_set_etag(request, etag.constData());
    }
    int result = velk_xdmc_request_send_blocking(request, response);
    // velk_xdmc_status_result maps 412 to VELK_XDMC_ERROR, as it does several other statuses, so
    // the status itself has to be looked at too.
    if (result != VELK_XDMC_ERROR || response->http_status != 412)
        return result;
    // Our copy is out of date. Writing a whole document again without the precondition would
    // replace what another client stored, so only an edit of one element is sent again; the
    // document is fetched afresh by the next run either way.
    velk_xdmc_control_set_dirty(core, request->auid.constData(), request->document.constData(), true);
    if (request->node_path.isEmpty() || request->precondition_line == "If-None-Match: *")
        return result;
    request->upload_position = 0;
    request->precondition_line.clear();
    // The body callback appends, so text from the 412 answer would otherwise end up in front of
    // the new one.
    velk_xdmc_response_reset(response);
    return velk_xdmc_request_send_blocking(request, response);
}

// For callers that need only the result; the request is destroyed, as in
// velk_xdmc_request_cond_send_response.
int velk_xdmc_request_cond_send(velk_xdmc_request_s* request, velk* core)
{
    velk_xdmc_response_s* response = velk_xdmc_request_cond_send_response(request, core);
    int result = response->result;
    velk_xdmc_response_destroy(response);
    return result;
}

// The returned response is never null and belongs to the caller. The request is consumed.
velk_xdmc_response_s* velk_xdmc_request_cond_send_response(velk_xdmc_request_s* request, velk* core)
{
    velk_xdmc_response_s* response = velk_xdmc_response_new();
    if (!request) {
        response->result = VELK_XDMC_ERROR;
        return response;
    }
    velk_xdmc_request_cond_send_internal(request, response, core);
    velk_xdmc_request_destroy(request);
    return response;
}

/* ---- whole documents ---- */

int velk_xdmc_fetch_document(velk* core, const char* auid, const char* document, QByteArray* text, QByteArray* etag)
{
    VELK_ASSUME(core != NULL, VELK_XDMC_ERROR);
    VELK_ASSUME(text != NULL && etag != NULL, VELK_XDMC_ERROR);
    *text = QByteArray();
    *etag = QByteArray();
    // Sent without a precondition on purpose: with the cached ETag the server could answer 304 and
    // no text, while callers need the text itself.
    velk_xdmc_request_s* request = velk_xdmc_request_new(core, VELK_XDMC_GET, auid, document);
    if (!request)
        return VELK_XDMC_ERROR;
    velk_xdmc_response_s response;
    int result = velk_xdmc_request_send_blocking(request, &response);
    velk_xdmc_request_destroy(request);
    // A missing document counts as a successful read and is told apart by its null text and null
    // ETag. An existing but empty one gives "", which is not null.
    if (result != VELK_XDMC_OK)
        return response.http_status == 404 ? VELK_XDMC_OK : result;
    if (response.etag.isEmpty())
        return VELK_XDMC_ERROR; // nothing to write over safely
    *text = response.received.isNull() ? QByteArray("") : response.received;
    *etag = response.etag;
    return VELK_XDMC_OK;
}

namespace {

/* The server's copy, and the edit made again on it; the result of the read, or 1 when the
 * edit cannot be made on it. */
int rebaseOnServerCopy(velk* core, const velk_xdmc_whole_write& write, QByteArray* etag)
{
    // Stays null when the server has no such document, and write.rebase decides whether the edit
    // can still be made then.
    QByteArray current;
    int result = velk_xdmc_fetch_document(core, write.auid, write.document, &current, etag);
    if (result != VELK_XDMC_OK)
        return result;
    velk_log(VELK_LOG_DEBUG, "[xdmc]: Editing %s/%s again on the server's copy (%s)\n", write.auid, write.document,
             etag->isNull() ? "none" : etag->constData());
    return write.rebase(current) ? VELK_XDMC_OK : VELK_XDMC_ERROR;
}

velk_xdmc_response_s* failedResponse(int result)
{
    velk_xdmc_response_s* response = velk_xdmc_response_new();
    response->result = result;
    return response;
}

} // namespace

// Sends at most two PUTs. With a clean tag the first one goes out as built; if the server answers
// 412, its copy is fetched together with the new tag, the edit is redone on it and the second PUT
// carries that tag. A second 412 is returned to the caller as it is. The response is never null
// and the caller destroys it.
velk_xdmc_response_s* velk_xdmc_write_document(velk* core, const velk_xdmc_whole_write& write,
                                               const QByteArray& base_etag)
{
    VELK_ASSUME(core != NULL, failedResponse(VELK_XDMC_ERROR));
    QByteArray etag = base_etag;
    if (etag.isEmpty()) {
        // Without a clean copy nobody knows what the edit was made on: make it on the server's.
        int result = rebaseOnServerCopy(core, write, &etag);
        if (result != VELK_XDMC_OK)
            return failedResponse(result);
    }
    for (int attempt = 0;; ++attempt) {
        // Built inside the loop because a rebase changes what build returns.
        QByteArray body = write.build();
        velk_xdmc_request_s* request = velk_xdmc_request_new_with_data(core, VELK_XDMC_PUT, write.auid, write.document,
                                                                      write.mime, body.constData());
        // An empty tag at this point means the server had no such document. Create-only then turns
        // a document stored by someone else in the meantime into a 412 instead of overwriting it.
        if (request && etag.isEmpty())
            velk_xdmc_request_set_create_only(request);
        else if (request)
            velk_xdmc_request_set_etag(request, etag.constData());
        velk_xdmc_response_s* response = velk_xdmc_request_cond_send_response(request, core);
        if (response->result == VELK_XDMC_OK || response->http_status != 412 || attempt > 0)
            return response;
        // The refused answer is of no further use, and each remaining path returns a different
        // response.
        velk_xdmc_response_destroy(response);
        int result = rebaseOnServerCopy(core, write, &etag);
        if (result != VELK_XDMC_OK)
            return failedResponse(result);
    }
}

/* ---- outcome ---- */

int velk_xdmc_status_result(long status)
{
    switch (status) {
    case 200:
    case 201:
    case 304:
        return VELK_XDMC_OK;
    case 401:
    case 403:
        return VELK_XDMC_UNAUTHORIZED;
    case 400:
    case 404:
    case 405:
    case 409:
    case 412:
    case 415:
    case 500:
        return VELK_XDMC_ERROR;
    default:
        velk_log(VELK_LOG_WARNING, "[xdmc]: Unrecognized response code\n");
        return VELK_XDMC_ERROR;
    }
}

// A transfer that broke off leaves http_status untouched and keeps a timeout apart from other
// failures. Only a completed exchange is judged by its HTTP status.
int velk_xdmc_request_result(CURLcode code, velk_xdmc_request_s* request, velk_xdmc_response_s* response)
{
    if (code != CURLE_OK) {
        velk_log(VELK_LOG_ERROR, "[xdmc]: request: Transfer failed: %s\n", curl_easy_strerror(code));
        return code == CURLE_OPERATION_TIMEDOUT ? VELK_XDMC_TIMEOUT : VELK_XDMC_ERROR;
    }
    long status = 0;
    CURLcode info = curl_easy_getinfo(request->handle, CURLINFO_RESPONSE_CODE, &status);
    if (info != CURLE_OK) {
        velk_log(VELK_LOG_WARNING, "[xdmc]: error getting curl response code: [%d] %s\n", info,
                 curl_easy_strerror(info));
        return VELK_XDMC_ERROR;
    }
    velk_log(VELK_LOG_DEBUG, "[xdmc]: HTTP response code: %ld\n", status);
    response->http_status = static_cast<unsigned>(status);
    return velk_xdmc_status_result(status);
}

// Both limits are in milliseconds.
void velk_xdmc_set_transfer_limits(long connect_ms, long total_ms)
{
    g_connectTimeoutMs = connect_ms;
    g_totalTimeoutMs = total_ms;
}

/* ---- libcurl callbacks ---- */

size_t http_client_copy_data(char* bytes, size_t size, size_t count, void* response)
{
    VELK_ASSUME(response != NULL, 0);
    auto* r = static_cast<velk_xdmc_response_s*>(response);
    size_t length = size * count;
    // Turns null into empty on the first call, so a body that arrived without content differs from
    // none at all.
    if (r->received.isNull())
        r->received = QByteArray("");
    if (VelkHttp::appendBody(r->received, bytes, length) != length)
        return 0; // more than a document may hold: the transfer fails
    velk_log(VELK_LOG_DEBUG, "[xdmc]: http_client copying %ju (%ju*%ju) bytes => %d\n", static_cast<uintmax_t>(length),
             static_cast<uintmax_t>(size), static_cast<uintmax_t>(count), r->received.size() + 1);
    return length;
}

// Hands out the body in pieces as large as libcurl's buffer allows; returning 0 marks the end.
// With 10 bytes, a position of 8 and a larger buffer, it copies 2, and the next call returns 0.
size_t http_server_copy_data(char* buffer, size_t size, size_t count, void* request)
{
    auto* r = static_cast<velk_xdmc_request_s*>(request);
    size_t total = static_cast<size_t>(r->body.size());
    size_t left = total > r->upload_position ? total - r->upload_position : 0;
    size_t n = std::min(size * count, left);
    memcpy(buffer, r->body.constData() + r->upload_position, n);
    r->upload_position += n;
    velk_log(VELK_LOG_DEBUG, "[xdmc]: Uploading to server: %ju of %ju bytes\n", static_cast<uintmax_t>(r->upload_position),
             static_cast<uintmax_t>(total));
    return n;
}

// Sees one header line per call and returns the full length even for lines it ignores or cannot
// parse, because a shorter count would abort the transfer. If several ETag lines arrive, the last
// one stays.
size_t http_server_copy_headers(char* line, size_t size, size_t count, void* response)
{
    size_t length = size * count;
    if (length < 4 || memcmp(line, "ETag", 4) != 0 || !response)
        return length;
    // libcurl does not terminate the line with a NUL, which sscanf needs, so it works on a copy.
    std::string text(line, length);
    velk_log(VELK_LOG_DEBUG, "[xdmc] ETag line: %s\n", text.c_str());
    std::string value(length + 1, '\0');
    // Skips up to the colon, then up to the space, and reads the rest without the line end: from
    // ETag: "abc" it takes "abc" with its quotes, ready to be sent back as it is. The value is
    // part of the line, so a buffer of length + 1 holds it with its NUL.
    if (sscanf(text.c_str(), "%*[^:]%*[^ ] %[^\r\n]", &value[0]) == 1) {
        value.resize(strlen(value.c_str()));
        velk_log(VELK_LOG_DEBUG, "[xdmc]: Got etag: %s\n", value.c_str());
        static_cast<velk_xdmc_response_s*>(response)->etag = QByteArray(value.c_str());
        velk_log(VELK_LOG_DEBUG, "[xdmc]: Header copied\n");
    } else {
        velk_log(VELK_LOG_DEBUG, "[xdmc]: Can't parse ETAG\n");
    }
    return length;
}
