#ifndef PTT_MESSAGES_VIEW_CONTROLLER_H
#define PTT_MESSAGES_VIEW_CONTROLLER_H

#include <memory>

#include <QPointer>

#include "base_table_view_controller.h"
#include "velk.h"

class MessageService;
class MessagesViewModel;
class QToolButton;
class SegmentedControl;

/* The conversations tab: one row per conversation with a user, a group or the service's
 * administrator, filtered by the tabs over the list (all, users, groups). The list reloads at
 * each appearance, on Refresh (the button or F5) and on a change of filter; a message that
 * arrives while the screen follows the message service (from its loading until it goes off
 * screen, and again from each appearance) reloads its conversation's row. A click opens the conversation; Delete (key or row
 * menu, then the Delete button) deletes the whole conversation from the store. Main thread. */
class MessagesViewController : public BaseTableViewController {
    Q_OBJECT
public:
    /* Without a service the program's PttService's is used. */
    explicit MessagesViewController(QWidget* parent = nullptr, MessageService* service = nullptr);
    ~MessagesViewController() override;

    MessagesViewModel* viewModel() const { return viewModel_; }
    QWidget* filterView() const { return filterView_; }
    SegmentedControl* filterControl() const { return filterControl_; }
    QToolButton* refreshControl() const { return refreshControl_; }
    bool isRefreshing() const { return refreshing_; }
    /* Whether the screen is registered with the message service now. */
    bool isObservingMessages() const;

    void filterControlPickOne(int segment);
    void openConversationWithServer();
    void openConversationWithUser(const VelkUser& user);
    void openConversationWithGroup(const VelkGroup& group);
    void openConversationWithPeer(const VelkContact& peer, int context);

    /* What the message service's observer calls do here, on the main thread: the message's
     * conversation is read again into its row. */
    void receivedMessage(const VelkMessage& message);

    // TableViewDataSource, TableViewDelegate
    int numberOfSections(TableView* table) override;
    int numberOfRows(TableView* table, int section) override;
    TableViewCell* cellForRow(TableView* table, const IndexPath& indexPath) override;
    bool canEditRow(TableView* table, const IndexPath& indexPath) override;
    void commitDelete(TableView* table, const IndexPath& indexPath) override;
    int heightForRow(TableView* table, const IndexPath& indexPath) override;
    void didSelectRow(TableView* table, const IndexPath& indexPath) override;

Q_SIGNALS:
    /* The user asked for a reload (the refresh button or F5). */
    void refreshStarted();
    /* A load, or a received message's row, finished and the table shows the rows. */
    void reloaded();

protected:
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;

private:
    class Observer;

    void buildFilterView();
    void registerReactiveBindings();
    void beginObservingMessages();
    void endObservingMessages();
    void load();
    void refreshRequested();

    MessageService* messageService() const;

    MessageService* givenService_;
    MessagesViewModel* viewModel_ = nullptr;
    QWidget* filterView_ = nullptr;
    SegmentedControl* filterControl_ = nullptr;
    QToolButton* refreshControl_ = nullptr;
    QPointer<QObject> dataSubscription_;
    std::shared_ptr<Observer> observer_;
    // The service the screen is registered with; a new one (the program's restarted) has
    // no registration of it.
    MessageService* registeredWith_ = nullptr;
    bool refreshing_ = false;
};

#endif
