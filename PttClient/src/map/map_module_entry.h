#ifndef PTT_MAP_MODULE_ENTRY_H
#define PTT_MAP_MODULE_ENTRY_H

#include <QVariantMap>

class BaseViewController;

/* What the program finds in the map module by name, once it has loaded it. */
#define PTT_MAP_MAKE_SCREEN_SYMBOL "ptt_map_make_screen"

/* A new map screen, owned by the caller: the one-user map when `arguments` hold a "user"
 * (VelkUser), the map tab's otherwise. Main thread. */
extern "C" BaseViewController* ptt_map_make_screen(const QVariantMap& arguments);
using PttMapMakeScreen = BaseViewController* (*)(const QVariantMap& arguments);

#endif
