#ifndef PTT_CALL_INFO_VIEW_MODEL_H
#define PTT_CALL_INFO_VIEW_MODEL_H

#include "user_list_view_model.h"

/* The participants of one call as user rows with their call and message buttons, titled
 * "CallDetail_CallInformation"; neither deletable nor selectable. A row opens the user's
 * details. Main thread. */
class CallInfoViewModel : public UserListViewModel {
    Q_OBJECT
public:
    explicit CallInfoViewModel(const VelkList<VelkUser>& participants, QObject* parent = nullptr);

    void configure() override;
    bool shouldHideCellButtons() const override { return false; }
    BaseViewController* detailsViewControllerForCellAtRow(int row) override;
};

#endif
