/*
 * Defines every setting's name in the file, declared type and default value in one table, which
 * the rest of the store indexes by identifier. The table is built once, on the first call to
 * table(), and a static object makes sure that this happens at start-up at the latest. Callers
 * with an arbitrary number should pass it through velk_settings_is_key first, since
 * velk_settings_row indexes the array directly.
 */
#include "velk_settings_keys.h"

#include <QString>

namespace {

// These helpers keep a row's declared type and the type of its default in step.
VelkSettingsRow boolRow(const char* name, bool value) { return {name, QVariant::Bool, QVariant(value)}; }
VelkSettingsRow intRow(const char* name, int value) { return {name, QVariant::Int, QVariant(value)}; }
VelkSettingsRow stringRow(const char* name, const char* value)
{
    return {name, QVariant::String, QVariant(QString::fromUtf8(value))};
}
// Keeps the place of an identifier without a setting, so that the rows after it keep their index.
// The null name is what makes velk_settings_is_key reject it.
VelkSettingsRow unusedRow() { return {nullptr, QVariant::Invalid, QVariant()}; }

struct Table {
    // The position is the identifier: "configured" is 0 and the unused row is 20. Inserting or
    // removing a row in the middle would shift every later setting to another identifier.
    VelkSettingsRow rows[VELK_SETTINGS_TABLE_SIZE] = {
        boolRow("configured", false),
        boolRow("poc_settings_aam", true),
        boolRow("poc_settings_ipab", false),
        boolRow("poc_settings_isb", false),
        boolRow("poc_settings_sss", true),
        stringRow("poc_user_nickname", ""),
        stringRow("poc_user_password", ""),
        stringRow("sip_instance_id", "{00000000-0000-0000-0000-000000000000}"),
        intRow("sip_local_port", 0),
        stringRow("sip_proxy_address", ""),
        stringRow("sip_user_agent_identifier", ""),
        stringRow("xcap_root_uri", ""),
        stringRow("xcap_data_dir", ""),
        boolRow("presence_location_enabled", true),
        intRow("presence_location_threshold", 20),
        stringRow("message_database_dir", ""),
        boolRow("floor_granted_sound", true),
        boolRow("floor_release_sound", true),
        boolRow("floor_taken_sound", true),
        boolRow("floor_revoke_sound", true),
        unusedRow(),
        stringRow("poc_scheme", "sip"),
        stringRow("poc_user", ""),
        stringRow("poc_domain", ""),
        intRow("version", 1),
        boolRow("preempt_feature", true),
        intRow("presence_status", 3),
        boolRow("presence_support", false),
        intRow("rtp_port_start", 40000),
        intRow("rtp_port_end", 65534),
        stringRow("rcs_server_url", ""),
        boolRow("autoconnect", true),
        boolRow("use_wired", true),
        boolRow("still_alive", false),
        intRow("still_alive_1", 60),
        intRow("still_alive_2", 20),
        intRow("still_alive_3", 10),
        boolRow("avoid_default_sip_port", false),
        intRow("sip_transport", 0),
        boolRow("autostart", true),
        boolRow("keep_screen_on", false),
        boolRow("bring_to_foreground", true),
        boolRow("voice_recording", true),
        boolRow("ptt_button_on_screen", true),
        intRow("amplify_volume", 5),
        intRow("location_interval", 600),
        stringRow("security_password", ""),
        boolRow("security_manage_settings", false),
        boolRow("security_manage_contacts", false),
        boolRow("security_manage_groups", false),
        boolRow("security_exit_app", false),
        stringRow("xdmc_pttsettings_etag", ""),
        intRow("location_interval_min", 60),
        boolRow("bluetooth_audio", true),
        stringRow("location_profile", "SettingsProfile_Location_High"),
    };
};

// Built on first use so that other static initialisers may read it; the array's rows are
// destroyed at exit in reverse order.
const Table& table()
{
    static const Table instance;
    return instance;
}

struct TableInitialiser {
    TableInitialiser() { velk_settings_table_init(); }
} g_table_initialiser;

} // namespace

void velk_settings_table_init()
{
    (void)table();
}

const VelkSettingsRow* velk_settings_table()
{
    return table().rows;
}

bool velk_settings_is_key(int key)
{
    // The range is tested before the array is read. For example, -1 fails the first test, and 20
    // passes both bounds but has no name.
    return key >= 0 && key < VELK_SETTINGS_TABLE_SIZE && table().rows[key].name != nullptr;
}

// The key must lie within the table, as nothing is checked here. For the unused row the returned
// name is null.
const VelkSettingsRow& velk_settings_row(int key)
{
    return table().rows[key];
}

const char* velk_settings_name(int key)
{
    // The fallback text lets log messages print the name of any key with %s.
    return velk_settings_is_key(key) ? table().rows[key].name : "(invalid)";
}

// Decides whether the store keeps a value in secrets_ or queues it as it is. Change it together
// with SECRET_KEYS in the store, which lists the secrets to load.
bool velk_settings_is_secret(int key)
{
    return key == VELK_SETTINGS_POC_USER_PASSWORD || key == VELK_SETTINGS_SECURITY_PASSWORD;
}
