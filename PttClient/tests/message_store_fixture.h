#ifndef PTT_TEST_MESSAGE_STORE_FIXTURE_H
#define PTT_TEST_MESSAGE_STORE_FIXTURE_H

#include <cstdint>

#include <QString>
#include <QTemporaryDir>

#include "velk.h"

/* A real engine core whose settings file and message store live in a directory of the test's
 * own, signed in as alice@poc.test (nothing is connected). Messages are planted through the
 * engine's own store operation, as the IM service would have stored them. */
class MessageStoreCore {
public:
    MessageStoreCore();
    ~MessageStoreCore();
    MessageStoreCore(const MessageStoreCore&) = delete;
    MessageStoreCore& operator=(const MessageStoreCore&) = delete;

    bool isValid() const { return core != nullptr; }
    QString path() const { return dir.path(); }

    /* Stores the message with a fresh Call-ID, the date and flags given; returns it. */
    VelkMessage plant(VelkMessage message, uint32_t flags, const char* date = "Jan 2, 3:04:05");

    QTemporaryDir dir;
    velk* core = nullptr;

private:
    int planted_ = 0;
};

/* Users and groups the tests talk to. */
const VelkContact& bob();
const VelkGroup& team();

#endif
