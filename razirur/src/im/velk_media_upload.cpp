/*
 * Sends a file to a content server in two HTTP steps: a query for what the server already holds,
 * then a form post of the remainder. startUpload records the listener and moves to the events
 * thread, where begin sends the query. onTransferDone receives both results; after the query,
 * onResumeInfo picks the offset and target for postRest. Status and progress reach the listener
 * through the client's mutex-guarded map of started uploads. An entry stays there after the upload
 * completes or fails, until stopUpload takes it out or the client is destroyed.
 */
#include "velk_media_upload.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include <QFileInfo>
#include <QRunnable>

#include "velk_log.h"
#include "velk_utils.h"
#include "velk_xml_rcs.h"

namespace VelkRcs {

namespace {

// Adapts a lambda to QRunnable, so that the same work can be posted to the loop or run directly.
class Work : public QRunnable {
public:
    explicit Work(std::function<void()> work) : work_(std::move(work)) {}
    void run() override { work_(); }

private:
    std::function<void()> work_;
};

void completion(UploadImpl* upload, CURLcode code, void* easy)
{
    upload->onTransferDone(code, static_cast<CURL*>(easy));
}

// The upload is bound when the transfer is added and goes in front of the code and handle passed
// at completion.
typedef VelkCallable::Call2Func3Pre<CURLcode, void*, void (*)(UploadImpl*, CURLcode, void*), UploadImpl*>
    CompletionCallable;

} // namespace

/* ---- the client ---- */

QSharedPointer<Client> Client::create(const QSharedPointer<VelkHttp::Client>& http,
                                      const std::shared_ptr<VelkAsync::Loop>& loop, const char* serverUrl,
                                      const char* user, const char* password)
{
    QSharedPointer<ClientImpl> client(new ClientImpl(http, loop, serverUrl, user, password));
    // startUpload turns this weak reference into a strong one, so it must be set before the client
    // is handed out.
    client->self = client;
    return client;
}

ClientImpl::ClientImpl(const QSharedPointer<VelkHttp::Client>& http, const std::shared_ptr<VelkAsync::Loop>& loop,
                       const char* serverUrl, const char* user, const char* password)
    : http_(http), loop_(loop), serverUrl_(serverUrl ? serverUrl : ""), user_(user ? user : ""),
      password_(password ? password : "")
{
}

// Uploads still in the map are deleted here with their callables, so a caller must stop an upload
// before deleting it itself. Their destructors can still use http_, which is released after this
// body has run.
ClientImpl::~ClientImpl()
{
    std::lock_guard<std::mutex> lock(mapMutex_);
    for (auto it = callables_.begin(); it != callables_.end(); ++it) {
        velk_log(VELK_LOG_WARNING, "[rcs]: Found leftover upload (%p) during cleanup!\n", static_cast<void*>(it.key()));
        delete it.key();
        delete it.value().callable;
    }
    callables_.clear();
}

// Opens the file at once, so a bad path shows up here as null and not in the middle of a transfer.
Upload* ClientImpl::createUpload(const char* path, const char* mimeType)
{
    auto* upload = new UploadImpl(path, mimeType);
    if (!upload->open()) {
        velk_log(VELK_LOG_ERROR, "[rcs]: Error opening file %s\n", path ? path : "");
        delete upload;
        return nullptr;
    }
    velk_log(VELK_LOG_DEBUG, "[rcs]: Upload %p for file %s is ready\n", static_cast<void*>(upload), path);
    return upload;
}

void ClientImpl::startUpload(Upload* upload, StatusCallable* callable)
{
    auto* impl = static_cast<UploadImpl*>(upload);
    VELK_ASSUME_VOID(impl != NULL);
    velk_log(VELK_LOG_DEBUG, "[rcs]: Starting upload (%p)\n", static_cast<void*>(upload));
    uint64_t start = 0;
    {
        std::lock_guard<std::mutex> lock(mapMutex_);
        Entry& entry = callables_[impl];
        // A repeated start reuses the entry. Passing the same callable again must not delete it,
        // or the map would keep a dangling pointer.
        if (entry.callable != callable)
            delete entry.callable;
        entry.callable = callable;
        // Tells the starts of one upload apart: if start 1 is still queued when the upload is
        // stopped and started again, the entry holds 2, and the work carrying 1 returns without
        // effect.
        entry.start = start = ++starts_;
    }
    // The HTTP client and the upload's transfers belong to the events thread: start there.
    QSharedPointer<ClientImpl> keep = self.toStrongRef();
    // The strong reference keeps the client alive until the work has run. The upload is a bare
    // pointer that beginStarted uses as a map key before touching it, so one stopped and deleted
    // meanwhile is not dereferenced.
    auto* work = new Work([keep, impl, start] { keep->beginStarted(impl, start); });
    if (loop_ && loop_->isRunning())
        loop_->post(work);
    else {
        work->run();
        delete work;
    }
}

/* A start that a stop overtook on its way to the events thread does nothing. */
void ClientImpl::beginStarted(UploadImpl* upload, uint64_t start)
{
    {
        std::lock_guard<std::mutex> lock(mapMutex_);
        auto it = callables_.find(upload);
        if (it == callables_.end() || it.value().start != start)
            return;
    }
    // Called without the lock, because begin notifies and notify locks mapMutex_ again.
    upload->begin(this);
}

void ClientImpl::stopUpload(Upload* upload)
{
    auto* impl = static_cast<UploadImpl*>(upload);
    VELK_ASSUME_VOID(impl != NULL);
    velk_log(VELK_LOG_DEBUG, "[rcs]: Stopping upload (%p)\n", static_cast<void*>(upload));
    // On the events thread the stop runs directly, since waiting there for its own queue would
    // never end. From another thread the call blocks until the stop is done.
    if (!loop_ || !loop_->isRunning() || loop_->isCurrentThread())
        stopOnLoop(impl);
    else
        loop_->runOnThreadAndWait(new Work([this, impl] { stopOnLoop(impl); }));
}

void ClientImpl::stopOnLoop(UploadImpl* upload)
{
    upload->halt();
    StatusCallable* callable = nullptr;
    {
        std::lock_guard<std::mutex> lock(mapMutex_);
        // For an upload that is not in the map, take gives a default entry, so the delete below
        // gets null and does nothing.
        callable = callables_.take(upload).callable;
    }
    delete callable;
}

void ClientImpl::notify(UploadImpl* upload)
{
    // The pointer is fetched under the lock but called after its release: the listener may call
    // stopUpload, which locks the same mutex.
    StatusCallable* callable = nullptr;
    {
        std::lock_guard<std::mutex> lock(mapMutex_);
        auto it = callables_.find(upload);
        if (it != callables_.end())
            callable = it.value().callable;
    }
    if (!callable) {
        velk_log(VELK_LOG_ERROR, "[rcs]: Cannot find upload %p on internal map\n", static_cast<void*>(upload));
        return;
    }
    // The callee may stop and delete the upload and this callable: touch neither afterwards.
    callable->call(upload->status(), upload);
}

// Callers hold settingsMutex_.
void ClientImpl::replaceUnlessEmpty(QByteArray& field, const VelkVariant& value)
{
    const QByteArray text = value.toByteArray();
    if (!text.isEmpty())
        field = text;
}

void ClientImpl::setServerUrl(const VelkVariant& value)
{
    std::lock_guard<std::mutex> lock(settingsMutex_);
    replaceUnlessEmpty(serverUrl_, value);
}

void ClientImpl::setUser(const VelkVariant& value)
{
    std::lock_guard<std::mutex> lock(settingsMutex_);
    replaceUnlessEmpty(user_, value);
}

void ClientImpl::setPassword(const VelkVariant& value)
{
    std::lock_guard<std::mutex> lock(settingsMutex_);
    replaceUnlessEmpty(password_, value);
}

QByteArray ClientImpl::serverUrl() const
{
    std::lock_guard<std::mutex> lock(settingsMutex_);
    return serverUrl_;
}

void ClientImpl::applyCommonOptions(CURL* easy)
{
    {
        // libcurl copies the texts.
        std::lock_guard<std::mutex> lock(settingsMutex_);
        curl_easy_setopt(easy, CURLOPT_USERNAME, user_.constData());
        curl_easy_setopt(easy, CURLOPT_PASSWORD, password_.constData());
    }
    curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_DIGEST));
    // Connecting may take 3 seconds; a transfer slower than 3 bytes per second for 180 seconds is
    // aborted.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 3L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 3L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, 180L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // The post's target comes from the server's answer: never let it name a local file or
    // another protocol.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
}

/* ---- one upload ---- */

UploadImpl::UploadImpl(const char* path, const char* mimeType)
    : mimeType_(mimeType ? mimeType : ""), localUrl_(path ? path : ""), id_(QUuid::createUuid())
{
    file_.setFileName(QString::fromUtf8(localUrl_));
}

UploadImpl::~UploadImpl()
{
    // Handles go before the form and the file that a transfer reads from. After halt client_ is
    // null and the handles are already off the HTTP client, so they are just freed.
    for (CURL** easy : {&resumeTransfer_, &uploadTransfer_}) {
        if (*easy && client_ && client_->http())
            client_->http()->remove(*easy);
        if (*easy)
            curl_easy_cleanup(*easy);
        *easy = nullptr;
    }
    curl_mime_free(form_);
    file_.close();
}

bool UploadImpl::open()
{
    return file_.open(QIODevice::ReadOnly);
}

// The id is made once per object, so a restart asks about the same tid and can resume. Of the 38
// characters QUuid writes, 36 remain.
QByteArray UploadImpl::tid() const
{
    QByteArray text = id_.toByteArray();
    return text.mid(1, text.size() - 2); // without the braces
}

// Parses the answer on demand and caches the URL. A miss leaves the field null, so the next call
// tries again.
QByteArray UploadImpl::remoteUrl()
{
    std::lock_guard<std::mutex> lock(remoteUrlMutex_);
    if (remoteUrl_.isNull()) {
        velk_xml_file_info_url(remoteUrl_, uploadAnswer_);
        if (remoteUrl_.isNull())
            return QByteArray("");
    }
    return remoteUrl_;
}

void UploadImpl::freeTransfer(CURL** easy)
{
    if (*easy)
        curl_easy_cleanup(*easy);
    *easy = nullptr;
}

// Needs client_ to be set. libcurl keeps the answer pointer, so the buffer must outlive the
// transfer; callers pass members.
CURL* UploadImpl::newTransfer(const QByteArray& url, QByteArray* answer)
{
    CURL* easy = curl_easy_init();
    if (!easy)
        return nullptr;
    client_->applyCommonOptions(easy);
    curl_easy_setopt(easy, CURLOPT_URL, url.constData());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collectResult);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, answer);
    VelkHttp::limitBody(easy);
    return easy;
}

void UploadImpl::begin(ClientImpl* client)
{
    client_ = client;
    freeTransfer(&resumeTransfer_); // a stop took it off the HTTP client already
    resumeAnswer_.clear();
    const QByteArray url = client->serverUrl() + "/?get_upload_info&tid=" + tid();
    resumeTransfer_ = newTransfer(url, &resumeAnswer_);
    if (!resumeTransfer_) {
        status_ = FAILED;
        notify();
        return;
    }
    curl_easy_setopt(resumeTransfer_, CURLOPT_NOPROGRESS, 1L);
    (void)client->http()->add(resumeTransfer_, new CompletionCallable(completion, this));
    status_ = PROGRESS;
    notify();
}

// Leaves the handles allocated: begin frees an old query, postRest an old post, and the destructor
// what remains. Clearing client_ silences notify.
void UploadImpl::halt()
{
    for (CURL* easy : {resumeTransfer_, uploadTransfer_}) {
        if (easy && client_ && client_->http())
            client_->http()->remove(easy);
    }
    status_ = STOPPED;
    client_ = nullptr;
}

void UploadImpl::notify()
{
    if (client_)
        client_->notify(this);
}

void UploadImpl::onTransferDone(CURLcode code, CURL* easy)
{
    velk_log(VELK_LOG_DEBUG, "[rcs]: Operation code for %p is: %d: %s\n", static_cast<void*>(this),
             static_cast<int>(code), curl_easy_strerror(code));
    // Remembers which member owns the handle, so that the right one is cleared below. After a
    // successful query uploadTransfer_ may already hold the new post.
    CURL** held = easy == resumeTransfer_ ? &resumeTransfer_ : (easy == uploadTransfer_ ? &uploadTransfer_ : nullptr);
    if (code != CURLE_OK) {
        status_ = FAILED;
        if (!held)
            velk_log(VELK_LOG_ERROR, "[rcs]: Got error for unknown handle for %p, unexpected situation\n",
                     static_cast<void*>(this));
    } else if (held == &resumeTransfer_) {
        onResumeInfo(easy);
    } else if (held == &uploadTransfer_) {
        onUploadDone(easy);
    } else {
        velk_log(VELK_LOG_ERROR, "[rcs]: Unknown handle for %p, unexpected situation\n", static_cast<void*>(this));
    }
    if (held)
        *held = nullptr; // forgotten: freed here, after its removal
    ClientImpl* client = client_;
    if (client)
        client->http()->remove(easy); // deletes the callable that called us
    curl_easy_cleanup(easy);
    // Must stay last, as the listener may delete this upload.
    notify();
}

void UploadImpl::onResumeInfo(CURL* easy)
{
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    velk_log(VELK_LOG_DEBUG, "[rcs]: HTTP Code for %p file info handle: %ld\n", static_cast<void*>(this), code);
    QByteArray target;
    // 200 carries the resume point and target; 404 means starting from byte 0 at the configured
    // server URL. Other codes, or a 200 without a URL, leave the target empty and the upload
    // fails.
    if (code == 200) {
        offset_ = velk_xml_file_resume_end(resumeAnswer_);
        char* url = velk_xml_file_resume_url(resumeAnswer_);
        if (url)
            target = url;
        free(url);
    } else if (code == 404) {
        offset_ = 0;
        target = client_->serverUrl();
    }
    resumeTransfer_ = nullptr;
    if (target.isEmpty()) {
        status_ = FAILED;
        return;
    }
    postRest(target);
}

void UploadImpl::postRest(const QByteArray& target)
{
    progress_ = 0.0;
    // A post halted earlier is still allocated; it is released before its answer buffer is reused.
    if (uploadTransfer_) {
        if (client_->http())
            client_->http()->remove(uploadTransfer_);
        freeTransfer(&uploadTransfer_);
    }
    uploadAnswer_.clear();
    {
        std::lock_guard<std::mutex> lock(remoteUrlMutex_);
        // Back to null, so that remoteUrl parses the new answer and does not return an earlier
        // post's URL.
        remoteUrl_ = QByteArray();
    }
    uploadTransfer_ = newTransfer(target, &uploadAnswer_);
    if (!uploadTransfer_) {
        status_ = FAILED;
        return;
    }
    curl_easy_setopt(uploadTransfer_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(uploadTransfer_, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(uploadTransfer_, CURLOPT_XFERINFODATA, this);
    // The offset comes from the server. For a 1000-byte file, 1500 or -1 falls back to 0 and the
    // whole file is posted. The seek also sets the position readFile starts from.
    if (offset_ < 0 || offset_ > file_.size() || !file_.seek(offset_)) {
        velk_log(VELK_LOG_ERROR, "[rcs]: Failed to seek in file, resume not available\n");
        offset_ = 0;
        (void)file_.seek(0);
    }
    const int64_t length = file_.size() - offset_;

    curl_mime_free(form_);
    form_ = curl_mime_init(uploadTransfer_);
    curl_mimepart* tidPart = curl_mime_addpart(form_);
    curl_mime_name(tidPart, "tid");
    const QByteArray tidText = tid();
    curl_mime_data(tidPart, tidText.constData(), static_cast<size_t>(tidText.size()));
    curl_mimepart* filePart = curl_mime_addpart(form_);
    curl_mime_name(filePart, "file");
    // With 1000 bytes and offset 400, the part is announced as 600 bytes.
    curl_mime_data_cb(filePart, static_cast<curl_off_t>(length), readFile, seekFile, nullptr, this);
    curl_mime_type(filePart, mimeType_.constData());
    curl_mime_filename(filePart, QFileInfo(file_.fileName()).fileName().toLatin1().constData());
    // libcurl does not copy the form, so form_ must live as long as the transfer uses it.
    curl_easy_setopt(uploadTransfer_, CURLOPT_MIMEPOST, form_);
    (void)client_->http()->add(uploadTransfer_, new CompletionCallable(completion, this));
}

void UploadImpl::onUploadDone(CURL* easy)
{
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    velk_log(VELK_LOG_DEBUG, "[rcs]: HTTP Code for %p transfer handle: %ld\n", static_cast<void*>(this), code);
    uploadTransfer_ = nullptr;
    // A 200 alone is not enough: without a URL in the answer a message would have nothing to refer
    // to.
    status_ = code == 200 && !remoteUrl().isEmpty() ? COMPLETED : FAILED;
}

int UploadImpl::onProgress(void* upload, curl_off_t, curl_off_t, curl_off_t upTotal, curl_off_t up)
{
    auto* self = static_cast<UploadImpl*>(upload);
    // The total is 0 until libcurl knows it. Returning 0 lets the transfer go on.
    if (upTotal <= 0)
        return 0;
    // With offset 400, upTotal 600 and up 200, this gives 600 * 100 / 1000 = 60 percent.
    const double done = static_cast<double>(self->offset_ + up);
    const double progress = done * 100.0 / static_cast<double>(self->offset_ + upTotal);
    self->status_ = PROGRESS;
    // libcurl calls this repeatedly with unchanged numbers; the listener hears of changes.
    if (progress != self->progress_.load()) {
        self->progress_ = progress;
        self->notify();
    }
    return 0;
}

size_t UploadImpl::readFile(char* buffer, size_t size, size_t count, void* upload)
{
    auto* self = static_cast<UploadImpl*>(upload);
    const qint64 read = self->file_.read(buffer, static_cast<qint64>(size * count));
    // A read error gives -1, which must not turn into a huge size_t.
    return read > 0 ? static_cast<size_t>(read) : 0;
}

/* libcurl rewinds the part when it must send the body again (after the Digest challenge). */
int UploadImpl::seekFile(void* upload, curl_off_t offset, int origin)
{
    auto* self = static_cast<UploadImpl*>(upload);
    if (origin != SEEK_SET)
        return CURL_SEEKFUNC_CANTSEEK;
    // Offsets count from the start of the part, not of the file: with offset_ 400, a rewind to 0
    // seeks to byte 400.
    return self->file_.seek(self->offset_ + offset) ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

size_t UploadImpl::collectResult(char* data, size_t size, size_t count, void* answer)
{
    // Dividing checks the product without overflowing. Returning 0 for a non-empty block makes
    // libcurl abort the transfer.
    if (size != 0 && count > static_cast<size_t>(INT_MAX) / size) {
        velk_utils_report_assumption("size * nmemb <= INT_MAX", __func__, __LINE__);
        return 0;
    }
    if (!answer) {
        velk_utils_report_assumption("userdata != NULL", __func__, __LINE__);
        return 0;
    }
    if (size == 0)
        return 0;
    return VelkHttp::appendBody(*static_cast<QByteArray*>(answer), data, size * count);
}

} // namespace VelkRcs
