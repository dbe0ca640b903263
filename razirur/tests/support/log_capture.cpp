#include "log_capture.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "velk_log.h"

namespace {
std::mutex g_mutex;
std::condition_variable g_changed;
std::vector<LogCapture::Line> g_lines;
bool g_echo = false;

void capture(int level, const char* text)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.push_back({level, text});
    if (g_echo)
        fprintf(stderr, "%d %s", level, text);
    g_changed.notify_all();
}
}

LogCapture::LogCapture()
{
    clear();
    velk_log_set_callback(capture);
}

LogCapture::~LogCapture()
{
    velk_log_set_callback(nullptr);
}

std::vector<LogCapture::Line> LogCapture::lines() const
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_lines;
}

std::vector<std::string> LogCapture::texts() const
{
    std::vector<std::string> out;
    for (const auto& line : lines())
        out.push_back(line.text);
    return out;
}

int LogCapture::find(const std::string& fragment, int from) const
{
    auto all = lines();
    for (int i = from < 0 ? 0 : from; i < static_cast<int>(all.size()); ++i)
        if (all[i].text.find(fragment) != std::string::npos)
            return i;
    return -1;
}

bool LogCapture::contains(const std::string& fragment) const
{
    return find(fragment) >= 0;
}

bool LogCapture::waitFor(const std::string& fragment, int ms) const
{
    std::unique_lock<std::mutex> lock(g_mutex);
    auto has = [&] {
        for (const auto& line : g_lines)
            if (line.text.find(fragment) != std::string::npos)
                return true;
        return false;
    };
    return g_changed.wait_for(lock, std::chrono::milliseconds(ms), has);
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.clear();
}

void LogCapture::setEcho(bool echo)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_echo = echo;
}
