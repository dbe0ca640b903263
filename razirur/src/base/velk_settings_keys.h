#ifndef VELK_SETTINGS_KEYS_H
#define VELK_SETTINGS_KEYS_H

#include <QVariant>

/* Setting identifiers. The numbers are part of the engine's interface: they never change and
 * 20 was never used. VELK_SETTINGS_ALL is no setting: it registers a listener for all of them. */
enum VelkSettingsKey {
    VELK_SETTINGS_CONFIGURED = 0,
    VELK_SETTINGS_POC_SETTINGS_AAM = 1,
    VELK_SETTINGS_POC_SETTINGS_IPAB = 2,
    VELK_SETTINGS_POC_SETTINGS_ISB = 3,
    VELK_SETTINGS_POC_SETTINGS_SSS = 4,
    VELK_SETTINGS_POC_USER_NICKNAME = 5,
    VELK_SETTINGS_POC_USER_PASSWORD = 6,
    VELK_SETTINGS_SIP_INSTANCE_ID = 7,
    VELK_SETTINGS_SIP_LOCAL_PORT = 8,
    VELK_SETTINGS_SIP_PROXY_ADDRESS = 9,
    VELK_SETTINGS_SIP_USER_AGENT_IDENTIFIER = 10,
    VELK_SETTINGS_XCAP_ROOT_URI = 11,
    VELK_SETTINGS_XCAP_DATA_DIR = 12,
    VELK_SETTINGS_PRESENCE_LOCATION_ENABLED = 13,
    VELK_SETTINGS_PRESENCE_LOCATION_THRESHOLD = 14,
    VELK_SETTINGS_MESSAGE_DATABASE_DIR = 15,
    VELK_SETTINGS_FLOOR_GRANTED_SOUND = 16,
    VELK_SETTINGS_FLOOR_RELEASE_SOUND = 17,
    VELK_SETTINGS_FLOOR_TAKEN_SOUND = 18,
    VELK_SETTINGS_FLOOR_REVOKE_SOUND = 19,
    VELK_SETTINGS_POC_SCHEME = 21,
    VELK_SETTINGS_POC_USER = 22,
    VELK_SETTINGS_POC_DOMAIN = 23,
    VELK_SETTINGS_VERSION = 24,
    VELK_SETTINGS_PREEMPT_FEATURE = 25,
    VELK_SETTINGS_PRESENCE_STATUS = 26,
    VELK_SETTINGS_PRESENCE_SUPPORT = 27,
    VELK_SETTINGS_RTP_PORT_START = 28,
    VELK_SETTINGS_RTP_PORT_END = 29,
    VELK_SETTINGS_RCS_SERVER_URL = 30,
    VELK_SETTINGS_AUTOCONNECT = 31,
    VELK_SETTINGS_USE_WIRED = 32,
    VELK_SETTINGS_STILL_ALIVE = 33,
    VELK_SETTINGS_STILL_ALIVE_1 = 34,
    VELK_SETTINGS_STILL_ALIVE_2 = 35,
    VELK_SETTINGS_STILL_ALIVE_3 = 36,
    VELK_SETTINGS_AVOID_DEFAULT_SIP_PORT = 37,
    VELK_SETTINGS_SIP_TRANSPORT = 38,
    VELK_SETTINGS_AUTOSTART = 39,
    VELK_SETTINGS_KEEP_SCREEN_ON = 40,
    VELK_SETTINGS_BRING_TO_FOREGROUND = 41,
    VELK_SETTINGS_VOICE_RECORDING = 42,
    VELK_SETTINGS_PTT_BUTTON_ON_SCREEN = 43,
    VELK_SETTINGS_AMPLIFY_VOLUME = 44,
    VELK_SETTINGS_LOCATION_INTERVAL = 45,
    VELK_SETTINGS_SECURITY_PASSWORD = 46,
    VELK_SETTINGS_SECURITY_MANAGE_SETTINGS = 47,
    VELK_SETTINGS_SECURITY_MANAGE_CONTACTS = 48,
    VELK_SETTINGS_SECURITY_MANAGE_GROUPS = 49,
    VELK_SETTINGS_SECURITY_EXIT_APP = 50,
    VELK_SETTINGS_XDMC_PTTSETTINGS_ETAG = 51,
    VELK_SETTINGS_LOCATION_INTERVAL_MIN = 52,
    VELK_SETTINGS_BLUETOOTH_AUDIO = 53,
    VELK_SETTINGS_LOCATION_PROFILE = 54,
    VELK_SETTINGS_ALL = 56,
};

/* One row of the setting table: the name is also the key in the settings file. */
struct VelkSettingsRow {
    const char* name;
    QVariant::Type type;
    QVariant defaultValue;
};

enum { VELK_SETTINGS_TABLE_SIZE = VELK_SETTINGS_LOCATION_PROFILE + 1 };

/* The table, indexed by identifier; the row of an unused number has a null name. Built before
 * main and never changed, so it is read without a lock. */
const VelkSettingsRow* velk_settings_table();
void velk_settings_table_init();

/* True for the identifiers of the table (not for VELK_SETTINGS_ALL). */
bool velk_settings_is_key(int key);
/* Row of an identifier for which velk_settings_is_key holds; unchecked. */
const VelkSettingsRow& velk_settings_row(int key);
/* Name of an identifier, "(invalid)" for every other number. */
const char* velk_settings_name(int key);
/* The two settings that are kept protected at rest and never logged. */
bool velk_settings_is_secret(int key);

#endif
