#ifndef VELK_TEST_LAMBDA_RUNNABLE_H
#define VELK_TEST_LAMBDA_RUNNABLE_H

#include <functional>
#include <utility>

#include <QRunnable>

/* A runnable around a lambda, for tests that post work to an events loop. */
class Lambda : public QRunnable {
public:
    explicit Lambda(std::function<void()> f) : f_(std::move(f)) {}
    void run() override { f_(); }

private:
    std::function<void()> f_;
};

#endif
