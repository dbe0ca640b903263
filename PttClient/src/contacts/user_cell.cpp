/*
 * Adds presence and location to the contact row. A load fills the shared part first, then stores
 * the user and takes from it the location mark and an icon chosen by presence and by whether the
 * engine's list holds the user. The list's URIs can be collected once and passed to many loads,
 * which saves a search for each row.
 */
#include "user_cell.h"

#include <QIcon>
#include <QLabel>

#include "app_log.h"
#include "app_manager.h"
#include "contact_cells.h"
#include "ptt_service.h"

UserCell::UserCell(QWidget* parent) : UriCell(ContactCells::kUserCell, parent)
{
    locationIcon_ = new QLabel(content());
    locationIcon_->setObjectName("locationIcon");
    locationIcon_->setPixmap(QIcon(":/images/contact-location").pixmap(16, 16));
    locationIcon_->hide();
    insertBeforeButtons(locationIcon_);
}

QString UserCell::presenceImageName(const VelkPresencePoc& presence, bool inContactList)
{
    if (presence.isOnline())
        return "contact-online";
    if (presence.isDoNotDisturb())
        return "contact-dnd";
    return inContactList ? "contact-offline" : "contact-unknown";
}

void UserCell::loadContentFromUser(const VelkUser& user, const QSet<QByteArray>* localUris)
{
    loadContentFrom(user);
    // Must come before isInContactList() below, which reads user_ and not the argument.
    user_ = user;
    locationIcon_->setVisible(user.location().isValid());
    const bool known = localUris ? !user.isNull() && localUris->contains(QByteArray(user.uri())) : isInContactList();
    setIconName(presenceImageName(user.presence(), known));
}

QSet<QByteArray> UserCell::localUserUris()
{
    QSet<QByteArray> uris;
    if (PttService* service = PttService::existingInstance())
        for (const VelkUser& user : service->localUsers().elements())
            uris.insert(QByteArray(user.uri()));
    return uris;
}

bool UserCell::isInContactList() const
{
    PttService* service = PttService::existingInstance();
    return service && !user_.isNull() && !service->findUser(user_.uri()).isNull();
}

void UserCell::sendText()
{
    appLog("[CallableCell] Send text");
    // Nothing opens when the shell is absent or is not an AppManager.
    if (auto* manager = dynamic_cast<AppManager*>(appShell()))
        manager->showConversationInActiveTabWithUser(VelkUser::copyOf(user_));
}
