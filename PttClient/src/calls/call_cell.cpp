/*
 * Builds the row of a current call and repaints it from the call's floor state. The reuse
 * identifier fixes the layout at construction, while loadContent fills the row and may run again
 * for another call. It stores the call first, then sets the texts, then lets the state choose the
 * panel, the status colour and which buttons show. Button visibility and the button actions read
 * the stored call, not the one passed to the decorating methods, so that order matters.
 */
#include "call_cell.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "app_manager.h"
#include "cell_helpers.h"
#include "named_image.h"
#include "ptt_service.h"
#include "string_table.h"
#include "utils.h"

namespace {

QToolButton* makeButton(QWidget* parent, const QString& name, const QString& image)
{
    auto* button = new QToolButton(parent);
    button->setObjectName(name);
    button->setIcon(QIcon(QStringLiteral(":/images/") + image));
    button->setIconSize(QSize(28, 28));
    button->setAutoRaise(true);
    button->setFocusPolicy(Qt::NoFocus);
    return button;
}

QLabel* makeLabel(QWidget* parent, const QString& name, int pointSize, bool bold)
{
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText); // names come from peers and servers
    QFont font = label->font();
    font.setPointSize(pointSize);
    font.setBold(bold);
    label->setFont(font);
    return label;
}

// Decides only whether the permanent-group lookup is worth making; which calls can be messaged is
// a separate, different list in callButtonsHidden.
bool isGroupCallType(int type)
{
    return type == VELK_CALL_TYPE_CHAT_GROUP || type == VELK_CALL_TYPE_ONE_TO_MANY_TO_ONE ||
           type == VELK_CALL_TYPE_PREARRANGED;
}

// Null when the shell is missing or is not an AppManager; callers then do nothing.
AppManager* manager()
{
    return dynamic_cast<AppManager*>(appShell());
}

} // namespace

CallCell::CallCell(const QString& reuseIdentifier, QWidget* parent) : CallableCell(reuseIdentifier, parent)
{
    build();
}

void CallCell::build()
{
    // The identifier is compared once, here. Afterwards the optional widgets tell the kinds apart:
    // callActivityButton_ exists only on the active row and callingIndicator_ only on the calling
    // row, so both must be tested for null elsewhere.
    const bool active = reuseIdentifier() == kActiveIdentifier;
    const bool calling = reuseIdentifier() == kCallingIdentifier;
    callBackgroundView_ = new NamedImageView(this);
    callBackgroundView_->setObjectName("callBackgroundView");

    content_ = new QWidget(this);
    content_->setObjectName("contentView");
    auto* row = new QHBoxLayout(content_);
    row->setContentsMargins(14, active ? 12 : 6, 10, active ? 12 : 6);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(active ? 6 : 1);
    callName_ = makeLabel(content_, "callName", active ? 14 : 11, true);
    callTypeName_ = makeLabel(content_, "callTypeName", 9, false);
    participantsLabel_ = makeLabel(content_, "participantsLabel", 9, false);
    statusLabel_ = makeLabel(content_, "statusLabel", active ? 11 : 9, false);
    auto* kind = new QHBoxLayout;
    // Its own spacing: a nested layout takes its parent's, one point on the 60-point rows,
    // which ran the type and the count together.
    kind->setSpacing(8);
    kind->addWidget(callTypeName_);
    kind->addWidget(participantsLabel_);
    kind->addStretch();
    texts->addWidget(callName_);
    texts->addLayout(kind);
    texts->addWidget(statusLabel_);
    row->addLayout(texts, 1);
    if (calling) {
        callingIndicator_ = new QProgressBar(content_);
        callingIndicator_->setObjectName("callingIndicator");
        callingIndicator_->setTextVisible(false);
        callingIndicator_->setFixedSize(40, 8);
        // A range of 0 to 1 keeps the bar still until loadContent switches it to busy.
        callingIndicator_->setRange(0, 1);
        row->addWidget(callingIndicator_);
    }
    if (active) {
        callActivityButton_ = makeButton(content_, "callActivityButton", "button-talk-icon-mic-green");
        callActivityButton_->setIconSize(QSize(36, 36));
        row->addWidget(callActivityButton_);
    }
    imButton_ = makeButton(content_, "imButton", "button-call-message");
    infoButton_ = makeButton(content_, "infoButton", "button-call-info");
    finishCallButton_ = makeButton(content_, "finishCallButton", "button-call-hangup");
    // The inherited pointer names the same widget as finishCallButton_, so there is one hang-up
    // button, not two.
    hangupButton_ = finishCallButton_;
    row->addWidget(imButton_);
    row->addWidget(infoButton_);
    row->addWidget(finishCallButton_);
    // The buttons are the only part of the row that takes clicks; the rest selects the row.
    for (QLabel* label : {callName_, callTypeName_, participantsLabel_, statusLabel_})
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Hanging up acts as soon as the button goes down, so sliding off it does not cancel; the
    // other two wait for a full click.
    connect(finishCallButton_, &QToolButton::pressed, this, &CallCell::hangup);
    connect(infoButton_, &QToolButton::clicked, this, &CallCell::callInfo);
    connect(imButton_, &QToolButton::clicked, this, &CallCell::sendText);
    // Has to come after the buttons are made: the panel's size suffix depends on
    // callActivityButton_.
    decorateCellAsNormal();
}

void CallCell::resizeEvent(QResizeEvent* event)
{
    CallableCell::resizeEvent(event);
    // The panel and the content are not in a layout; both are stretched over the whole row by
    // hand, with the content made later and so stacked on top.
    callBackgroundView_->setGeometry(rect());
    content_->setGeometry(rect());
}

void CallCell::loadContent(const VelkCall& call)
{
    peer_ = call.contact();
    callId_ = call.callId();
    // Must be set before decorateCellFromCall at the end, which reaches callButtonsHidden and its
    // reads of managedCall_.
    managedCall_ = call;
    if (callingIndicator_)
        callingIndicator_->setRange(0, 0); // busy: animates while shown
    Utils::loadCallNameUILabel(callName_, call);
    Utils::loadCallTypeUILabel(callTypeName_, call);
    Utils::loadStatusUILabel(statusLabel_, call);
    // Only exactly one takes the singular text; 0 and 2 both take the plural.
    const int participants = call.participantUris().size();
    participantsLabel_->setText(QString("%1 %2").arg(participants).arg(
        localized(participants == 1 ? "Calls_Participant" : "Calls_Participants")));
    decorateCellFromCall(call);
}

void CallCell::decorateCellFromCall(const VelkCall& call)
{
    // Starts from visible buttons because a reused row may still have them hidden from its last
    // state. Granted and denied hide them again below; taken and revoked leave them showing.
    callButtonsHidden(false);
    switch (call.state()) {
    case VELK_CALL_STATE_FLOOR_GRANTED:
        decorateCellAsGranted();
        callButtonsHidden(true);
        break;
    case VELK_CALL_STATE_FLOOR_TAKEN:
        decorateCellAsTaken();
        break;
    case VELK_CALL_STATE_FLOOR_DENIED:
        decorateCellAsFloorDeny();
        callButtonsHidden(true);
        break;
    case VELK_CALL_STATE_FLOOR_REVOKED:
        decorateCellAsFloorDeny();
        break;
    default: // idle, no state, calling, early, or a connected call with no floor state yet
        decorateCellAsNormal();
        break;
    }
}

// Sets the panel and the status colour together, so each state replaces all that the one before it
// painted. The panel name comes without its size suffix, which is added here.
void CallCell::decorate(const QString& panel, const QColor& statusColor)
{
    callBackgroundView_->setImageName(callButtonBackgroundImage(panel));
    statusLabel_->setEnabled(true);
    // The calls table's style sheet reaches its rows, and under a style sheet Qt paints a
    // label's text from the sheet, not from its palette: the colour goes in a sheet of its own.
    statusLabel_->setStyleSheet(QStringLiteral("color: %1;").arg(statusColor.name()));
}

void CallCell::decorateCellAsNormal()
{
    decorate("call-panel", Qt::darkGray);
}

void CallCell::decorateCellAsGranted()
{
    decorate("call-panel-granted", Qt::black);
}

void CallCell::decorateCellAsTaken()
{
    decorate("call-panel-taken", Qt::black);
}

void CallCell::decorateCellAsFloorDeny()
{
    decorate("call-panel-denied", Qt::white);
    // The shake runs on each call, so reloading a row whose floor is still denied or revoked
    // shakes it again.
    CellHelpers::shake(this);
}

// False means "show what this call allows", not "show everything": a permanent group still loses
// its hang-up button, and a call type without a conversation its message button.
void CallCell::callButtonsHidden(bool hidden)
{
    finishCallButton_->setHidden(hidden);
    infoButton_->setHidden(hidden);
    imButton_->setHidden(hidden);
    const int type = managedCall_.type();
    if (isGroupCallType(type)) {
        // A permanent group's call cannot be ended from its row.
        PttService* service = PttService::existingInstance();
        // With no service running the group stays null and the hang-up button keeps the plain
        // setting from above.
        const VelkGroup group = service ? service->findGroup(managedCall_.contact().uri()) : VelkGroup();
        if (!group.isNull() && group.flag(VELK_GROUP_FLAG_PERMANENT))
            finishCallButton_->setHidden(true);
    }
    const bool canMessage =
        type == VELK_CALL_TYPE_CHAT_GROUP || type == VELK_CALL_TYPE_PREARRANGED || type == VELK_CALL_TYPE_ONE_TO_ONE;
    // Overrides the earlier setting of the same button. For a one-to-many-to-one call canMessage
    // is false, so the button stays hidden even when hidden is false.
    imButton_->setHidden(hidden || !canMessage);
}

QString CallCell::callButtonBackgroundImage(const QString& baseName) const
{
    // "call-panel-taken" becomes "call-panel-taken-large" on the active row and
    // "call-panel-taken-small" on the others, so each panel needs an image in both sizes.
    return QString("%1-%2").arg(baseName, isCellActive() ? "large" : "small");
}

void CallCell::callInfo()
{
    if (AppManager* shell = manager())
        shell->showCallInfo(VelkCall(managedCall_));
}

void CallCell::sendText()
{
    AppManager* shell = manager();
    if (!shell)
        return;
    // The conversation is with the other side. For an incoming call that is the call's user; for
    // an outgoing one it is the first participant, with the call's user kept if the list is empty.
    if (managedCall_.type() == VELK_CALL_TYPE_ONE_TO_ONE) {
        VelkUser user = managedCall_.user();
        if (!managedCall_.isIncoming()) {
            const VelkList<VelkUser> invited = managedCall_.participants();
            if (invited.size() > 0)
                user = invited.at(0);
        }
        shell->showConversationInActiveTabWithUser(user);
        return;
    }
    // Other call types open a group conversation, with the group built from the contact that
    // loadContent stored.
    VelkGroup group{VelkContact(peer_.uri(), peer_.name())};
    shell->showConversationInActiveTabWithGroup(group);
}
