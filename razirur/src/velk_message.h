#ifndef VELK_MESSAGE_H
#define VELK_MESSAGE_H

#include <QSharedData>

#include "velk_shared.h"

/* The shared data of a message; the message kinds derive it. */
class VelkMessageImpl : public QSharedData {
public:
    VelkMessageImpl() = default;
    VelkMessageImpl(const VelkMessageImpl&) = delete;
    VelkMessageImpl& operator=(const VelkMessageImpl&) = delete;
    virtual ~VelkMessageImpl() = default;
};

/* A handle on one message; copies share its data. */
class VelkMessage {
public:
    VelkMessage() = default;
    explicit VelkMessage(VelkMessageImpl* data) : d(data) {}
    VelkMessage(const VelkMessage& other) = default;
    VelkMessage& operator=(const VelkMessage& other) = default;
    virtual ~VelkMessage() = default;

    bool isNull() const { return d.data() == nullptr; }
    VelkMessageImpl* data() const { return d.data(); }

private:
    VelkConcurrentDataPointer<VelkMessageImpl> d;
};

#endif
