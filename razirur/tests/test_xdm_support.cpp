/*
 * Gives synchronisation tests both ends to work with: a local Python XCAP server steered over
 * HTTP, and a real core in a scratch directory. XcapServer sends blocking requests to control
 * URLs, with JSON describing the faults to stage, and reads back stored documents and the request
 * log. XdmCore registers the recorder's callback with the library, so run results and events
 * gather in one process-wide XdmRecorder, where a mutex guards both vectors and a condition
 * variable wakes waiting tests. The server must be started before its port is used, and a core
 * created before work is posted to its loop.
 */
#include "test_xdm_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "lambda_runnable.h"
#include "velk.h"
#include "velk_core.h"
#include "velk_settings.h"
#include "velk_xdm_service.h"

namespace {

// libcurl may hand over a body in several pieces, so each is appended. Returning any number other
// than the piece's byte count would make it abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* out)
{
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

int noAudio(int, int, int16_t*)
{
    return 0;
}

} // namespace

/* ---- the server ---- */

XcapServer::XcapServer() = default;

XcapServer::~XcapServer()
{
    process_.kill();
}

// A launched process is not yet a listening one, so this polls the server until it answers.
// `error` must not be null.
bool XcapServer::start(std::string* error)
{
    port_ = Testbed::freePort();
    if (port_ <= 0) {
        *error = "no free port";
        return false;
    }
    std::string script = Testbed::sourceDir() + "/testbed/xcapserver/xcapserver.py";
    // The process id and port keep test processes running side by side from sharing a log; its
    // text becomes the error message on a timeout.
    std::string output = Testbed::dir() + "/xcapserver_" + std::to_string(getpid()) + "_" + std::to_string(port_) + ".log";
    if (!process_.start({"python3", script, "--port", std::to_string(port_), "--account",
                         std::string(user()) + "=" + password(), "--account", "sip:bob@xdm.test=bob-secret"},
                        output, error))
        return false;
    // Up to 200 tries with pauses of 25 ms make about 5 seconds of waiting, plus the requests
    // themselves. A refused connection gives status 0, so the loop goes on.
    for (int i = 0; i < 200; ++i) {
        if (control("GET", "/_control/log").status == 200)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    *error = "the XCAP test server did not answer: " + Testbed::readFile(output);
    return false;
}

std::string XcapServer::root() const
{
    return "http://127.0.0.1:" + std::to_string(port_) + "/xcap-root";
}

// Talks to the server directly, past the core. `status` stays 0 when the transfer fails, so a
// comparison with 200 covers both a failed transfer and an unwanted answer.
XcapServer::Response XcapServer::control(const std::string& method, const std::string& path, const std::string& body)
{
    Response response;
    CURL* easy = curl_easy_init();
    std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    // Keeps libcurl from using signals for its timeouts, which would not suit a process with
    // several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &response.body);
    if (method == "PUT" || method == "POST") {
        // libcurl keeps only this pointer, so `body` has to outlive curl_easy_perform(). The
        // option implies POST; CURLOPT_CUSTOMREQUEST above turns the verb into PUT where asked.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    if (curl_easy_perform(easy) == CURLE_OK)
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
    curl_easy_cleanup(easy);
    return response;
}

namespace {

std::string docQuery(const std::string& auid, const std::string& tree, const std::string& doc)
{
    char* a = curl_easy_escape(nullptr, auid.c_str(), 0);
    char* t = curl_easy_escape(nullptr, tree.c_str(), 0);
    char* d = curl_easy_escape(nullptr, doc.c_str(), 0);
    std::string query = std::string("/_control/doc?auid=") + a + "&tree=" + t + "&doc=" + d;
    curl_free(a);
    curl_free(t);
    curl_free(d);
    return query;
}

// Text that is no JSON object gives an empty object, so callers read empty strings and zeros from
// a failed answer instead of having to check for it.
QJsonObject jsonObject(const std::string& text)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
}

} // namespace

std::string XcapServer::putDocument(const std::string& auid, const std::string& tree, const std::string& doc,
                                    const std::string& body)
{
    Response r = control("PUT", docQuery(auid, tree, doc), body);
    return jsonObject(r.body).value("etag").toString().toStdString();
}

// Any status but 200 gives an empty string and leaves `*etag` untouched.
std::string XcapServer::document(const std::string& auid, const std::string& tree, const std::string& doc,
                                 std::string* etag)
{
    Response r = control("GET", docQuery(auid, tree, doc));
    if (r.status != 200)
        return std::string();
    QJsonObject object = jsonObject(r.body);
    if (etag)
        *etag = object.value("etag").toString().toStdString();
    return object.value("body").toString().toStdString();
}

// The answer is not checked, here or in the other fault setters, so a rule the server did not take
// shows only when a later expectation fails.
void XcapServer::fail(const std::string& method, const std::string& auid, int status, int count)
{
    QJsonObject fault{{"method", QString::fromStdString(method)}, {"auid", QString::fromStdString(auid)},
                      {"status", status}, {"count", count}};
    control("POST", "/_control/fail", QJsonDocument(fault).toJson().toStdString());
}

void XcapServer::flood(const std::string& auid, const std::string& doc, int bytes, bool chunked)
{
    QJsonObject flood{{"method", "GET"}, {"auid", QString::fromStdString(auid)}, {"doc", QString::fromStdString(doc)},
                      {"count", 1}, {"bytes", bytes}, {"chunked", chunked}};
    control("POST", "/_control/flood", QJsonDocument(flood).toJson().toStdString());
}

void XcapServer::stall(const std::string& method, const std::string& auid, int count, double seconds)
{
    QJsonObject fault{{"method", QString::fromStdString(method)}, {"auid", QString::fromStdString(auid)},
                      {"count", count}, {"seconds", seconds}};
    control("POST", "/_control/stall", QJsonDocument(fault).toJson().toStdString());
}

// Uses the same control URL as stall(); the `stale` flag makes the difference, and the rule covers
// a single GET.
void XcapServer::answerStale(const std::string& auid, double seconds)
{
    QJsonObject stale{{"method", "GET"}, {"auid", QString::fromStdString(auid)}, {"count", 1},
                      {"seconds", seconds}, {"stale", true}};
    control("POST", "/_control/stall", QJsonDocument(stale).toJson().toStdString());
}

int XcapServer::heldGets()
{
    return jsonObject(control("GET", "/_control/held").body).value("held").toInt();
}

void XcapServer::hide(const std::string& auid, const std::string& doc)
{
    QJsonObject hidden{{"auid", QString::fromStdString(auid)}, {"doc", QString::fromStdString(doc)}};
    control("POST", "/_control/hide", QJsonDocument(hidden).toJson().toStdString());
}

std::vector<XcapServer::Request> XcapServer::log()
{
    std::vector<Request> requests;
    QJsonArray entries = QJsonDocument::fromJson(QByteArray::fromStdString(control("GET", "/_control/log").body)).array();
    for (const QJsonValue& value : entries) {
        QJsonObject e = value.toObject();
        QJsonObject headers = e.value("headers").toObject();
        Request r;
        r.method = e.value("method").toString().toStdString();
        r.path = e.value("path").toString().toStdString();
        r.body = e.value("body").toString().toStdString();
        r.status = e.value("status").toInt();
        for (auto it = headers.begin(); it != headers.end(); ++it) {
            // HTTP header names ignore case. The two flags tell a header that was not sent from
            // one sent with an empty value.
            if (it.key().compare("If-Match", Qt::CaseInsensitive) == 0) {
                r.hasIfMatch = true;
                r.ifMatch = it.value().toString().toStdString();
            } else if (it.key().compare("If-None-Match", Qt::CaseInsensitive) == 0) {
                r.hasIfNoneMatch = true;
                r.ifNoneMatch = it.value().toString().toStdString();
            }
        }
        requests.push_back(r);
    }
    return requests;
}

/* ---- the recorder ---- */

XdmRecorder& XdmRecorder::instance()
{
    static XdmRecorder recorder;
    return recorder;
}

// Static, because velk_init() takes a plain function. For this code `a` is the run's result; other
// codes are dropped, so they cannot satisfy waitForRuns().
void XdmRecorder::onNotification(int code, intptr_t a, intptr_t, void*)
{
    if (code != VELK_EVENT_XDM_STATE)
        return;
    XdmRecorder& r = instance();
    std::lock_guard<std::mutex> lock(r.mutex_);
    r.runs_.push_back(static_cast<int>(a));
    r.changed_.notify_all();
}

void XdmRecorder::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    runs_.clear();
    events_.clear();
}

// `count` is the total since clear(), not the number of further runs: after two results, waiting
// for a third takes 3. False means the time ran out.
bool XdmRecorder::waitForRuns(size_t count, int ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return runs_.size() >= count; });
}

std::vector<int> XdmRecorder::runResults()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return runs_;
}

std::vector<VelkEvent> XdmRecorder::events()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

bool XdmRecorder::waitForEvents(size_t count, int ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return events_.size() >= count; });
}

void XdmRecorder::record(const VelkEvent& event)
{
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    changed_.notify_all();
}

/* ---- the core ---- */

XdmCore::XdmCore(const std::string& name)
{
    dir_ = Testbed::dir() + "/xdm_" + name + "_" + std::to_string(getpid());
    // Leftovers would make a first run look like a later one. The path stands in single quotes for
    // the shell, so `name` must not contain one.
    std::string command = "rm -rf '" + dir_ + "' && mkdir -p '" + dir_ + "/cache'";
    if (system(command.c_str()) != 0)
        ADD_FAILURE_AT(__FILE__, __LINE__);
    velk_init(XdmRecorder::onNotification, noAudio);
}

XdmCore::~XdmCore()
{
    free();
    std::string command = "rm -rf '" + dir_ + "'";
    (void)system(command.c_str());
}

void XdmCore::create(const std::string& xcapRoot, const std::string& password, const std::string& user,
                     const std::string& domain)
{
    // Only the core goes; the directory stays, so the next core starts from the settings file and
    // cached documents of the one before, like a restarted application.
    free();
    velk_set_settings_path(settingsPath().c_str());
    core_ = velk_new();
    VelkSettingsData* settings = core_->settings.data();
    velk_settings_set_string(settings, VELK_SETTINGS_POC_SCHEME, "sip");
    velk_settings_set_string(settings, VELK_SETTINGS_POC_USER, user.c_str());
    velk_settings_set_string(settings, VELK_SETTINGS_POC_DOMAIN, domain.c_str());
    velk_settings_set_string(settings, VELK_SETTINGS_POC_USER_PASSWORD, password.c_str());
    velk_settings_set_string(settings, VELK_SETTINGS_XCAP_ROOT_URI, xcapRoot.c_str());
    velk_settings_set_string(settings, VELK_SETTINGS_XCAP_DATA_DIR, cacheDir().c_str());
    velk_set_event_handler(static_cast<VelkCore*>(core_), new RecordingHandler);
    onLoop([] {});
}

void XdmCore::free()
{
    if (core_)
        velk_free(core_);
    core_ = nullptr;
}

// Needs a live core. The call returns after `work` has run, so a lambda may capture the caller's
// locals by reference.
void XdmCore::onLoop(std::function<void()> work)
{
    core_->loop->runOnThreadAndWait(new Lambda(std::move(work)));
}

// Returns the first result that arrives after the call, or -1 on timeout. With {0, 3} recorded,
// `before` is 2, so it waits for three results and returns the one at index 2. If the service
// retries by itself, the later results are not waited for.
int XdmCore::synchronize()
{
    // Counted before the start, since a quick run could otherwise report before the count was
    // taken and the wait would miss it.
    size_t before = XdmRecorder::instance().runResults().size();
    velk_get_xdm_service(core_)->synchronize();
    if (!XdmRecorder::instance().waitForRuns(before + 1))
        return -1;
    onLoop([] {}); // the run's last step has returned
    return XdmRecorder::instance().runResults().at(before);
}

// Binary mode keeps the zero byte that ends cached documents. A missing file reads as empty;
// fileExists() tells the two apart.
std::string readWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool fileExists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}
