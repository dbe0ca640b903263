/*
 * Turns a tap on a chat message into its effect and lends a cell the message's styling. The type
 * of the engine message picks the path: text, group advert and callback request open an action
 * sheet when incoming and are sent again when failed, while media is sent again or previewed.
 * Configuring a cell has to come before its tap, because it stores the screen in the message, and
 * the sheet and the preview are presented over that stored screen. The state is a service pointer
 * and a call function, so an open sheet works from its own copy of the object.
 */
#include "chat_message_actions.h"

#include <QMenu>
#include <QWidget>

#include "app_log.h"
#include "app_shell.h"
#include "image_preview_controller.h"
#include "message_generic_visitor.h"
#include "message_service.h"
#include "ptt_service.h"
#include "string_table.h"

namespace {

const char* const kActionSheetName = "chatMessageActionSheet";

QWidget* screenOf(const ChatMessagePtr& message)
{
    // Null both when the message has no screen and when its controller is not a widget; callers
    // then present nothing.
    return qobject_cast<QWidget*>(message->viewController());
}

QString describe(const VelkContact& contact)
{
    return QString("%1 <%2>").arg(QString::fromUtf8(contact.name()), QString::fromUtf8(contact.uri()));
}

} // namespace

ChatMessageActions::ChatMessageActions(MessageService* messages, CallFunction call)
    : messages_(messages), call_(std::move(call))
{
}

ChatMessageActions ChatMessageActions::forPttService(MessageService* messages)
{
    // The service is looked up when the call is placed, so a copy of the actions kept by an open
    // sheet does not rely on a pointer taken here.
    return ChatMessageActions(messages, [](const VelkContact& contact) {
        if (PttService* service = PttService::existingInstance())
            service->call(contact);
    });
}

void ChatMessageActions::configureForCell(const ChatMessagePtr& message, ChatMessageCell& cell,
                                          QWidget* viewController) const
{
    if (!message)
        return;
    // Stored for media as well, ahead of the styling: screenOf reads it back when a tap needs
    // somewhere to present.
    message->setViewController(viewController);
    auto styleText = [this, &message, &cell](const VelkMessage&) { configureForTextCell(message, cell); };
    // The last handler, for media, is empty: a photo's cell keeps the colour and link styling it
    // came with.
    MessageGenericVisitor::dispatch(message->velkMessage(), styleText, styleText, styleText, {});
}

void ChatMessageActions::configureForTextCell(const ChatMessagePtr& message, ChatMessageCell& cell) const
{
    cell.setTextColor(message->textColor());
    cell.setLinkTextAttributes(message->linkTextAttributes());
}

void ChatMessageActions::didTapOnCell(const ChatMessagePtr& message, ChatMessageCell& cell) const
{
    if (!message)
        return;
    using Kind = BaseChatMessage::Kind;
    // The engine type decides the path. Kind only carries that decision on to the sheet, whose
    // second entry depends on it.
    MessageGenericVisitor::dispatch(
        message->velkMessage(), [&](const VelkTextMessage&) { didTapOnTextKind(message, Kind::Text); },
        [&](const VelkGroupAdvert&) { didTapOnTextKind(message, Kind::GroupAdvert); },
        [&](const VelkCallbackRequest&) { didTapOnTextKind(message, Kind::CallbackRequest); },
        [&](const VelkMediaMessage&) { didTapOnMediaCell(message, cell); });
}

void ChatMessageActions::didTapOnTextKind(const ChatMessagePtr& message, BaseChatMessage::Kind kind) const
{
    // An outgoing message that has not failed matches neither branch, so tapping it does nothing.
    const VelkMessage engineMessage = message->velkMessage();
    if (engineMessage.isIncoming())
        presentActionSheet(message, kind);
    else if (engineMessage.isFailed())
        resend(message);
}

void ChatMessageActions::didTapOnMediaCell(const ChatMessagePtr& message, ChatMessageCell& cell) const
{
    appLog("[BaseChatMessage+Media] Did tap on media item");
    const VelkMessage engineMessage = message->velkMessage();
    // Only what we sent is sent again: an incoming message never goes out.
    if (engineMessage.isFailed() && engineMessage.isOutgoing()) {
        // Comes before the screen is looked up, so a failed photo is sent again even with no
        // screen to present on.
        resend(message);
        return;
    }
    QWidget* screen = screenOf(message);
    if (!screen)
        return;
    // Optional: a screen without this interface gets no source view, and the preview still opens.
    if (auto* source = dynamic_cast<ImagePreviewFromViewControllerType*>(screen))
        source->setSelectedView(cell.mediaView());
    const QImage image = BaseChatMessage::imageFromMessage(message->velkMediaMessage());
    if (image.isNull()) {
        if (AppShell* shell = appShell())
            shell->showInAppNotification(localized("MessagesViewer_NoImage"));
        return;
    }
    presentPreviewForImage(message, image);
}

void ChatMessageActions::presentActionSheet(const ChatMessagePtr& message, BaseChatMessage::Kind kind) const
{
    QWidget* screen = screenOf(message);
    if (!screen)
        return;
    auto* sheet = new QMenu(screen);
    // The name is how actionSheetOf finds the sheet among the screen's direct children.
    sheet->setObjectName(kActionSheetName);
    // The actions hold the message until the sheet has gone.
    const ChatMessageActions actions = *this;
    sheet->addAction(localized("ContactList_Call"), [actions, message] { actions.callToContact(message); });
    // A callback request matches neither case, so its sheet offers Call and Cancel alone.
    if (kind == BaseChatMessage::Kind::Text)
        sheet->addAction(localized("ContactList_AddContact"), [actions, message] { actions.addToContacts(message); });
    else if (kind == BaseChatMessage::Kind::GroupAdvert)
        sheet->addAction(localized("Groups_CreateGroup"), [actions, message] { actions.addToContacts(message); });
    sheet->addSeparator();
    sheet->addAction(localized("ContactList_Cancel"));
    // Whatever the choice, the sheet goes, and with it its hold on the message.
    QObject::connect(sheet, &QMenu::triggered, sheet, &QMenu::close);
    // Deletion is deferred because the menu is still handling the click when it hides; deleting it
    // at once would destroy the chosen action before it has run.
    QObject::connect(sheet, &QMenu::aboutToHide, sheet, &QObject::deleteLater);
    sheet->popup(screen->mapToGlobal(screen->rect().center()));
}

QMenu* ChatMessageActions::actionSheetOf(QWidget* viewController)
{
    if (!viewController)
        return nullptr;
    for (QMenu* menu : viewController->findChildren<QMenu*>(kActionSheetName, Qt::FindDirectChildrenOnly)) {
        // A closed sheet stays a child of the screen until its deferred deletion, so finding one
        // by name does not yet mean it is open.
        if (menu->isVisible())
            return menu;
    }
    return nullptr;
}

void ChatMessageActions::resend(const ChatMessagePtr& message) const
{
    appLog("[BaseChatMessage] Resend failed message");
    if (messages_)
        messages_->send(message);
}

void ChatMessageActions::callToContact(const ChatMessagePtr& message) const
{
    const VelkContact peer = message->peer();
    appLog(QString("[BaseChatMessage] Call: %1").arg(describe(peer)));
    if (call_)
        call_(peer);
    // The calls tab comes forward even when no call function was given.
    if (AppShell* shell = appShell())
        shell->showCallsTab();
}

void ChatMessageActions::addToContacts(const ChatMessagePtr& message) const
{
    const VelkContact peer = message->peer();
    appLog(QString("[BaseChatMessage] Add: %1").arg(describe(peer)));
    AppShell* shell = appShell();
    if (!shell)
        return;
    auto addUser = [shell, &peer](const VelkMessage&) { shell->showAddNewUser(VelkUser(peer)); };
    MessageGenericVisitor::dispatch(
        message->velkMessage(), addUser,
        [shell, &peer](const VelkGroupAdvert&) {
            // The advert's peer becomes a chat group with the owned flag cleared before the form
            // gets it, so the new group is not offered as one of the user's own.
            VelkGroup group(peer);
            group.disableFlag(VELK_GROUP_FLAG_OWNED);
            group.setType(VELK_GROUP_TYPE_CHAT);
            shell->showAddNewGroup(group);
        },
        addUser, {});
}

void ChatMessageActions::presentPreviewForImage(const ChatMessagePtr& message, const QImage& image) const
{
    // Callable from outside, so it checks again what didTapOnMediaCell has checked on its own
    // path.
    QWidget* screen = screenOf(message);
    if (!screen || image.isNull())
        return;
    auto* navigation = new ImagePreviewNavigation(new ImagePreviewController(image));
    navigation->present(screen);
}
