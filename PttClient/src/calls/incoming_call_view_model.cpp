#include "incoming_call_view_model.h"

#include "string_table.h"
#include "utils.h"

IncomingCallViewModel::IncomingCallViewModel(const VelkCall& call, QObject* parent)
    : QObject(parent),
      callerName_(callerNameOf(call)),
      callType_(Utils::enumToString("VelkCallType", Utils::shownCallType(call))),
      title_(localized("IncomingCall_IncomingCall"))
{
}

QString IncomingCallViewModel::callerNameOf(const VelkCall& call)
{
    switch (call.type()) {
    case VELK_CALL_TYPE_ADHOC:
    case VELK_CALL_TYPE_ONE_TO_MANY_TO_ONE:
    case VELK_CALL_TYPE_PREARRANGED:
        return localized("CallName_One2ManyFromWhom") + Utils::contactDisplayName(call.user());
    default:
        // A SIP client may call without a display name: its user part names it, as the
        // desktop notice does.
        return Utils::contactDisplayName(call.contact());
    }
}
