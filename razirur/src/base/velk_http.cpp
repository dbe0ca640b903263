#include "velk_http.h"

#include <event2/event.h>

#include "velk_log.h"

namespace VelkHttp {

namespace {

typedef void (*ItemHandler)(int, short, ClientImpl*);

template <typename Item>
Item* newItem(ItemHandler handler, ClientImpl* driver)
{
    return new Item(new VelkCallable::Call2Func3Post<int, short, ItemHandler, ClientImpl*>(handler, driver));
}

short libeventFlags(int what)
{
    switch (what) {
    case CURL_POLL_IN:
        return EV_READ | EV_PERSIST;
    case CURL_POLL_OUT:
        return EV_WRITE | EV_PERSIST;
    case CURL_POLL_INOUT:
        return EV_READ | EV_WRITE | EV_PERSIST;
    default:
        return 0;
    }
}

} // namespace

void limitBody(CURL* easy)
{
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(MAX_BODY_SIZE));
}

size_t appendBody(QByteArray& body, const char* data, size_t length)
{
    if (length > static_cast<size_t>(MAX_BODY_SIZE - body.size())) {
        velk_log(VELK_LOG_ERROR, "[http]: Response body passes %d bytes, transfer refused\n", MAX_BODY_SIZE);
        return 0;
    }
    body.append(data, static_cast<int>(length));
    return length;
}

QSharedPointer<Client> Client::create(const std::shared_ptr<VelkAsync::Loop>& loop)
{
    return QSharedPointer<Client>(new ClientImpl(loop));
}

ClientImpl::ClientImpl(const std::shared_ptr<VelkAsync::Loop>& loop) : loop_(loop)
{
    multi_ = curl_multi_init();
    if (!multi_) {
        velk_log(VELK_LOG_ERROR, "[http]: Cannot make the multi handle\n");
        return;
    }
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, onTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
}

ClientImpl::~ClientImpl()
{
    for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
        velk_log(VELK_LOG_WARNING, "[http]: (%p) Found leftover easy handle (%p) during cleanup!\n",
                 static_cast<void*>(multi_), static_cast<void*>(it.key()));
        if (multi_)
            curl_multi_remove_handle(multi_, it.key());
        delete it.value();
    }
    transfers_.clear();
    if (multi_)
        curl_multi_cleanup(multi_);
    delete timer_;
    timer_ = nullptr;
}

int ClientImpl::add(CURL* easy, Completion* completion)
{
    auto known = transfers_.find(easy);
    if (known != transfers_.end() && known.value() != completion)
        delete known.value();
    transfers_.insert(easy, completion);
    if (!multi_)
        return CURLM_BAD_HANDLE;
    return curl_multi_add_handle(multi_, easy);
}

void ClientImpl::remove(CURL* easy)
{
    if (multi_)
        curl_multi_remove_handle(multi_, easy);
    Completion* completion = transfers_.take(easy);
    delete completion;
}

int ClientImpl::onSocket(CURL* /*easy*/, curl_socket_t fd, int what, void* driver, void* item)
{
    return static_cast<ClientImpl*>(driver)->watchSocket(fd, what, static_cast<VelkAsync::Socket*>(item));
}

int ClientImpl::watchSocket(curl_socket_t fd, int what, VelkAsync::Socket* item)
{
    if (what == CURL_POLL_REMOVE) {
        delete item;
        item = nullptr;
    } else {
        if (!item)
            item = newItem<VelkAsync::Socket>(onSocketEvent, this);
        short flags = libeventFlags(what);
        if (flags) {
            item->setSocket(fd, flags);
            loop_->add(*item);
        }
    }
    curl_multi_assign(multi_, fd, item);
    return 0;
}

int ClientImpl::onTimer(CURLM* /*multi*/, long timeoutMs, void* driver)
{
    static_cast<ClientImpl*>(driver)->scheduleTimeout(timeoutMs);
    return 0;
}

// Even a time-out of 0 goes through the loop: libcurl refuses to be re-entered from its
// own timer callback. A 0 ms loop timer runs before the loop next waits.
void ClientImpl::scheduleTimeout(long timeoutMs)
{
    if (timeoutMs < 0) {
        delete timer_;
        timer_ = nullptr;
        return;
    }
    if (!timer_)
        timer_ = newItem<VelkAsync::Timer>(onTimerFired, this);
    timer_->setInterval(static_cast<int>(timeoutMs));
    loop_->add(*timer_);
}

void ClientImpl::onSocketEvent(int fd, short events, ClientImpl* driver)
{
    int readiness = (events >> 1) & (CURL_CSELECT_IN | CURL_CSELECT_OUT);
    int running = 0;
    curl_multi_socket_action(driver->multi_, fd, readiness, &running);
    driver->processCompletions();
}

void ClientImpl::onTimerFired(int /*fd*/, short /*events*/, ClientImpl* driver)
{
    int running = 0;
    curl_multi_socket_action(driver->multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    driver->processCompletions();
}

void ClientImpl::processCompletions()
{
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        // The message dies with the handle's removal, which the completion may do.
        CURL* easy = message->easy_handle;
        CURLcode result = message->data.result;
        Completion* completion = transfers_.value(easy, nullptr);
        if (!completion) {
            velk_log(VELK_LOG_ERROR, "[http]: (%p) Cannot find easy handle on internal map\n", static_cast<void*>(easy));
            continue;
        }
        completion->call(result, easy);
    }
}

} // namespace VelkHttp
