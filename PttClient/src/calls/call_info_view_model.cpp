#include "call_info_view_model.h"

#include "app_manager.h" // VelkUser as a screen argument
#include "screen_registry.h"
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

BaseViewController* CallInfoViewModel::detailsViewControllerForCellAtRow(int row)
{
    // A row without a user opens nothing: a details screen without its user would show nothing
    // to act on.
    const VelkUser user = userForRow(row);
    if (user.isNull())
        return nullptr;
    // The contacts area makes the screen; a participant who is no contact opens as one to add.
    return ScreenRegistry::shared().make("ContactDetailsViewController",
                                         {{"user", QVariant::fromValue(VelkUser::copyOf(user))}, {"editable", true}});
}
