/*
 * Shows one call's participants under a header that is rebuilt every second. Two paths refresh the
 * table: the timer only reloads it, which makes a new header with the current time and state,
 * while a user status notification first gives the model a fresh participant list. Both hop to the
 * main queue and check a guarded pointer there, as the screen may be gone by the time the work
 * runs. The timer starts in the constructor and, like the observer, is removed in the destructor.
 */
#include "call_info_view_controller.h"

#include <QTimer>

#include "app_log.h"
#include "app_notifications.h"
#include "call_info_header.h"
#include "call_info_view_model.h"
#include "contact_details_view_controller.h"
#include "contact_details_view_model.h"
#include "main_queue.h"
#include "navigation_controller.h"
#include "notification_center.h"

// The cast to CallInfoViewModel relies on the base handing back the very model it is given here.
CallInfoViewController::CallInfoViewController(const VelkCall& call, QWidget* parent)
    : ContactsViewController(new CallInfoViewModel(call.participantUris()), parent),
      managedCall_(call),
      model_(static_cast<CallInfoViewModel*>(viewModel())),
      self_(this)
{
    setObjectName("CallInfoViewController");
    registerTimers();
}

CallInfoViewController::~CallInfoViewController()
{
    unregisterTimers();
    // Before this part of the screen goes: waits for a delivery under way on another thread.
    NotificationCenter::defaultCenter().removeObserver(this);
}

void CallInfoViewController::registerTimers()
{
    // A child of the screen: it never keeps the screen alive and stops when the screen goes.
    tickTimer_ = new QTimer(this);
    tickTimer_->setInterval(1000);
    connect(tickTimer_, &QTimer::timeout, this, &CallInfoViewController::timerTick);
    tickTimer_->start();
}

void CallInfoViewController::unregisterTimers()
{
    // Allows a second call, such as the destructor's after an earlier explicit one.
    if (!tickTimer_)
        return;
    tickTimer_->stop();
    delete tickTimer_;
    tickTimer_ = nullptr;
}

void CallInfoViewController::timerTick()
{
    // The queued work captures a copy of the pointer rather than this, so it does nothing once the
    // screen is destroyed.
    QPointer<CallInfoViewController> self = self_;
    runOnMain([self] {
        if (self)
            self->tableView()->reloadData();
    });
}

void CallInfoViewController::viewDidLoad()
{
    ContactsViewController::viewDidLoad();
    // The rows come from the call alone: nothing to add and nothing to refresh here.
    buttonBar()->hide();
}

void CallInfoViewController::registerReactiveBindings()
{
    // The callback may arrive on another thread, so it only passes the pointer on; the pointer is
    // tested on the main queue.
    NotificationCenter::defaultCenter().addObserver(AppNotifications::kDidChangeCallUserStatus, this,
                                                    [self = self_](const Notification&) {
                                                        runOnMain([self] {
                                                            if (self)
                                                                self->reloadParticipants();
                                                        });
                                                    });
}

void CallInfoViewController::reloadParticipants()
{
    appLog("[CallInfoViewController] Reloading participant list");
    // The model holds its own list, so it must be replaced before the table reloads, or the old
    // rows would be drawn again.
    model_->reloadWithList(managedCall_.participantUris());
    tableView()->reloadData();
}

CallInfoHeader* CallInfoViewController::callInfoHeader() const
{
    return qobject_cast<CallInfoHeader*>(tableView()->headerView(0));
}

int CallInfoViewController::heightForHeader(TableView*, int)
{
    // Kept equal to CallInfoHeader::kHeight, the fixed height of the widget made below; change
    // both together.
    return kHeaderHeight;
}

QWidget* CallInfoViewController::viewForHeader(TableView*, int)
{
    auto* header = new CallInfoHeader;
    // Filled on creation, since each reload replaces the header instead of updating it.
    header->loadContent(VelkCall(managedCall_));
    return header;
}

void CallInfoViewController::didSelectRow(TableView*, const IndexPath& indexPath)
{
    // Null for a row without a user; the tap is then ignored.
    BaseViewController* details = model_->detailsViewControllerForCellAtRow(indexPath.row);
    if (!details)
        return;
    if (auto* contactDetails = qobject_cast<ContactDetailsViewController*>(details))
        contactDetails->setEditable(true);
    // Without a navigation controller nothing would take the new screen, so it is deleted here.
    if (NavigationController* navigation = navigationController())
        navigation->pushViewController(details, true);
    else
        delete details;
}
