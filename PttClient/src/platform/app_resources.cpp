#include "app_resources.h"

#include <QtGlobal>

static void initResources()
{
    // The resource file is generated from PttClient/resources/ at configure time.
    Q_INIT_RESOURCE(ptt_resources);
}

void initApplicationResources()
{
    static const bool done = (initResources(), true);
    (void)done;
}
