#ifndef PTT_CONVERSATION_VIEW_CONTROLLER_H
#define PTT_CONVERSATION_VIEW_CONTROLLER_H

#include <atomic>
#include <memory>
#include <set>

#include <QDateTime>
#include <QPointer>

#include "base_view_controller.h"
#include "chat_list_view.h"
#include "chat_message_actions.h"
#include "conversation_view_model.h"
#include "image_picker_controller.h"
#include "image_zoom_animator.h"
#include "notification_center.h"
#include "serial_queue.h"
#include "velk.h"

class ChatComposer;
class ChatListView;
class GrowingTextViewBehavior;
class MessageService;
class MessageServiceObserver;
class PttService;
class QMenu;
class QMimeData;
class QWidget;

/* The chat screen of one conversation (a user, a group or the server): the messages as
 * bubbles, and a composer for texts and photos. The conversation is loaded again whenever it
 * may have changed: on coming on screen, at every received message (of any conversation),
 * when the user's own message is announced or reported, and when a photo has been
 * downloaded. A group conversation's composer sends only while a call with the group is up;
 * otherwise its button reads Connect and places the group call. */
class ConversationViewController : public BaseViewController,
                                   public ImagePreviewFromViewControllerType,
                                   public ImagePickerSelectionDelegate {
    Q_OBJECT
    // Which conversation this is, for the shell, which knows no screen of this area.
    Q_PROPERTY(int conversationContext READ conversationContext CONSTANT)
    Q_PROPERTY(QString conversationUri READ conversationUri CONSTANT)
public:
    static constexpr int kConnectedButtonWidth = 60;
    static constexpr int kConnectButtonWidth = 80;
    static constexpr int kLabelHeight = 20;

    ConversationViewController(const VelkContact& peer, int context, QWidget* parent = nullptr);
    ~ConversationViewController() override;

    VelkContact peerContact() const { return peer_; }
    int conversationContext() const;
    /* The user's or the group's URI; empty for the service's conversation. */
    QString conversationUri() const;
    ConversationViewModel* viewModel() const { return viewModel_.get(); }
    ChatListView* messageList() const { return list_; }
    ChatComposer* composer() const { return composer_; }
    GrowingTextViewBehavior* growingBehavior() const { return growing_; }
    ImagePickerController* imagePicker() const { return imagePicker_; }
    /* The attach sheet while it is open, else null. */
    QMenu* attachSheet() const;

    void sendMessageWithText(const QString& text, const QString& senderId, const QString& senderDisplayName,
                             const QDateTime& date);
    void didSelectImageForSending(const QImage& image) override;
    bool isConnected() const;
    void adjustToolbarForCallState();
    void adjustToolbarForConnected(bool connected);
    /* Starts the download of a received photo that has no local file, unless its last one
     * failed (see retryDownload). */
    void downloadVelkMediaMessageIfNeeded(const VelkMediaMessage& message);
    /* Whether the photo's download failed (refused, failed or over the limits) and was not
     * tried again since. */
    bool hasFailedDownload(const VelkMediaMessage& message) const;
    /* A send announcement (true) or a sending report (false) of one of the user's messages. */
    void messageJustSent(bool announcement);
    /* False when the load was refused. */
    bool fetchDataAfterSignalTriggeredUsingAnimation(int animation);
    /* Whether the subscriptions are in place (from coming on screen to leaving it). */
    bool isSubscribed() const { return subscribed_; }

    QWidget* selectedView() const override { return selectedView_; }
    void setSelectedView(QWidget* view) override { selectedView_ = view; }
    QWidget* containerView() const override { return containerView_; }

    /* The composer asks whether to paste: an image is sent instead. */
    bool shouldPaste(const QMimeData& source);

protected:
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;

private:
    class ReceivedObserver;

    void registerReactiveSignals();
    void disposeReactiveSignals();
    void registerNotificationListeners();
    void receivedCallNotification();
    void rightButtonPressed(const QString& text, const QString& senderId, const QString& displayName,
                            const QDateTime& date);
    void chooseImage();
    void openPicker(ImagePickerController::SourceType source);
    void loadAfterAppearing();
    /* Runs on the main thread, unless the screen has gone by then. */
    void onMain(std::function<void()> task);
    ChatRow rowFor(const ChatMessagePtr& message, const ChatMessagePtr& above, int index) const;
    void reloadList();
    /* The row of a received message that the model has put in its list. */
    void showReceivedRow(const QString& callId);
    void finishReceiving(bool animated);
    void finishSending(bool animated);
    void bubbleTapped(int row);
    void cellTapped(int row, const QPoint& point);
    void deleteRow(int row);
    void configureCell(int row, PaintedChatCell& cell);
    static bool needsDownload(const VelkMediaMessage& message);
    /* A tap on a photo whose download failed. */
    void retryDownload(const VelkMediaMessage& message);
    void setTabBarHidden(bool hidden);
    void updateBadge();
    /* Looked up at each use: PttService may go before the screen. */
    static PttService* ptt();
    static MessageService* messages();
    static ChatMessageActions actions();

    VelkContact peer_;
    int context_;
    std::shared_ptr<ConversationViewModel> viewModel_;
    std::shared_ptr<MessageServiceObserver> receivedObserver_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0); // its weak copies tell tasks the screen is gone
    SerialQueue signalScheduler_;

    // The subscriptions: a generation that tasks queued before a dispose compare against.
    std::atomic<int> generation_{0};
    // The Call-IDs of the photos whose download failed, until tapped (main thread).
    std::set<QString> failedDownloads_;
    bool subscribed_ = false;
    NotificationCenter::Token receivedSubscription_ = 0;
    NotificationCenter::Token placedSubscription_ = 0;
    NotificationCenter::Token sentSubscription_ = 0;
    NotificationCenter::Token reportSubscription_ = 0;

    ChatListView* list_ = nullptr;
    ChatComposer* composer_ = nullptr;
    QWidget* keyboardSpacer_ = nullptr;
    GrowingTextViewBehavior* growing_ = nullptr;
    QPointer<ImagePickerController> imagePicker_;
    QPointer<QMenu> attachSheet_;
    QPointer<QWidget> selectedView_;
    QPointer<QWidget> containerView_;
};

#endif
