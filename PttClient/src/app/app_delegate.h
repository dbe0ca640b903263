#ifndef PTT_APP_DELEGATE_H
#define PTT_APP_DELEGATE_H

#include <memory>

#include <QObject>
#include <QTimer>
#include <QVariantMap>

class AppManager;
class AppNotificationHandlers;

/* The program's life: launch (the banner, the engine owner, the window), the desktop's
 * counterparts of the phone's life-cycle moments (background = the window minimised or
 * hidden, active = shown and focused), and the shut-down that un-registers before the engine
 * goes. Main thread. */
class AppDelegate : public QObject {
    Q_OBJECT
public:
    /* How long termination waits for the un-registration to be answered. */
    static constexpr int kUnregisterWaitMs = 3000;

    explicit AppDelegate(QObject* parent = nullptr);
    ~AppDelegate() override;

    /* Launch: returns true. From then on the application's quit ends in
     * applicationWillTerminate. */
    bool didFinishLaunching();
    void applicationWillResignActive();
    void applicationDidEnterBackground();
    void applicationWillEnterForeground();
    void applicationDidBecomeActive();
    /* Un-registers (bounded), frees the engine, and removes the delegate's observers. */
    void applicationWillTerminate();
    /* Refreshes the engine's core with a period of 600 s and arms the keep-alive that does it
     * again 600 s later; the first call comes from an audio interruption. Any thread. */
    void applicationRefreshCore();

    /* An action the user chose on one of the program's desktop notifications: posted as
     * "PttAppDidReceiveLocalNotification" (object the action, user info the notification's). */
    void handleActionForLocalNotification(const QString& identifier, const QVariantMap& userInfo);

    AppManager* manager() const { return manager_; }
    AppNotificationHandlers* handlers() const { return handlers_.get(); }
    /* The application's version ("%1" of applicationVersion). */
    static QString appVersion();
    /* What the application object must be told before it is made. */
    static void prepareApplication();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void logBanner();
    void unregisterBeforeExit();
    void applicationStateChanged(int state);

    AppManager* manager_ = nullptr;
    std::unique_ptr<AppNotificationHandlers> handlers_;
    QTimer keepAlive_; // the desktop's background keep-alive handler
    bool inBackground_ = false;
    bool terminated_ = false;
};

#endif
