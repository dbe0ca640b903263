/*
 * Shows the list of conversations, keeps it current and opens the one chosen. The view model holds
 * the rows; filter changes, refreshes and its changed flag lead to load, which fetches the data
 * and then reloads the table, while a single incoming message is applied to the model directly.
 * Messages arrive through the observer, which passes them from the engine's thread to the main
 * thread. Loading is tied to dataSubscription_, which exists from one appearance to the next
 * disappearance, and its absence tells receivedMessage to leave the work to the next load.
 */
#include "messages_view_controller.h"

#include <QAction>
#include <QHBoxLayout>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include "app_log.h"
#include "app_manager.h" // the contact types as QVariant values
#include "binding.h"
#include "main_queue.h"
#include "message_group_cell.h"
#include "message_service.h"
#include "messages_view_model.h"
#include "navigation_controller.h"
#include "screen_registry.h"
#include "segmented_control.h"
#include "string_table.h"

/* The screen's registration with the message service, which holds its observers weakly and
 * calls them on the engine's thread. The log line is written there; the news goes on to the
 * screen on the main thread, where `screen` is read and cleared. */
class MessagesViewController::Observer : public MessageServiceObserver,
                                         public std::enable_shared_from_this<MessagesViewController::Observer> {
public:
    explicit Observer(MessagesViewController* screen) : screen(screen) {}

    void receivedTextMessage(const VelkTextMessage& m) override { tell("[MessageViewController] Received text message", m); }
    void receivedCallbackRequest(const VelkCallbackRequest& m) override
    {
        tell("[MessageViewController] Received callback request", m);
    }
    void receivedGroupAdvert(const VelkGroupAdvert& m) override { tell("[MessageViewController] Received groupad", m); }
    void receivedMediaAdvert(const VelkMediaMessage& m) override { tell("[MessageViewController] Received media", m); }

    MessagesViewController* screen; // main thread only

private:
    // Both captures are by value: self keeps the observer alive until the queued call has run,
    // even if the screen lets go of it, and message outlives the caller's reference.
    // shared_from_this works because the screen creates the observer with make_shared.
    void tell(const char* line, const VelkMessage& message)
    {
        appLog(line);
        std::shared_ptr<Observer> self = shared_from_this();
        runOnMain([self, message] {
            // Tested when the call runs, not when it is queued, since the screen may be destroyed
            // in between.
            if (self->screen)
                self->screen->receivedMessage(message);
        });
    }
};

MessagesViewController::MessagesViewController(QWidget* parent, MessageService* service)
    : BaseTableViewController(parent), givenService_(service), observer_(std::make_shared<Observer>(this))
{
    setObjectName("MessagesViewController");
}

MessagesViewController::~MessagesViewController()
{
    appLog("[MessagesViewController] Releasing");
    endObservingMessages();
    observer_->screen = nullptr; // news still queued for the main thread finds no screen
}

/* ---- life cycle ---- */

void MessagesViewController::viewDidLoad()
{
    BaseTableViewController::viewDidLoad();
    // Created first: the registration takes its service from the model, and the titles and the
    // table's rows are read from it.
    viewModel_ = new MessagesViewModel(this, givenService_);
    buildFilterView();
    // Registered before the first appearance, so a message arriving until then is noted through
    // the model's changed flag.
    beginObservingMessages();
    filterControl_->setTitles(viewModel_->tabs());
    setTitle(viewModel_->title());
    tableView()->reloadData();
}

void MessagesViewController::buildFilterView()
{
    filterView_ = new QWidget(this);
    filterView_->setObjectName("filterView");
    filterControl_ = new SegmentedControl(filterView_);
    filterControl_->setObjectName("filterControl");
    connect(filterControl_, &SegmentedControl::valueChanged, this, &MessagesViewController::filterControlPickOne);
    // The desktop's pull-to-refresh: a button beside the filter, and F5.
    refreshControl_ = new QToolButton(filterView_);
    refreshControl_->setObjectName("refreshControl");
    refreshControl_->setIcon(style()->standardIcon(QStyle::SP_BrowserReload));
    refreshControl_->setToolTip(localized("ConversationList_Refresh"));
    refreshControl_->setAutoRaise(true);
    connect(refreshControl_, &QToolButton::clicked, this, &MessagesViewController::refreshRequested);
    auto* refreshShortcut = new QAction(this);
    refreshShortcut->setShortcut(QKeySequence::Refresh);
    // F5 works while the focus is on this screen or one of its children, and not elsewhere in the
    // window.
    refreshShortcut->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    connect(refreshShortcut, &QAction::triggered, this, &MessagesViewController::refreshRequested);
    // The shortcut has no effect until its action has been added to a widget.
    addAction(refreshShortcut);

    auto* row = new QHBoxLayout(filterView_);
    row->setContentsMargins(10, 8, 6, 8);
    // The stretches on both sides centre the filter in the space left of the refresh button.
    row->addStretch();
    row->addWidget(filterControl_);
    row->addStretch();
    row->addWidget(refreshControl_);
    // The cast is unchecked: it relies on the base class having given the screen a QVBoxLayout.
    // Index 0 puts the filter above what is already there.
    static_cast<QVBoxLayout*>(layout())->insertWidget(0, filterView_);
}

void MessagesViewController::viewWillAppear(bool animated)
{
    BaseTableViewController::viewWillAppear(animated);
    appLog("[MessagesViewController] Will Appear");
    registerReactiveBindings();
    beginObservingMessages();
}

void MessagesViewController::viewWillDisappear(bool animated)
{
    BaseTableViewController::viewWillDisappear(animated);
    appLog("[MessagesViewController] Will Disappear");
    endObservingMessages();
    // Ends the refresh connection and the bindings together, since this object is the context of
    // all three.
    delete dataSubscription_.data();
}

MessageService* MessagesViewController::messageService() const
{
    // Before viewDidLoad there is no model, so the service given to the constructor is the answer.
    return viewModel_ ? viewModel_->service() : givenService_;
}

bool MessagesViewController::isObservingMessages() const
{
    // Compared with the current service as well, so a registration with another one does not
    // count.
    return registeredWith_ && registeredWith_ == messageService();
}

/* One registration at a time: a second one would have every message load the list twice. */
void MessagesViewController::beginObservingMessages()
{
    MessageService* service = messageService();
    if (!service || registeredWith_ == service)
        return;
    // The service does not keep the observer alive; observer_ does, so it has to last as long as
    // the registration.
    service->addObserver(observer_);
    registeredWith_ = service;
}

void MessagesViewController::endObservingMessages()
{
    // A service that has gone meanwhile took its registrations with it.
    if (isObservingMessages())
        registeredWith_->removeObserver(observer_.get());
    // Cleared in either case, so the next appearance registers again.
    registeredWith_ = nullptr;
}

/* ---- loading ---- */

void MessagesViewController::registerReactiveBindings()
{
    // Drops the previous set first: if the screen appears twice without disappearing, each refresh
    // would otherwise load the list twice.
    delete dataSubscription_.data();
    dataSubscription_ = new QObject(this);
    // Each one is a load of its own, the current values at once (the appearance's loads).
    connect(this, &MessagesViewController::refreshStarted, dataSubscription_, [this] { load(); });
    bind<int>(viewModel_, "filterType", dataSubscription_, [this](int) { load(); });
    bind<bool>(viewModel_, "changed", dataSubscription_, [this](bool) { load(); });
}

void MessagesViewController::load()
{
    // The fetch may finish after the screen has been destroyed, so the callback holds a guarded
    // pointer instead of a plain this.
    QPointer<MessagesViewController> self(this);
    viewModel_->fetchData([self] {
        if (!self)
            return;
        self->tableView()->reloadData();
        // Whichever load finishes first ends the refresh state, including one started by a filter
        // change.
        self->refreshing_ = false;
        self->refreshControl_->setDown(false);
        Q_EMIT self->reloaded();
    });
}

void MessagesViewController::refreshRequested()
{
    refreshing_ = true;
    // Keeps the button looking pressed until a load completes, also when the refresh came from F5.
    refreshControl_->setDown(true);
    Q_EMIT refreshStarted();
}

void MessagesViewController::receivedMessage(const VelkMessage& message)
{
    if (!viewModel_)
        return;
    // No subscription means the screen has not appeared yet, or has disappeared with this message
    // still queued.
    if (!dataSubscription_) {
        viewModel_->setChanged(true); // not loaded yet: the appearance's load reads it
        return;
    }
    // One message changes one row: a list of thousands is not read again for it.
    viewModel_->applyReceivedMessage(message);
    tableView()->reloadData();
    Q_EMIT reloaded();
}

void MessagesViewController::filterControlPickOne(int segment)
{
    // The numbers are positions in the model's tabs(), so the order there must match: 1 for users,
    // 2 for groups, anything else for all. Nothing is loaded here; the binding on filterType does
    // that.
    switch (segment) {
    case 1:
        appLog("Display Users only!");
        viewModel_->setFilterType(MessagesViewModel::UserConversations);
        break;
    case 2:
        appLog("Display Groups only!");
        viewModel_->setFilterType(MessagesViewModel::GroupConversations);
        break;
    default:
        appLog("Display all!");
        viewModel_->setFilterType(MessagesViewModel::AllConversations);
        break;
    }
}

/* ---- the table ---- */

int MessagesViewController::numberOfSections(TableView*)
{
    return 1;
}

int MessagesViewController::numberOfRows(TableView*, int)
{
    // The table may ask before viewDidLoad has made the model; it then has no rows.
    return viewModel_ ? viewModel_->count() : 0;
}

TableViewCell* MessagesViewController::cellForRow(TableView* table, const IndexPath& indexPath)
{
    // With three conversations the valid rows are 0 to 2, so row 3 gives null.
    if (!viewModel_ || indexPath.row >= viewModel_->count())
        return nullptr; // the list changed between the table's questions: no row to show
    // The unchecked cast holds as long as cells of no other class are queued under this
    // identifier.
    auto* cell = static_cast<MessageGroupCell*>(table->dequeueReusableCell(MessageGroupCell::kReuseIdentifier));
    if (!cell)
        cell = new MessageGroupCell;
    cell->loadContentFrom(viewModel_->getMessageForIndex(indexPath.row),
                          long(viewModel_->getUnreadCountForIndex(indexPath.row)));
    return cell;
}

bool MessagesViewController::canEditRow(TableView*, const IndexPath&)
{
    return true;
}

void MessagesViewController::commitDelete(TableView* table, const IndexPath& indexPath)
{
    // A row that is no longer there takes nothing with it.
    if (viewModel_ && viewModel_->deleteMessageAtIndex(indexPath.row))
        table->reloadData();
}

int MessagesViewController::heightForRow(TableView*, const IndexPath&)
{
    return MessageGroupCell::kHeight;
}

void MessagesViewController::didSelectRow(TableView*, const IndexPath& indexPath)
{
    // The row's party is a plain contact; the context of its last message decides whether it is
    // opened as a group or a user. Any other context opens the server conversation, which does not
    // use the party.
    const VelkContact party = viewModel_->getSenderForIndex(indexPath.row);
    const VelkMessage message = viewModel_->getMessageForIndex(indexPath.row);
    switch (message.context()) {
    case VELK_MESSAGE_CONTEXT_GROUP:
        openConversationWithGroup(VelkGroup(party));
        break;
    case VELK_MESSAGE_CONTEXT_USER:
        openConversationWithUser(VelkUser(party));
        break;
    default:
        openConversationWithServer();
        break;
    }
}

/* ---- opening a conversation ---- */

void MessagesViewController::openConversationWithServer()
{
    // The server conversation has no peer, so an empty contact is passed and the context alone
    // identifies it.
    openConversationWithPeer(VelkContact(), VELK_MESSAGE_CONTEXT_SERVER);
}

void MessagesViewController::openConversationWithUser(const VelkUser& user)
{
    openConversationWithPeer(user, VELK_MESSAGE_CONTEXT_USER);
}

void MessagesViewController::openConversationWithGroup(const VelkGroup& group)
{
    openConversationWithPeer(group, VELK_MESSAGE_CONTEXT_GROUP);
}

void MessagesViewController::openConversationWithPeer(const VelkContact& peer, int context)
{
    appLog(QString("Messages: Open conversations for: %1 <%2>")
               .arg(QString::fromUtf8(peer.name()), QString::fromUtf8(peer.uri())));
    // The screen is made by name, so the keys "peer" and "context" have to match what it reads,
    // and a null result must be expected.
    BaseViewController* conversation = ScreenRegistry::shared().make(
        "ConversationViewController", {{"peer", QVariant::fromValue(peer)}, {"context", context}});
    NavigationController* navigation = navigationController();
    if (!conversation || !navigation) {
        // Without a navigation controller nothing takes over the new screen, so it is freed here;
        // deleting null does nothing.
        delete conversation;
        return;
    }
    // At most one conversation above the list.
    if (navigation->viewControllers().size() > 1)
        navigation->popToViewController(this, false);
    // With the list and chat A on the stack, opening B first drops A without animation, then
    // pushes B, leaving the list and B. Going back from B therefore leads to the list.
    navigation->pushViewController(conversation, true);
}
