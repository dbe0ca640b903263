#ifndef PTT_STARTUP_VIEW_MODEL_H
#define PTT_STARTUP_VIEW_MODEL_H

#include <functional>
#include <mutex>

#include <QObject>
#include <QString>

#include "app_shell.h"

class SettingsService;

/* The login screen's state: the fields' contents, its texts, and the status line that the
 * engine's start-up events (on the events thread) and the user's actions (on the main thread)
 * change. Every property may be read from any thread; the change signals come on the thread
 * that made the change. */
class StartupViewModel : public QObject, public AppStartupDelegate {
    Q_OBJECT
    Q_PROPERTY(QString login READ login NOTIFY loginChanged)
    Q_PROPERTY(QString password READ password NOTIFY passwordChanged)
    Q_PROPERTY(QString loginPlaceholder READ loginPlaceholder CONSTANT)
    Q_PROPERTY(QString passwordPlaceholder READ passwordPlaceholder CONSTANT)
    Q_PROPERTY(QString loginButtonTitle READ loginButtonTitle CONSTANT)
    Q_PROPERTY(QString subscriptionClickableText READ subscriptionClickableText NOTIFY subscriptionTextChanged)
    Q_PROPERTY(QString subscriptionNonClickableText READ subscriptionNonClickableText NOTIFY subscriptionTextChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusTextChanged)
    Q_PROPERTY(bool loginInProgress READ loginInProgress NOTIFY loginInProgressChanged)
    Q_PROPERTY(bool statusVisible READ statusVisible NOTIFY statusVisibleChanged)
    Q_PROPERTY(bool statusCloseVisible READ statusCloseVisible NOTIFY statusCloseVisibleChanged)
    Q_PROPERTY(int connectionState READ connectionState NOTIFY connectionStateChanged)
public:
    /* Loads the stored user and password from `settings` (may be null: empty fields). */
    explicit StartupViewModel(SettingsService* settings, QObject* parent = nullptr);

    /* The display text of a SIP service state; empty for states without one. */
    static QString connectionStatusToDisplayableString(int state);

    QString login() const;
    QString password() const;
    QString loginPlaceholder() const { return loginPlaceholder_; }
    QString passwordPlaceholder() const { return passwordPlaceholder_; }
    QString loginButtonTitle() const { return loginButtonTitle_; }
    QString subscriptionClickableText() const { return subscriptionClickableText_; }
    QString subscriptionNonClickableText() const { return subscriptionNonClickableText_; }
    QString statusText() const;
    bool loginInProgress() const;
    bool statusVisible() const;
    bool statusCloseVisible() const;
    int connectionState() const;
    SettingsService* settings() const { return settings_; }

    void startLogin();
    void setIdle();
    void setConnectionState(int state);

    // AppStartupDelegate
    void resetStartup() override;
    void handleRegistrationFailure(const VelkSipRegistrationFailedEvent& event) override;
    void handleTimerTick(const VelkReconnectTimerTickEvent& event) override;
    void handleReconnectTimerDone(const VelkReconnectTimerDoneEvent& event) override;

Q_SIGNALS:
    void loginChanged();
    void passwordChanged();
    void subscriptionTextChanged();
    void statusTextChanged();
    void loginInProgressChanged();
    void statusVisibleChanged();
    void statusCloseVisibleChanged();
    void connectionStateChanged();

private:
    struct Status {
        QString text;
        bool inProgress = false;
        bool visible = false;
        bool closeVisible = false;
        int connectionState = 0;
    };
    /* Changes the status under the lock, then tells what changed, outside it. */
    void update(const std::function<void(Status&)>& change);

    SettingsService* settings_;
    QString login_;
    QString password_;
    const QString loginPlaceholder_;
    const QString passwordPlaceholder_;
    const QString loginButtonTitle_;
    const QString subscriptionClickableText_;
    const QString subscriptionNonClickableText_;

    mutable std::mutex mutex_;
    Status status_;
};

#endif
