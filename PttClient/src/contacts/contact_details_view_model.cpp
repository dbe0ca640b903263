/*
 * Keeps the state behind a contact details screen and announces each change by a signal, so that
 * bound widgets follow. The pending-call flag drives the call button: bindings made in the
 * constructor turn it into an image and a command, either call or hang up. The call itself is
 * looked up in the service by contact, and reloadCallStatus brings flag, text and command in line
 * with the result. The edit mode chooses which of two row lists the table sees.
 */
#include "contact_details_view_model.h"

#include "app_log.h"
#include "base_view_controller.h"
#include "binding.h"
#include "ptt_service.h"
#include "string_table.h"

namespace {

// Stores a value and emits its signal only when it differs, so setting the same value again causes
// no updates. The field is written before the signal, so a listener that reads the getter sees the
// new value.
template <typename T, typename Signal>
void assign(ContactDetailsViewModel* model, T& field, const T& value, Signal signal)
{
    if (field == value)
        return;
    field = value;
    Q_EMIT(model->*signal)();
}

} // namespace

ContactDetailsViewModel::ContactDetailsViewModel(QObject* parent) : QObject(parent)
{
    changed_ = false;
    // The commands belong to the model; their blocks hold it only as long as it lives.
    callCommand_ = new Command([this] { call(); }, this);
    hangupCommand_ = new Command([this] { hangup(); }, this);
    // The call button's image and command follow the pending call at once; its text only at
    // the next reloadCallStatus.
    bind<bool>(this, "callPending", this, [this](bool pending) {
        setCallButtonImage(pending ? QStringLiteral("button-hangup-large") : QStringLiteral("button-call-large"));
    });
    // While a call is pending, a press of the button hangs up; otherwise it calls.
    bind<bool>(this, "callPending", this,
               [this](bool pending) { setCallButtonCommand(pending ? hangupCommand_ : callCommand_); });
}

ContactDetailsViewModel::~ContactDetailsViewModel()
{
    appLog("[ContactDetailsViewModel] DEALLOC");
}

void ContactDetailsViewModel::load(const VelkContact& contact)
{
    setImButtonText(localized("ContactDialog_Text"));
    setCallbackButtonText(localized("ContactDialog_Callback"));
    managedContact_ = contact;
    // Must follow the assignment above, since the call is looked up by managedContact_.
    reloadCallStatus();
}

void ContactDetailsViewModel::reload()
{
    reloadCallStatus();
    // Passes a copy, because load() assigns its argument to managedContact_ and would otherwise be
    // given a reference to that same member. load() is virtual, so a subclass's version runs here.
    load(VelkContact(managedContact_));
}

void ContactDetailsViewModel::reloadCallStatus()
{
    PttService* service = PttService::existingInstance();
    // Without a service the call is null, which counts as no call.
    managedCall_ = service ? service->callForContact(managedContact_) : VelkCall();
    if (managedCall_.isNull()) {
        setCallPending(false);
        setCallButtonText(localized("ContactDialog_Call"));
        // Set directly as well as through the binding: on the first load callPending_ is already
        // false, so setCallPending(false) emits nothing and the binding would not be triggered.
        setCallButtonCommand(callCommand_);
    } else {
        setCallPending(true);
        setCallButtonText(localized("ContactDialog_Hangup"));
        setCallButtonCommand(hangupCommand_);
    }
}

void ContactDetailsViewModel::call()
{
    appLog(QString("ContactDetailsViewModel: call: (%1 <%2>)")
               .arg(QString::fromUtf8(managedContact_.name()), QString::fromUtf8(managedContact_.uri())));
    if (PttService* service = PttService::existingInstance())
        service->call(VelkContact(managedContact_));
    // Set without waiting for the service to hold a call. The next reloadCallStatus replaces it
    // with what the service then reports.
    setCallPending(true);
}

void ContactDetailsViewModel::hangup()
{
    appLog("ContactDetailsViewModel: hangup");
    PttService* service = PttService::existingInstance();
    // Looked up again, because call() stores no call and the one kept from the last reload may be
    // out of date.
    managedCall_ = service ? service->callForContact(managedContact_) : VelkCall();
    if (!managedCall_.isNull())
        service->disconnectFromCall(VelkCall(managedCall_));
    managedCall_ = VelkCall();
    // The change of flag gives the button its call image and command back through the bindings.
    setCallPending(false);
}

void ContactDetailsViewModel::setEditMode(bool editMode)
{
    // The flag changes before the reload, so a subclass's reload() already sees the new mode. The
    // reload runs even when the mode stays the same.
    assign(this, editMode_, editMode, &ContactDetailsViewModel::editModeChanged);
    appLog(QString("[ContactDetailsViewModel] Edit mode: %1").arg(editMode ? "YES" : "NO"));
    reload();
}

int ContactDetailsViewModel::cellsCount() const
{
    return currentItems().size();
}

QString ContactDetailsViewModel::cellIdentifierForIndexPath(const IndexPath& indexPath) const
{
    const QVector<DetailsRow>& rows = currentItems();
    // The section is ignored. With three rows, 0 to 2 give an identifier, while -1 or 3 gives an
    // empty string.
    return indexPath.row >= 0 && indexPath.row < rows.size() ? rows[indexPath.row].id : QString();
}

int ContactDetailsViewModel::cellHeightForIndexPath(const IndexPath& indexPath) const
{
    const QVector<DetailsRow>& rows = currentItems();
    // A row out of range has height 0.
    return indexPath.row >= 0 && indexPath.row < rows.size() ? rows[indexPath.row].height : 0;
}

TableViewCell* ContactDetailsViewModel::entityCell(TableView*, const IndexPath&)
{
    return nullptr;
}

bool ContactDetailsViewModel::validate()
{
    return true;
}

void ContactDetailsViewModel::setAddingNewContact(bool adding)
{
    assign(this, addingNewContact_, adding, &ContactDetailsViewModel::addingNewContactChanged);
}

void ContactDetailsViewModel::setCallPending(bool pending)
{
    // A real change runs both bindings of the constructor, so image and command switch together.
    assign(this, callPending_, pending, &ContactDetailsViewModel::callPendingChanged);
}

void ContactDetailsViewModel::setChanged(bool changed)
{
    assign(this, changed_, changed, &ContactDetailsViewModel::changedChanged);
}

void ContactDetailsViewModel::setTitle(const QString& title)
{
    assign(this, title_, title, &ContactDetailsViewModel::titleChanged);
}

void ContactDetailsViewModel::setName(const QString& name)
{
    assign(this, name_, name, &ContactDetailsViewModel::nameChanged);
}

void ContactDetailsViewModel::setNamePlaceholder(const QString& placeholder)
{
    assign(this, namePlaceholder_, placeholder, &ContactDetailsViewModel::namePlaceholderChanged);
}

void ContactDetailsViewModel::setCallButtonText(const QString& text)
{
    assign(this, callButtonText_, text, &ContactDetailsViewModel::callButtonTextChanged);
}

void ContactDetailsViewModel::setCallbackButtonText(const QString& text)
{
    assign(this, callbackButtonText_, text, &ContactDetailsViewModel::callbackButtonTextChanged);
}

void ContactDetailsViewModel::setImButtonText(const QString& text)
{
    assign(this, imButtonText_, text, &ContactDetailsViewModel::imButtonTextChanged);
}

void ContactDetailsViewModel::setCallButtonImage(const QString& image)
{
    assign(this, callButtonImage_, image, &ContactDetailsViewModel::callButtonImageChanged);
}

void ContactDetailsViewModel::setCallButtonCommand(Command* command)
{
    // Commands are compared by address; the two used here live as long as the model.
    assign(this, callButtonCommand_, command, &ContactDetailsViewModel::callButtonCommandChanged);
}

void ContactDetailsViewModel::setContactIcon(const QString& image)
{
    assign(this, contactIcon_, image, &ContactDetailsViewModel::contactIconChanged);
}

void ContactDetailsViewModel::setValidatorDelegate(InputValidatorDelegate* delegate, QObject* lifetime)
{
    validatorDelegate_ = delegate;
    // The delegate is a plain pointer that cannot tell when its object is gone, so this tracked
    // object stands for it: once it is destroyed, or if it is null, validatorDelegate() returns
    // null.
    validatorOwner_ = lifetime;
}
