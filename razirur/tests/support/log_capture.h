#ifndef VELK_TEST_LOG_CAPTURE_H
#define VELK_TEST_LOG_CAPTURE_H

#include <string>
#include <vector>

/* Captures every engine log line while it lives (installs the log callback; one at a time). */
class LogCapture {
public:
    struct Line {
        int level;
        std::string text;
    };

    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Line> lines() const;
    std::vector<std::string> texts() const;
    bool contains(const std::string& fragment) const;
    /* Index of the first line holding the fragment at or after `from`, or -1. */
    int find(const std::string& fragment, int from = 0) const;
    /* Waits up to `ms` for a line holding the fragment. */
    bool waitFor(const std::string& fragment, int ms) const;
    void clear();
    /* Also pass lines on to standard error, for debugging a test. */
    void setEcho(bool echo);
};

#endif
