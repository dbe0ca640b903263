/*
 * Runs the chat with one peer: the message list, the composer below it and the loads that keep the
 * rows in step with the view model. Sends, reports and received messages may arrive off the main
 * thread, so work on the list goes through onMain, which drops it once the screen is gone. Signal
 * subscriptions live from viewWillAppear to viewWillDisappear, and a generation number lets work
 * queued before a dispose see that it is stale. A load replaces all the rows, while a received
 * message normally touches one. In a group, the call state switches the composer between sending
 * and connecting.
 */
#include "conversation_view_controller.h"

#include <QApplication>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QTabBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "app_log.h"
#include "app_notifications.h"
#include "app_shell.h"
#include "audio_service.h"
#include "chat_composer.h"
#include "chat_list_view.h"
#include "growing_text_view_behavior.h"
#include "main_queue.h"
#include "message_service.h"
#include "ptt_service.h"
#include "rcs_content_service.h"
#include "string_table.h"
#include "tab_bar_controller.h"

namespace {

const double kGrowingDelaySeconds = 0.15;
const char* const kPhotoMimeType = "image/jpeg";
const int kGrowingTopOffset = 80;

QString utf8(const char* text)
{
    // A null text becomes an empty string, so a missing address can be tested with isEmpty, as
    // needsDownload does.
    return QString::fromUtf8(text ? text : "");
}

MessageService* sharedMessages()
{
    // Null until the service exists and again after it has gone, so callers check the result at
    // each use.
    PttService* service = PttService::existingInstance();
    return service ? service->im() : nullptr;
}

} // namespace

/* Received messages of any conversation go to the model, on the engine thread that delivered
 * them: one of this conversation becomes one row more. Holds the model weakly: it may
 * outlive the screen by a moment. */
class ConversationViewController::ReceivedObserver : public MessageServiceObserver {
public:
    explicit ReceivedObserver(std::weak_ptr<ConversationViewModel> model) : model_(std::move(model)) {}
    void receivedTextMessage(const VelkTextMessage& m) override
    {
        received("[MessageViewController] Received text message", m);
    }
    void receivedCallbackRequest(const VelkCallbackRequest& m) override
    {
        received("[MessageViewController] Received callback request", m);
    }
    void receivedGroupAdvert(const VelkGroupAdvert& m) override { received("[MessageViewController] Received groupad", m); }
    void receivedMediaAdvert(const VelkMediaMessage& m) override { received("[MessageViewController] Received media", m); }

private:
    void received(const char* line, const VelkMessage& message)
    {
        appLog(line);
        // The lock keeps the model alive for the whole call, even if the screen drops its own
        // reference on the main thread meanwhile.
        if (std::shared_ptr<ConversationViewModel> model = model_.lock())
            model->receivedMessage(message);
    }
    std::weak_ptr<ConversationViewModel> model_;
};

ConversationViewController::ConversationViewController(const VelkContact& peer, int context, QWidget* parent)
    : BaseViewController(parent),
      peer_(peer),
      context_(context),
      signalScheduler_("chat.signals")
{
    appLog(QString("Messages: Opening conversation view for: '%1' <%2>").arg(utf8(peer.name()), utf8(peer.uri())));
    setObjectName("ConversationViewController");
    viewModel_ = std::make_shared<ConversationViewModel>(peer, context);
    receivedObserver_ = std::make_shared<ReceivedObserver>(viewModel_);
    // Registered last, because the engine thread may deliver from this moment and the observer
    // needs its model. It stays on while the screen is hidden, so messages arriving then still
    // reach the model.
    if (MessageService* service = messages())
        service->addObserver(receivedObserver_);
}

int ConversationViewController::conversationContext() const
{
    return context_;
}

QString ConversationViewController::conversationUri() const
{
    // The server's conversation reports no address, whatever its peer holds.
    if (context_ == ConversationViewModel::ServerContext)
        return QString();
    return QString::fromUtf8(peer_.uri());
}

PttService* ConversationViewController::ptt()
{
    return PttService::existingInstance();
}

MessageService* ConversationViewController::messages()
{
    return sharedMessages();
}

ChatMessageActions ConversationViewController::actions()
{
    // Built anew for each use, so it carries the message service that exists at that moment.
    return ChatMessageActions::forPttService(messages());
}

ConversationViewController::~ConversationViewController()
{
    // The sources of new work are cut off first: received messages, notifications, then the
    // subscriptions. Disposing also moves the generation on, so a scheduler task that starts
    // afterwards returns before it touches the model.
    if (MessageService* service = messages())
        service->removeObserver(receivedObserver_.get());
    NotificationCenter::defaultCenter().removeObserver(this);
    disposeReactiveSignals();
    alive_.reset(); // main-thread tasks queued by loads find the screen gone
    signalScheduler_.close();
}

void ConversationViewController::viewDidLoad()
{
    setTitle(viewModel_->title());
    list_ = new ChatListView(this);
    composer_ = new ChatComposer(this);
    composer_->setSender(viewModel_->senderId(), viewModel_->senderDisplayName());
    // The hook sees a paste before the text view does; shouldPaste answers false for a picture,
    // which is sent instead of inserted.
    composer_->textView()->setPasteHook([this](const QMimeData& source) { return shouldPaste(source); });
    // An empty strip below the composer, of no height at first. The growing behaviour gets it as
    // its bottom constraint, so a change of its height moves the composer and shrinks the list.
    keyboardSpacer_ = new QWidget(this);
    keyboardSpacer_->setObjectName("chatKeyboardRoom");
    keyboardSpacer_->setFixedHeight(0);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The stretch of 1 gives the list all the spare height; the composer and the strip below it
    // take only what they need.
    layout->addWidget(list_, 1);
    layout->addWidget(composer_);
    layout->addWidget(keyboardSpacer_);
    containerView_ = list_;

    growing_ = new GrowingTextViewBehavior(this);
    growing_->delay = kGrowingDelaySeconds;
    growing_->minimumTopOffset = kGrowingTopOffset;
    growing_->setParentView(this);
    growing_->setTextView(composer_->textView());
    growing_->heightConstraint = LayoutConstraint(composer_->textView());
    growing_->bottomConstraint = LayoutConstraint(keyboardSpacer_);

    // Called back while rows are painted, which means that showing a photo's row is also what
    // starts its download.
    list_->setConfigureCell([this](int row, PaintedChatCell& cell) { configureCell(row, cell); });
    connect(list_, &ChatListView::bubbleTapped, this, &ConversationViewController::bubbleTapped);
    connect(list_, &ChatListView::cellTapped, this, &ConversationViewController::cellTapped);
    connect(list_, &ChatListView::deleteRequested, this, &ConversationViewController::deleteRow);
    connect(composer_, &ChatComposer::leftButtonPressed, this, &ConversationViewController::chooseImage);
    connect(composer_, &ChatComposer::rightButtonPressed, this, &ConversationViewController::rightButtonPressed);

    if (viewModel_->shouldDisallowAttachingContent())
        composer_->removeLeftButton();
    // Hidden rather than left out, so methods that use the composer without a check still find
    // one.
    if (!viewModel_->inputBoxVisible())
        composer_->hide();
    registerNotificationListeners();
}

void ConversationViewController::viewWillAppear(bool)
{
    adjustToolbarForCallState();
    registerReactiveSignals();
    setTabBarHidden(true);
}

void ConversationViewController::viewDidAppear(bool)
{
    // The desktop list has no spring effect to turn off; an appearance loads the conversation.
    if (subscribed_)
        loadAfterAppearing();
}

void ConversationViewController::viewWillDisappear(bool)
{
    disposeReactiveSignals();
    setTabBarHidden(false);
}

void ConversationViewController::setTabBarHidden(bool hidden)
{
    // The nearest tab bar controller among the ancestors is used; a screen shown outside any tabs
    // is left as it is.
    for (QWidget* w = parentWidget(); w; w = w->parentWidget()) {
        if (auto* tabs = qobject_cast<TabBarController*>(w)) {
            tabs->tabBar()->setVisible(!hidden);
            return;
        }
    }
}

/* ---- subscriptions ---- */

void ConversationViewController::registerReactiveSignals()
{
    // A second appearance without a disappearance between would otherwise subscribe twice, and
    // each signal would load twice.
    if (subscribed_)
        return;
    subscribed_ = true;
    // Tasks keep the number they were queued under. If this registration is number 5, disposing
    // makes it 6, and a task still holding 5 does nothing, even after the screen has appeared
    // again as 7.
    const int generation = ++generation_;
    // Every set of `changed` (the current value first) loads, on the thread that set it.
    receivedSubscription_ = viewModel_->observeChanged(this, [this](bool changed) {
        // A load refused (the service is closing) counts nothing either.
        if (changed && fetchDataAfterSignalTriggeredUsingAnimation(0))
            updateBadge();
    });
    // A received message put in the list shows as one row more; once the store counts it
    // read (and for any received message of another conversation), the tab's badge follows.
    placedSubscription_ = viewModel_->observeReceived(this, [this](const QString& callId, bool read) {
        if (!read)
            onMain([this, callId] { showReceivedRow(callId); });
        else
            updateBadge();
    });
    // Sends and reports share one path through the scheduler; the flag tells them apart, since
    // only an announced send plays the sound.
    auto onScheduler = [this, generation](bool announcement) {
        signalScheduler_.async([this, generation, announcement] {
            if (generation_ != generation)
                return; // disposed since
            messageJustSent(announcement);
            fetchDataAfterSignalTriggeredUsingAnimation(0);
        });
    };
    NotificationCenter& center = NotificationCenter::defaultCenter();
    sentSubscription_ = center.addObserver(AppNotifications::kDidJustSendMessage, this,
                                           [onScheduler](const Notification&) { onScheduler(true); });
    reportSubscription_ = center.addObserver(AppNotifications::kDidReceiveMessageSendingReport, this,
                                             [onScheduler](const Notification&) { onScheduler(false); });
}

void ConversationViewController::disposeReactiveSignals()
{
    if (!subscribed_)
        return;
    subscribed_ = false;
    // Moved on before the observers are taken off, so a task queued by a last notification is
    // already stale.
    ++generation_;
    viewModel_->stopObservingChanged(receivedSubscription_);
    viewModel_->stopObservingChanged(placedSubscription_);
    NotificationCenter::defaultCenter().removeObserver(sentSubscription_);
    NotificationCenter::defaultCenter().removeObserver(reportSubscription_);
    receivedSubscription_ = placedSubscription_ = sentSubscription_ = reportSubscription_ = 0;
}

void ConversationViewController::registerNotificationListeners()
{
    NotificationCenter& center = NotificationCenter::defaultCenter();
    // Unlike the signals above, these stay on while the screen is hidden, so the composer follows
    // the call then too. The destructor ends them with removeObserver(this).
    for (const char* name : {AppNotifications::kDidEstablishCall, AppNotifications::kDidReceiveCallStatus,
                             AppNotifications::kDidHangupCall}) {
        center.addObserver(name, this, [this](const Notification&) {
            // On the main thread the composer changes at once; from any other thread the change is
            // posted, because widgets may only be touched there.
            if (isMainThread())
                receivedCallNotification();
            else
                onMain([this] { receivedCallNotification(); });
        });
    }
}

void ConversationViewController::receivedCallNotification()
{
    adjustToolbarForCallState();
}

/* ---- loads ---- */

void ConversationViewController::onMain(std::function<void()> task)
{
    // The task holds alive_ weakly, not the screen. The destructor resets alive_ on the main
    // thread, where the tasks also run, so a task that captures `this` either runs before the
    // destruction or not at all.
    std::weak_ptr<int> alive = alive_;
    runOnMain([alive, task] {
        if (alive.lock())
            task();
    });
}

void ConversationViewController::loadAfterAppearing()
{
    // Taken before queueing: a screen that disappears before the scheduler gets to the task loads
    // nothing.
    const int generation = generation_;
    signalScheduler_.async([this, generation] {
        if (generation_ != generation)
            return;
        // The rows are handed to the main thread, while the badge is updated right where the
        // completion runs.
        viewModel_->fetchData([this] {
            onMain([this] {
                reloadList();
                finishReceiving(true);
            });
            updateBadge(); // a load marks the conversation read
        });
    });
}

bool ConversationViewController::fetchDataAfterSignalTriggeredUsingAnimation(int)
{
    appLog("[ConversationViewController] Set previous model");
    // The result tells whether the model accepted the load, and the changed observer updates the
    // badge only if it did. Unlike in loadAfterAppearing, the completion leaves the badge to the
    // caller.
    return viewModel_->fetchData([this] {
        onMain([this] {
            appLog("[ConversationViewController] Set model");
            reloadList();
            finishReceiving(true);
            appLog("[ConversationViewController] Finished animation");
        });
        appLog("[ConversationViewController] End of fetch block");
    });
}

void ConversationViewController::updateBadge()
{
    if (AppShell* shell = appShell())
        shell->updateMessageTabBadge();
}

void ConversationViewController::messageJustSent(bool announcement)
{
    appLog("[ConversationViewController] Message just sent");
    // Placed before the early return, so that a sending report also wakes the changed observer and
    // reloads the conversation.
    viewModel_->setChanged(true);
    // Once per send: the announcement. The report of the same message plays nothing.
    if (!announcement)
        return;
    appLog("[ConversationViewController] Play message sent sound");
    PttService* service = ptt();
    if (service && service->audio())
        service->audio()->startEventSound(EventSoundMessageSent);
}

// The label depends on the message above, so a row must be built with its true predecessor;
// `above` is null for the first row.
ChatRow ConversationViewController::rowFor(const ChatMessagePtr& message, const ChatMessagePtr& above, int index) const
{
    ChatRow row;
    row.message = message;
    row.bubble = viewModel_->bubbleFor(message);
    if (ConversationViewModel::shouldDisplayTopLabel(message, above, index)) {
        // A sender without a display name is named by its address.
        const QString name = message->senderDisplayName();
        row.textAboveBubble = name.isEmpty() ? message->senderId() : name;
    }
    return row;
}

void ConversationViewController::reloadList()
{
    if (!list_)
        return;
    // One copy for the whole loop: a message placed by another thread meanwhile cannot shift the
    // indexes or the neighbours.
    const ChatMessageList messages = viewModel_->messages();
    std::vector<ChatRow> rows;
    rows.reserve(messages.size());
    // With three messages, row 0 is built with no predecessor and row 2 with messages[1].
    for (size_t i = 0; i < messages.size(); ++i)
        rows.push_back(rowFor(messages[i], i > 0 ? messages[i - 1] : nullptr, int(i)));
    list_->setRows(std::move(rows));
}

void ConversationViewController::showReceivedRow(const QString& callId)
{
    if (!list_)
        return;
    int index = -1;
    ChatMessagePtr above;
    // Index and predecessor come from the same lookup, so they fit each other even if the model
    // changes right after.
    const ChatMessagePtr message = viewModel_->messageWithCallId(callId, &index, &above);
    if (!message)
        return; // a load since has taken it out again
    // The list shows the model's rows; one that is not in step (a load's rows still on their
    // way) is shown whole.
    const bool inStep = index == list_->chatModel()->rowCount() || list_->callIdAt(index) == callId;
    // With 5 rows shown, index 5 is appended and index 3 is replaced if row 3 already has this
    // Call-ID. Index 7, or index 3 holding another message, means the list is behind the model and
    // is rebuilt.
    if (!inStep || !list_->applyRow(index, rowFor(message, above, index)))
        reloadList();
    finishReceiving(true);
}

void ConversationViewController::finishReceiving(bool)
{
    if (list_)
        list_->scrollToNewest();
}

void ConversationViewController::finishSending(bool)
{
    composer_->finishSending();
    // Shows what the model holds now; the announcement of the send starts the load that follows.
    reloadList();
    list_->scrollToNewest();
}

/* ---- the composer ---- */

bool ConversationViewController::isConnected() const
{
    PttService* service = ptt();
    // Any call the service knows for the peer counts as connected; its state is not looked at.
    return service && !service->callForContact(peer_).isNull();
}

void ConversationViewController::adjustToolbarForCallState()
{
    // Only a group needs a call before it can send, so other conversations keep the composer's own
    // button.
    if (context_ == ConversationViewModel::GroupContext)
        adjustToolbarForConnected(isConnected());
}

void ConversationViewController::adjustToolbarForConnected(bool connected)
{
    if (!composer_)
        return;
    // Each change of state installs a new button with its own label. The disabled colour is set
    // apart from the other two, so a button that cannot be pressed looks grey.
    auto* button = new QPushButton(localized(connected ? "MessagesViewer_Send" : "Initial_Connect"));
    button->setFlat(true);
    QPalette palette = button->palette();
    palette.setColor(QPalette::Active, QPalette::ButtonText, ConversationViewModel::blueBubbleColor());
    palette.setColor(QPalette::Inactive, QPalette::ButtonText, ConversationViewModel::blueBubbleColor());
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, ConversationViewModel::lightGrayBubbleColor());
    button->setPalette(palette);
    // May be null: viewDidLoad removes this button where attaching is not allowed.
    if (QToolButton* attach = composer_->leftButton())
        attach->setEnabled(connected);
    composer_->setRightButton(button);
    composer_->setRightButtonWidth(connected ? kConnectedButtonWidth : kConnectButtonWidth);
    // Without a call nothing can be typed, but text already in the composer stays for when the
    // call is up.
    composer_->textView()->setReadOnly(!connected);
    composer_->textView()->setPlaceholderText(connected ? ChatComposer::defaultPlaceholder()
                                                        : localized("MessagesViewer_Connect"));
    if (!connected)
        button->setEnabled(true); // works with an empty composer
}

void ConversationViewController::rightButtonPressed(const QString& text, const QString& senderId,
                                                    const QString& displayName, const QDateTime& date)
{
    // The call is looked up again at the press instead of going by the button's label, since it
    // may have begun or ended after the label was set.
    if (context_ != ConversationViewModel::GroupContext || isConnected()) {
        sendMessageWithText(text, senderId, displayName, date);
        return;
    }
    // The Connect button: the group call, also for a peer handed over as a plain contact
    // (which would place no call); the composer keeps its text.
    if (PttService* service = ptt())
        service->call(VelkGroup(peer_));
}

void ConversationViewController::sendMessageWithText(const QString& text, const QString&, const QString&,
                                                     const QDateTime&)
{
    if (!ChatComposer::isSendable(text))
        return; // blanks say nothing: they are not sent
    // Held in a variable so that constData() points to live bytes while the message is built.
    const QByteArray bytes = text.toUtf8();
    VelkMessage message;
    if (context_ == ConversationViewModel::GroupContext) {
        appLog(QString("Messages: Sending message '%1' to group: '%2'").arg(text, utf8(peer_.uri())));
        message = VelkTextMessage(peer_, VelkGroup(peer_), bytes.constData());
    } else if (context_ == ConversationViewModel::UserContext) {
        appLog(QString("Messages: Sending message '%1' to user: '%2'").arg(text, utf8(peer_.uri())));
        message = VelkTextMessage(peer_, bytes.constData());
    } else {
        // The server's conversation sends nothing; returning before finishSending leaves the
        // composer as it was.
        return;
    }
    if (MessageService* service = messages())
        service->send(BaseChatMessage::initWithVelkMessage(message, text, message.peer()));
    finishSending(true);
}

void ConversationViewController::didSelectImageForSending(const QImage& image)
{
    if (image.isNull())
        return;
    // The picture is stored first because the engine message carries the path of a file, not the
    // pixels.
    const QString path = RCSContentService::sharedInstance().storedImagePath(image);
    appLog(QString("Did select image for sending: %1x%2, localPath: %3").arg(image.width()).arg(image.height()).arg(path));
    if (path.isEmpty()) {
        // Nothing to upload: sending would only fail later, with the photo lost.
        appLog(AppLog::Warning, "[ConversationViewController] The picture could not be stored: not sent");
        if (AppShell* shell = appShell())
            shell->showInAppNotification(localized("MessagesViewer_NoImage"));
        return;
    }
    const QByteArray localPath = path.toUtf8();
    VelkMediaMessage message;
    if (context_ == ConversationViewModel::GroupContext) {
        appLog(QString("Messages: Sending image to group: '%1'").arg(utf8(peer_.uri())));
        message = VelkMediaMessage(VelkGroup(peer_), localPath.constData(), kPhotoMimeType);
    } else if (context_ == ConversationViewModel::UserContext) {
        appLog(QString("Messages: Sending image to user: '%1'").arg(utf8(peer_.uri())));
        message = VelkMediaMessage(VelkUser(peer_), localPath.constData(), kPhotoMimeType);
    } else {
        return;
    }
    if (MessageService* service = messages())
        service->send(BaseChatMessage::initWithVelkMediaMessage(message));
    finishSending(true);
}

bool ConversationViewController::shouldPaste(const QMimeData& source)
{
    // Content with both text and a picture counts as a picture. It is claimed even when it cannot
    // be stored, so the text view never receives it.
    if (!source.hasImage())
        return true;
    didSelectImageForSending(qvariant_cast<QImage>(source.imageData()));
    return false;
}

void ConversationViewController::chooseImage()
{
    auto* sheet = new QMenu(this);
    sheet->setObjectName("chatAttachSheet");
    // A source the device lacks gets no entry; with neither available, the sheet holds just
    // Cancel.
    if (ImagePickerController::isSourceTypeAvailable(ImagePickerController::Camera))
        sheet->addAction(localized("MessagesViewer_Camera"), this, [this] { openPicker(ImagePickerController::Camera); });
    if (ImagePickerController::isSourceTypeAvailable(ImagePickerController::PhotoLibrary))
        sheet->addAction(localized("MessagesViewer_Gallery"), this,
                         [this] { openPicker(ImagePickerController::PhotoLibrary); });
    sheet->addSeparator();
    sheet->addAction(localized("Messages_Cancel"));
    connect(sheet, &QMenu::aboutToHide, sheet, &QObject::deleteLater);
    attachSheet_ = sheet;
    // Without an attach button the sheet is placed by the composer itself. It opens upwards: with
    // the anchor's top at 700 and a sheet 120 high, the sheet's top is at 580.
    QWidget* anchor = composer_->leftButton() ? static_cast<QWidget*>(composer_->leftButton()) : composer_;
    sheet->popup(anchor->mapToGlobal(QPoint(0, 0)) - QPoint(0, sheet->sizeHint().height()));
}

QMenu* ConversationViewController::attachSheet() const
{
    // A sheet that has closed may still await its deferred deletion, so only a visible one is
    // returned.
    return attachSheet_ && attachSheet_->isVisible() ? attachSheet_.data() : nullptr;
}

void ConversationViewController::openPicker(ImagePickerController::SourceType source)
{
    // One picker at a time: the previous one is released before the pointer is taken over.
    if (imagePicker_)
        imagePicker_->deleteLater();
    imagePicker_ = new ImagePickerController(source, this);
    imagePicker_->setSelectionDelegate(this);
    imagePicker_->present(this);
}

/* ---- photos ---- */

bool ConversationViewController::needsDownload(const VelkMediaMessage& message)
{
    // A local name means the file is already here, and without a remote address there is nothing
    // to fetch; neither case needs a download.
    return !message.isNull() && utf8(message.localUrl()).isEmpty() && !utf8(message.remoteUrl()).isEmpty();
}

bool ConversationViewController::hasFailedDownload(const VelkMediaMessage& message) const
{
    // The mark counts only while the file is still missing, so an old entry has no effect once the
    // message has a local name.
    return needsDownload(message) && failedDownloads_.count(utf8(message.callId())) > 0;
}

void ConversationViewController::downloadVelkMediaMessageIfNeeded(const VelkMediaMessage& message)
{
    // A failed download is not started again by each paint of its row (each up to the size
    // limit, and a warning); a tap on the photo tries again.
    if (!needsDownload(message) || hasFailedDownload(message))
        return;
    // The completion needs a message of its own, as the row that started the download may be gone
    // by then.
    const VelkMediaMessage copy(message);
    std::weak_ptr<int> alive = alive_;
    // At most one download per address runs; the completion comes on the main thread.
    RCSContentService::sharedInstance().fetchVelkMediaMessage(copy, [this, alive, copy](const QUrl& file) {
        // Checked before any member is used, because the download can outlast the screen.
        if (!alive.lock())
            return;
        if (file.isEmpty()) {
            appLog("[ConversationViewController] Could not fetch from nil URL");
            failedDownloads_.insert(utf8(copy.callId()));
            if (list_)
                list_->viewport()->update(); // the photo's place offers to try again
            return;
        }
        VelkMediaMessage downloaded(copy);
        // Only the file's name is stored, without its directory. The change is made on a second
        // copy because the captured one is constant inside the lambda.
        downloaded.setLocalUrl(file.fileName().toUtf8().constData());
        if (MessageService* service = messages())
            service->update(BaseChatMessage::initWithVelkMediaMessage(downloaded));
        // After the update, so the load this starts reads the message with its file. While the
        // screen is hidden no observer is there to load; the next appearance does.
        viewModel_->setChanged(true);
    });
}

/* ---- the list ---- */

void ConversationViewController::configureCell(int row, PaintedChatCell& cell)
{
    const ChatRow* chatRow = list_->chatModel()->rowAt(row);
    if (!chatRow)
        return;
    const VelkMediaMessage media = chatRow->message->velkMediaMessage();
    // Comes before the check below, though a fetch normally ends later: its failure repaints the
    // list, and that paint writes the placeholder.
    downloadVelkMediaMessageIfNeeded(media);
    if (hasFailedDownload(media))
        cell.photoPlaceholder = localized("MessagesViewer_DownloadFailed");
    actions().configureForCell(chatRow->message, cell, this);
}

void ConversationViewController::retryDownload(const VelkMediaMessage& message)
{
    appLog("[ConversationViewController] Trying the photo's download again");
    // The mark has to go first, or downloadVelkMediaMessageIfNeeded would return at once. The
    // repaint then takes the failure text away.
    failedDownloads_.erase(utf8(message.callId()));
    downloadVelkMediaMessageIfNeeded(message);
    list_->viewport()->update();
}

void ConversationViewController::bubbleTapped(int row)
{
    appLog(QString("[ConversationViewController] Tapped message bubble: %1").arg(row));
    const ChatRow* chatRow = list_->chatModel()->rowAt(row);
    if (!chatRow)
        return;
    // A hold of its own on the message: chatRow points into the list's rows and would not survive
    // a reload set off by the tap.
    const ChatMessagePtr message = chatRow->message;
    // Tested ahead of everything else, so a tap on a photo that failed to download only tries
    // again and opens nothing.
    if (hasFailedDownload(message->velkMediaMessage())) {
        retryDownload(message->velkMediaMessage());
        return;
    }
    PaintedChatCell cell;
    // The same configuring as for painting, needed here because it gives the message the screen
    // that the sheet or preview opens on.
    actions().configureForCell(message, cell, this);
    // The real view is made only for a photo that may be previewed, and set before the tap is
    // handled, which passes it on as the preview's source.
    if (message->isMedia() && !message->velkMessage().isFailed())
        cell.media = list_->mediaViewForRow(row);
    actions().didTapOnCell(message, cell);
}

void ConversationViewController::cellTapped(int, const QPoint& point)
{
    appLog(QString("[ConversationViewController] Tapped cell at {%1, %2}!").arg(point.x()).arg(point.y()));
}

void ConversationViewController::deleteRow(int row)
{
    const ChatRow* chatRow = list_->chatModel()->rowAt(row);
    if (!chatRow)
        return; // no such row: nothing is removed
    // By the message itself: the model's list may have been reloaded since the row was shown.
    viewModel_->removeMessage(chatRow->message);
    // Comes last: removing the row ends the life of what chatRow points to, and removeMessage
    // still needs its message.
    list_->chatModel()->removeRowAt(row);
}
