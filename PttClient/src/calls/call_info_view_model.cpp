#include "call_info_view_model.h"

#include "contact_details_view_controller.h"
#include "contact_details_view_model.h"
#include "string_table.h"

CallInfoViewModel::CallInfoViewModel(const VelkList<VelkUser>& participants, QObject* parent)
    : UserListViewModel(participants, QString(), false, false, parent)
{
    // The base's constructor runs its own configure(): a constructor never reaches an override.
    configure();
}

void CallInfoViewModel::configure()
{
    setTitle(localized("CallDetail_CallInformation"));
}

BaseViewController* CallInfoViewModel::detailsViewControllerForCellAtRow(int)
{
    // The row's user becomes the screen's model once the contacts area has the user details
    // model; until then the screen opens without one, as it does for an empty user.
    return new ContactDetailsViewController;
}
