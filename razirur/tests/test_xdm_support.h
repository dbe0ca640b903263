#ifndef VELK_TEST_XDM_SUPPORT_H
#define VELK_TEST_XDM_SUPPORT_H

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "testbed.h"
#include "velk_event.h"
#include "velk_event_delivery.h"

struct velk;

/* The XCAP test server of testbed/xcapserver, on a port of its own, with one account. */
class XcapServer {
public:
    XcapServer();
    ~XcapServer();

    bool start(std::string* error);
    std::string root() const;
    int port() const { return port_; }
    static const char* user() { return "sip:alice@xdm.test"; }
    static const char* password() { return "alice-secret"; }

    struct Response {
        long status = 0;
        std::string body;
    };
    Response control(const std::string& method, const std::string& path, const std::string& body = "");
    /* A document as another client stores it; the new ETag. */
    std::string putDocument(const std::string& auid, const std::string& tree, const std::string& doc,
                            const std::string& body);
    /* The stored text, empty when absent. */
    std::string document(const std::string& auid, const std::string& tree, const std::string& doc,
                         std::string* etag = nullptr);
    void fail(const std::string& method, const std::string& auid, int status, int count = 1);
    void stall(const std::string& method, const std::string& auid, int count, double seconds);
    /* The next GET of a document of `auid` reads it at once and is answered with that copy only
     * after the document's next write (or `seconds`): a server's answer from before a write. */
    void answerStale(const std::string& auid, double seconds);
    /* How many such GETs wait for their write now. */
    int heldGets();
    /* Answers the next GET of the document with 200 and `bytes` bytes, announced or chunked. */
    void flood(const std::string& auid, const std::string& doc, int bytes, bool chunked);
    /* Leaves the document out of the xcap-directory from now on. */
    void hide(const std::string& auid, const std::string& doc);

    struct Request {
        std::string method;
        std::string path;
        std::string body;
        std::string ifMatch;
        std::string ifNoneMatch;
        bool hasIfMatch = false;
        bool hasIfNoneMatch = false;
        int status = 0;
    };
    std::vector<Request> log();

private:
    int port_ = 0;
    Testbed::Process process_;
};

/* What a core hands the application: events and notification codes, with waits. */
class XdmRecorder {
public:
    static XdmRecorder& instance();
    static void onNotification(int code, intptr_t a, intptr_t b, void* data);

    void clear();
    /* Waits until `count` code-29 notifications arrived; their results in order. */
    bool waitForRuns(size_t count, int ms = 20000);
    std::vector<int> runResults();
    std::vector<VelkEvent> events();
    bool waitForEvents(size_t count, int ms = 20000);
    void record(const VelkEvent& event);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> runs_;
    std::vector<VelkEvent> events_;
};

class RecordingHandler : public VelkEventHandler {
public:
    void handle(const VelkEvent& event) override { XdmRecorder::instance().record(event); }
};

/* A core whose settings name the user and the XCAP server, caching in a directory of its own. */
class XdmCore {
public:
    explicit XdmCore(const std::string& name);
    ~XdmCore();

    /* A new core on the same settings and cache (the old one is freed first). */
    void create(const std::string& xcapRoot, const std::string& password = XcapServer::password(),
                const std::string& user = "alice", const std::string& domain = "xdm.test");
    void free();
    velk* core() const { return core_; }
    std::string cacheDir() const { return dir_ + "/cache"; }
    std::string settingsPath() const { return dir_ + "/settings.ini"; }
    void onLoop(std::function<void()> work);
    /* Starts a run the way the application does and waits for its code 29. */
    int synchronize();

private:
    std::string dir_;
    velk* core_ = nullptr;
};

std::string readWhole(const std::string& path);
bool fileExists(const std::string& path);

#endif
