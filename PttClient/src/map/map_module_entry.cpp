#include "map_module_entry.h"

#include "app_manager.h" // the user handle as a QVariant
#include "map_view_controller.h"

extern "C" Q_DECL_EXPORT BaseViewController* ptt_map_make_screen(const QVariantMap& arguments)
{
    return new MapViewController(arguments.value("user").value<VelkUser>());
}
