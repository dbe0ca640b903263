#include "message_store_fixture.h"

namespace {

void noEvent(int, intptr_t, intptr_t, void*) {}
int noAudio(int, int, int16_t*) { return 0; }

} // namespace

MessageStoreCore::MessageStoreCore()
{
    if (!dir.isValid() || velk_init(noEvent, noAudio) != 1)
        return;
    velk_set_settings_path((dir.path() + "/ptt_settings.ini").toUtf8().constData());
    core = velk_new();
    if (!core)
        return;
    VelkSettings settings(velk_get_settings(core));
    settings.setString(VELK_SETTINGS_POC_SCHEME, "sip");
    settings.setString(VELK_SETTINGS_POC_USER, "alice");
    settings.setString(VELK_SETTINGS_POC_DOMAIN, "poc.test");
    settings.setString(VELK_SETTINGS_POC_USER_NICKNAME, "Alice");
    settings.setString(VELK_SETTINGS_MESSAGE_DATABASE_DIR, (dir.path() + "/store").toUtf8().constData());
}

MessageStoreCore::~MessageStoreCore()
{
    velk_free(core);
}

VelkMessage MessageStoreCore::plant(VelkMessage message, uint32_t flags, const char* date)
{
    message.setCallId(QByteArray("planted-" + QByteArray::number(++planted_) + "@poc.test").constData());
    message.setDate(date);
    message.setFlags(flags);
    VelkIm::im(core)->update(message);
    return message;
}

const VelkContact& bob()
{
    static const VelkContact contact("sip:bob@poc.test", "Bob");
    return contact;
}

const VelkGroup& team()
{
    static const VelkGroup group("sip:team@poc.test", "Team");
    return group;
}
