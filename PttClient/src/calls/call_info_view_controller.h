#ifndef PTT_CALL_INFO_VIEW_CONTROLLER_H
#define PTT_CALL_INFO_VIEW_CONTROLLER_H

#include <QPointer>

#include "contacts_view_controller.h"
#include "velk.h"

class CallInfoHeader;
class CallInfoViewModel;
class QTimer;

/* One call's information: a header with its name, type, participant count, state and running
 * time, refreshed every second from the screen's own handle of the call, and the call's
 * participants as user rows, reloaded on every call user status notification (whichever call
 * changed). Nothing closes the screen when the call ends. No add button and no refresh: the
 * rows come from the call alone. Main thread. */
class CallInfoViewController : public ContactsViewController {
    Q_OBJECT
public:
    static constexpr int kHeaderHeight = 100;

    explicit CallInfoViewController(const VelkCall& call, QWidget* parent = nullptr);
    ~CallInfoViewController() override;

    const VelkCall& managedCall() const { return managedCall_; }
    CallInfoViewModel* callInfoViewModel() const { return model_; }
    /* The header shown now (the table makes a new one on each reload); null before the first
     * layout. */
    CallInfoHeader* callInfoHeader() const;
    QTimer* tickTimer() const { return tickTimer_; }

    void registerTimers();
    void unregisterTimers();
    void timerTick();

    // One section of entity rows (the base's), under the header; every row highlights.
    int heightForHeader(TableView* table, int section) override;
    QWidget* viewForHeader(TableView* table, int section) override;
    void didSelectRow(TableView* table, const IndexPath& indexPath) override;

protected:
    void viewDidLoad() override;
    void registerReactiveBindings() override;

private:
    void reloadParticipants();

    VelkCall managedCall_;
    CallInfoViewModel* model_;
    QTimer* tickTimer_ = nullptr;
    QPointer<CallInfoViewController> self_;
};

#endif
