#ifndef PTT_STARTUP_VIEW_CONTROLLER_H
#define PTT_STARTUP_VIEW_CONTROLLER_H

#include <atomic>

#include "app_shell.h"
#include "base_view_controller.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class StartupViewModel;

/* The login screen: user and password, Connect, the status line with the reconnect
 * countdown and its Cancel, and the ways to the advanced settings (behind the pass-code),
 * the about and the partner screens. It connects by itself at load when auto-connect is on
 * and credentials are stored. The start-up events reach it on the engine's thread and go
 * to its model. */
class StartupViewController : public BaseViewController, public AppStartupDelegate {
    Q_OBJECT
public:
    explicit StartupViewController(QWidget* parent = nullptr);
    ~StartupViewController() override;

    /* Null until the screen has loaded. */
    StartupViewModel* viewModel() const { return viewModel_.load(); }

    QLineEdit* loginInput() const { return loginInput_; }
    QLineEdit* passwordInput() const { return passwordInput_; }
    QPushButton* loginButton() const { return loginButton_; }
    QPushButton* cancelButton() const { return cancelButton_; }
    QLabel* statusLabel() const { return statusLabel_; }
    QProgressBar* progressIndicator() const { return progressIndicator_; }
    QLabel* subscribeLabel() const { return subscribeLabel_; }
    QPushButton* subscribeButton() const { return subscribeButton_; }
    QPushButton* advancedSettingsButton() const { return advancedSettingsButton_; }
    QPushButton* aboutButton() const { return aboutButton_; }

    /* Actions; `fromButton` tells a click from a call of the program. */
    void login(bool fromButton);
    void cancelReconnection();
    void advancedSettingsWithSecurityCheck();
    void advancedSettings();
    void showPartnerInfo();
    void showAboutInformation();

    // AppStartupDelegate: handed to the model (dropped before the screen has loaded).
    void resetStartup() override;
    void handleRegistrationFailure(const VelkSipRegistrationFailedEvent& event) override;
    void handleTimerTick(const VelkReconnectTimerTickEvent& event) override;
    void handleReconnectTimerDone(const VelkReconnectTimerDoneEvent& event) override;

protected:
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;

private:
    void buildLayout();
    void bindViews(StartupViewModel* model);
    void connectIfNeeded();
    bool validateInput();
    void askToConnect();

    std::atomic<StartupViewModel*> viewModel_{nullptr};
    QLabel* logo_;
    QLineEdit* loginInput_;
    QLineEdit* passwordInput_;
    QPushButton* loginButton_;
    QPushButton* cancelButton_;
    QLabel* statusLabel_;
    QProgressBar* progressIndicator_;
    QLabel* subscribeLabel_;
    QPushButton* subscribeButton_;
    QLabel* partnerLogoLabel_;
    QPushButton* advancedSettingsButton_;
    QPushButton* aboutButton_;
};

#endif
