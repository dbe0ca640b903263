#ifndef PTT_CALLS_VIEW_CONTROLLER_H
#define PTT_CALLS_VIEW_CONTROLLER_H

#include <memory>

#include <QPointer>

#include "base_view_controller.h"
#include "table_view.h"
#include "velk.h"

class CallsFloorControl;
class CallsViewModel;
class ExclusiveButtonBehavior;
class QLabel;
class QToolButton;
class SettingsService;
class SonarButtonBehavior;
class TalkAudio;
class TalkButton;
struct Notification;

/* The calls tab: the list of current calls, the talk button (hold it, by the mouse or Space,
 * to talk in the active call) and the emergency button (pre-empts the floor), the floor state
 * on the held button with sonar rings while the floor is granted, the empty view, and the
 * headset's play/pause, which presses and lets go of the talk button while the wired-headset
 * setting is on. Floor news comes through the screen's floor control on engine threads; every
 * view change runs on the main thread. */
class CallsViewController : public BaseViewController, public TableViewDataSource, public TableViewDelegate {
    Q_OBJECT
public:
    static constexpr int kEmergencyButtonWidth = 60;
    static constexpr int kEmergencyButtonRightSpacing = 5;

    /* `audio`: the audio steps of a talk; the program's audio service when none is given. */
    explicit CallsViewController(QWidget* parent = nullptr, TalkAudio* audio = nullptr);
    ~CallsViewController() override;

    CallsViewModel* viewModel() const { return viewModel_; }
    TableView* callsTableView() const { return callsTableView_; }
    QWidget* emptyView() const { return emptyView_; }
    QLabel* emptyViewNameLabel() const { return emptyViewNameLabel_; }
    QLabel* emptyViewURILabel() const { return emptyViewURILabel_; }
    QLabel* emptyViewNoCallsLabel() const { return emptyViewNoCallsLabel_; }
    QLabel* emptyViewSelectContactsLabel() const { return emptyViewSelectContactsLabel_; }
    /* The places that show the partner's logo. */
    const QList<QLabel*>& logoImages() const { return logoImages_; }
    QWidget* buttonsView() const { return buttonsView_; }
    TalkButton* talkButton() const { return talkButton_; }
    TalkButton* emergencyButton() const { return emergencyButton_; }
    int emergencyButtonWidth() const { return emergencyButtonWidth_; }
    int emergencyButtonRightSpacing() const { return emergencyButtonRightSpacing_; }
    SonarButtonBehavior* sonarButtonBehavior() const { return sonarButtonBehavior_; }
    ExclusiveButtonBehavior* exclusiveButtonBehavior() const { return exclusiveButtonBehavior_; }
    std::shared_ptr<CallsFloorControl> floorControl() const { return floorControl_; }

    bool isTalkingNormal() const { return talkingNormal_; }
    bool isTalkingEmergency() const { return talkingEmergency_; }
    /* The held button: the talk button while talking, the emergency button while
     * pre-empting, else none. */
    TalkButton* activeTalkButton() const;
    int selectedRow() const { return selectedRow_; }
    int count() const;
    /* Whether the headset's play/pause is wired to the screen now. */
    bool remoteCommandsRegistered() const { return remoteCommandsRegistered_; }

    void talkButtonTouched();
    void talkEmergencyButtonTouched();
    void talkButtonReleased();
    void emergencyButtonReleased();

    /* Reloads the model and the table on the main thread while the network is reachable;
     * from any thread. */
    void reloadCalls();
    static void reloadCallsOf(QPointer<CallsViewController> screen);

    void registerNotificationListeners();
    void registerRemoteCommands();
    void unregisterRemoteCommands();
    void togglePlayPauseCommand();
    void updateNowPlaying(int row);

    /* The add button (talk-to-many: the contacts picker, whose call action places an ad-hoc
     * call) and the call information screen of a call. */
    QToolButton* addButton() const { return addButton_; }
    void talkToManyAction();
    /* The picker's call action: an ad-hoc call to the users chosen (in their order, also
     * none), the picker popped, the table reloaded. */
    void callAdhocWithSelectedUsers(const VelkList<VelkUser>& users);
    Q_INVOKABLE void openCallInfoFor(const VelkCall& call);

    // TableViewDataSource / TableViewDelegate
    int numberOfRows(TableView* table, int section) override;
    TableViewCell* cellForRow(TableView* table, const IndexPath& indexPath) override;
    int heightForRow(TableView* table, const IndexPath& indexPath) override;
    void didSelectRow(TableView* table, const IndexPath& indexPath) override;

protected:
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidDisappear(bool animated) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void buildViews();
    void installTalkToManyButton();
    void bindViewModel();
    void showPartnerLogo();
    void setEmergencyButtonHidden(bool hidden);
    void watchUseWired();
    void applyUseWired(bool on);
    void reloadOnMain();
    void showEmptyView(bool show);
    void setSelectedRow(int row);
    void receivedReachabilityChanged(const Notification& notification);

    QPointer<CallsViewController> self_;
    TalkAudio* audio_;
    std::shared_ptr<CallsFloorControl> floorControl_;
    CallsViewModel* viewModel_ = nullptr;
    TableView* callsTableView_ = nullptr;
    QWidget* emptyView_ = nullptr;
    QLabel* emptyViewNameLabel_ = nullptr;
    QLabel* emptyViewURILabel_ = nullptr;
    QLabel* emptyViewNoCallsLabel_ = nullptr;
    QLabel* emptyViewSelectContactsLabel_ = nullptr;
    QList<QLabel*> logoImages_;
    QWidget* noConnectionView_ = nullptr;
    QWidget* buttonsView_ = nullptr;
    QWidget* emergencySpacing_ = nullptr;
    TalkButton* talkButton_ = nullptr;
    QToolButton* addButton_ = nullptr;
    TalkButton* emergencyButton_ = nullptr;
    int emergencyButtonWidth_ = 0;
    int emergencyButtonRightSpacing_ = 0;
    SonarButtonBehavior* sonarButtonBehavior_ = nullptr;
    ExclusiveButtonBehavior* exclusiveButtonBehavior_ = nullptr;
    SettingsService* watchedSettings_ = nullptr;
    bool talkingNormal_ = false;
    bool talkingEmergency_ = false;
    bool remoteCommandsRegistered_ = false;
    QString nowPlayingTitle_;
    QString nowPlayingAlbum_;
    int selectedRow_ = 0;
};

#endif
