/*
 * Stamps the code into an event's data and forwards visits; null events visit nothing.
 */
#include "velk_event.h"

VelkEvent::VelkEvent(VelkEventData* data, int code) : d(data)
{
    if (data)
        data->type = code;
}

void VelkEvent::accept(VelkEventVisitor& visitor) const
{
    if (d)
        d->accept(visitor);
}
