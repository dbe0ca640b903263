/*
 * Fills the calls tab's texts and flags and copies the call list, so that views read rows from a
 * fixed snapshot. The constructor ends in reload, which asks service() for the identity and the
 * calls, and settings() for the emergency feature. Both getters resolve their source on first use
 * and keep it in a member. The row methods read only the snapshot, so a row number holds until the
 * next reload.
 */
#include "calls_view_model.h"

#include "app_log.h"
#include "ptt_service.h"
#include "settings_service.h"
#include "string_table.h"
#include "utils.h"

/* The program's store: PttService's queries, read on the caller's thread. */
class CallsViewModel::PttServiceStore : public CallsDataStore {
public:
    VelkList<VelkCall> loadCallList() const override
    {
        PttService* service = PttService::existingInstance();
        // Without a PttService the list is empty, so the tab shows its empty view.
        return service ? service->loadCallList() : VelkList<VelkCall>();
    }
    VelkUser myself() const override
    {
        PttService* service = PttService::existingInstance();
        return service ? service->myself() : VelkUser();
    }
};

CallsViewModel::CallsViewModel(QObject* parent, const CallsDataStore* service, SettingsService* settings)
    : QObject(parent), service_(service), settings_(settings)
{
    title_ = localized("MainCall_Calls");
    Q_EMIT titleChanged();
    reload();
}

CallsViewModel::~CallsViewModel()
{
    // Null when the caller passed a store: that one stays the caller's and is not deleted here.
    delete ownStore_;
}

const CallsDataStore* CallsViewModel::service()
{
    if (!service_) {
        ownStore_ = new PttServiceStore;
        service_ = ownStore_;
    }
    return service_;
}

SettingsService* CallsViewModel::settings()
{
    if (!settings_) {
        PttService* service = PttService::sharedInstance();
        // A null result is not kept as final: the next call asks PttService again.
        settings_ = service ? service->settings() : nullptr;
    }
    return settings_;
}

void CallsViewModel::reload()
{
    const VelkUser me = service()->myself();
    nameString_ = QString("%1 %2").arg(localized("Calls_ConnectedAs"), QString::fromUtf8(me.name()));
    Q_EMIT nameStringChanged();
    uriString_ = QString("( %1 )").arg(QString::fromUtf8(me.uri()));
    Q_EMIT uriStringChanged();
    noActiveCallsString_ = localized("Calls_NoActiveCalls");
    Q_EMIT noActiveCallsStringChanged();
    selectContactsString_ = localized("Calls_SelectContacts");
    Q_EMIT selectContactsStringChanged();

    // A list of our own: the engine's list goes on changing until the next reload.
    const VelkList<VelkCall> current = service()->loadCallList();
    VelkList<VelkCall> calls;
    for (int i = 0; i < current.size(); ++i)
        calls.append(current.at(i));
    // Replaced before the signals below, so a handler of hasNoCallsChanged reads the new rows and
    // count, which has no signal of its own.
    calls_ = calls;

    hasNoCalls_ = calls_.size() == 0;
    Q_EMIT hasNoCallsChanged();
    SettingsService* store = settings();
    // Shown only with a call present and the feature set: two calls with the feature give false,
    // two calls without settings give true.
    emergencyButtonHidden_ = hasNoCalls_ || !(store && store->isSet(VELK_SETTINGS_PREEMPT_FEATURE));
    Q_EMIT emergencyButtonHiddenChanged();
    appLog(QString::asprintf("[CallsViewModel] Reloaded CallsViewModel (count: %d)", count()));
}

QString CallsViewModel::productName() const
{
    // The program's name as its window shows it, not the name of its files.
    return localized("App_Title");
}

VelkCall CallsViewModel::callAtRow(int row) const
{
    return calls_.at(row);
}

QString CallsViewModel::callAtRowDisplayName(int row) const
{
    // Checked here because at() throws outside the list; a view asking for a stale row gets an
    // empty text instead.
    if (row < 0 || row >= count())
        return QString();
    const VelkCall call = calls_.at(row);
    switch (call.type()) {
    case VELK_CALL_TYPE_ADHOC:
        return localized("CallName_One2Many");
    case VELK_CALL_TYPE_ONE_TO_ONE: {
        // An incoming call is named by its caller, an outgoing one by whom it was made to.
        if (call.isIncoming())
            return Utils::contactDisplayName(call.user());
        // The called user is the first invited one; a call without any shows its peer.
        const VelkList<VelkUser> invited = call.participants();
        return Utils::contactDisplayName(invited.size() > 0 ? invited.at(0) : call.user());
    }
    default:
        return Utils::contactDisplayName(call.contact());
    }
}
