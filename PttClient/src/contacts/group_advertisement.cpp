/*
 * Hands one advertisement per recipient to the message service, then runs the caller's closing
 * step, the sound and the notice, in that order.
 */
#include "group_advertisement.h"

#include "app_log.h"
#include "app_shell.h"
#include "audio_service.h"
#include "chat_message.h"
#include "message_service.h"
#include "ptt_service.h"
#include "string_table.h"

namespace GroupAdvertisement {

namespace {

constexpr int kMessageSentSound = 0;

} // namespace

int send(const VelkGroup& group, const VelkList<VelkUser>& recipients, const std::function<void()>& afterSending)
{
    const QList<VelkUser> users = recipients.elements();
    appLog(QString("Sending group advertisement for selected members (count: %1):").arg(users.size()));
    PttService* service = PttService::existingInstance();
    int sent = 0;
    for (const VelkUser& user : users) {
        appLog(QString(" * %1 <%2>").arg(QString::fromUtf8(user.name()), QString::fromUtf8(user.uri())));
        // Without a message service the recipients are still logged but not counted: 3 chosen
        // users then give a result of 0.
        if (!service || !service->im())
            continue;
        service->im()->send(BaseChatMessage::initWithVelkGroupAdd(VelkGroupAdvert(VelkContact(user), group)));
        ++sent;
    }
    // Called whatever the count, so a list that closes here also closes when nothing was sent.
    if (afterSending)
        afterSending();
    if (service && service->audio())
        service->audio()->startEventSound(kMessageSentSound);
    if (AppShell* shell = appShell())
        shell->showInAppNotification(localized("Groups_GroupsAdvertisementSent"));
    return sent;
}

} // namespace GroupAdvertisement
