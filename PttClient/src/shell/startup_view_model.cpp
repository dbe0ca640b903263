#include "startup_view_model.h"

#include "app_log.h"
#include "settings_service.h"
#include "string_table.h"
#include "velk_settings_keys.h"

namespace {

QString storedText(SettingsService* settings, int key)
{
    return settings ? settings->string(key) : QString();
}

} // namespace

StartupViewModel::StartupViewModel(SettingsService* settings, QObject* parent)
    : QObject(parent),
      settings_(settings),
      login_(storedText(settings, VELK_SETTINGS_POC_USER)),
      password_(storedText(settings, VELK_SETTINGS_POC_USER_PASSWORD)),
      loginPlaceholder_(localized("Account_Username")),
      passwordPlaceholder_(localized("Account_Password")),
      loginButtonTitle_(localized("Initial_Connect")),
      subscriptionClickableText_(localized("Initial_PartnerClick")),
      subscriptionNonClickableText_(localized("Initial_PartnerNoClick"))
{
}

QString StartupViewModel::connectionStatusToDisplayableString(int state)
{
    switch (state) {
    case VelkSipService::NETWORK_LOST:
        return localized("Initial_NetworkError");
    case VelkSipService::NETWORK_ERROR:
        return localized("Initial_NoRouteToPtt");
    case VelkSipService::SERVER_ERROR:
        return localized("Initial_ServerError");
    case VelkSipService::TIMEOUT:
        return localized("Initial_Timeout");
    case VelkSipService::UNAUTHORIZED:
        return localized("Initial_Unauthorized");
    case VelkSipService::CONFLICT:
        return localized("Initial_Conflict");
    default:
        return QString("");
    }
}

QString StartupViewModel::login() const
{
    return login_;
}

QString StartupViewModel::password() const
{
    return password_;
}

QString StartupViewModel::statusText() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return status_.text;
}

bool StartupViewModel::loginInProgress() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return status_.inProgress;
}

bool StartupViewModel::statusVisible() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return status_.visible;
}

bool StartupViewModel::statusCloseVisible() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return status_.closeVisible;
}

int StartupViewModel::connectionState() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return status_.connectionState;
}

void StartupViewModel::update(const std::function<void(Status&)>& change)
{
    Status before;
    Status after;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        before = status_;
        change(status_);
        after = status_;
    }
    if (before.text != after.text)
        Q_EMIT statusTextChanged();
    if (before.inProgress != after.inProgress)
        Q_EMIT loginInProgressChanged();
    if (before.visible != after.visible)
        Q_EMIT statusVisibleChanged();
    if (before.closeVisible != after.closeVisible)
        Q_EMIT statusCloseVisibleChanged();
    if (before.connectionState != after.connectionState)
        Q_EMIT connectionStateChanged();
}

void StartupViewModel::startLogin()
{
    update([](Status& status) {
        status.inProgress = true;
        status.visible = false;
        status.closeVisible = false;
    });
}

void StartupViewModel::setIdle()
{
    appLog("[StartupModelView] Set Idle");
    update([](Status& status) {
        status.inProgress = false;
        status.text = QString("");
        status.visible = false;
        status.closeVisible = false;
    });
}

void StartupViewModel::setConnectionState(int state)
{
    const QString text = connectionStatusToDisplayableString(state);
    appLog(QString("[StartupViewController] Setting SIP connection state to (%1 => '%2')").arg(state).arg(text));
    const bool inProgress = state == VelkSipService::CONNECTING || state == VelkSipService::DISCONNECTING ||
                            state == VelkSipService::NETWORK_LOST;
    bool repeated = false;
    update([&](Status& status) {
        repeated = status.connectionState == state;
        status.inProgress = inProgress;
        status.closeVisible = false;
        status.text = text;
        status.visible = true;
        status.connectionState = state;
    });
    // A repeated failure is told as well: the screen reacts to each one (the shake).
    if (repeated)
        Q_EMIT connectionStateChanged();
}

void StartupViewModel::resetStartup()
{
    setIdle();
}

void StartupViewModel::handleRegistrationFailure(const VelkSipRegistrationFailedEvent& event)
{
    setConnectionState(event.code());
}

void StartupViewModel::handleTimerTick(const VelkReconnectTimerTickEvent& event)
{
    const QString text = QString("%1\n%2 %3")
                             .arg(connectionStatusToDisplayableString(connectionState()), localized("Initial_Reconnecting"))
                             .arg(event.remaining());
    update([&](Status& status) {
        status.text = text;
        status.visible = true;
        status.closeVisible = true;
        status.inProgress = true;
    });
}

void StartupViewModel::handleReconnectTimerDone(const VelkReconnectTimerDoneEvent&)
{
    const QString text = localized("PTTService_Connecting");
    update([&](Status& status) {
        status.text = text;
        status.visible = true;
    });
}
