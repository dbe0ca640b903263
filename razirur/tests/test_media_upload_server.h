#ifndef VELK_TEST_MEDIA_UPLOAD_SERVER_H
#define VELK_TEST_MEDIA_UPLOAD_SERVER_H

#include <string>
#include <vector>

#include <QJsonObject>

#include "testbed.h"

/* testbed/uploadserver/uploadserver.py on a port of its own, for one test. */
class UploadServer {
public:
    struct Options {
        std::string user = "sip:alice@poc.test";
        std::string password = "secret";
        int hold = 0; // bytes it pretends to hold of every unknown upload
        std::string resumeMode = "normal";
        std::string postMode = "normal";
        std::string files;          // a folder whose files GET serves by path; none when empty
        std::string auth = "digest"; // "basic": only a Basic challenge, nothing accepted
        double delaySeconds = 0;     // how long each content GET holds its answer
        std::vector<std::pair<std::string, std::string>> accounts; // further users (name, password)
    };

    UploadServer() = default;
    UploadServer(const UploadServer&) = delete;
    UploadServer& operator=(const UploadServer&) = delete;

    /* Starts it and waits until it takes connections. */
    bool start(const Options& options, std::string* error);
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    /* The requests it served so far, one JSON object each, in order. */
    std::vector<QJsonObject> requests() const;
    /* The requests with that method that got past the Digest challenge. */
    std::vector<QJsonObject> authorised(const std::string& method) const;

private:
    int port_ = 0;
    std::string log_;
    Testbed::Process process_;
};

#endif
