#ifndef PTT_APP_CONFIGURATION_H
#define PTT_APP_CONFIGURATION_H

#include <QString>

#include "app_log.h"

/* Values an administrator sets for every user of the machine, read from an INI file that the
 * program never writes: /etc/ptt-client/config.ini, or the file named by $PTT_ADMIN_CONFIG.
 * A value the file does not give (or a missing file) has its default. */
class AppConfiguration {
public:
    static constexpr const char* kDefaultPath = "/etc/ptt-client/config.ini";
    static constexpr const char* kPathVariable = "PTT_ADMIN_CONFIG";

    /* Read from the file at the first call (a copy: reload() may replace it meanwhile);
     * reload() reads the file again. */
    static AppConfiguration current();
    static void reload();
    /* A configuration read from that file (for tests). */
    static AppConfiguration fromFile(const QString& path);
    static QString filePath();

    /* The pass-code screen's code (default "0859"). */
    const QString& accessCode() const { return accessCode_; }
    /* The password of the problem report's archive (default "morvelTip"). */
    const QString& reportPassword() const { return reportPassword_; }
    /* Where problem reports are mailed (default none). */
    const QString& supportAddress() const { return supportAddress_; }
    /* The lowest level the log writes, "logLevel": verbose, debug, info, warning or error
     * (default info; verbose adds what the audio does on every cycle). */
    AppLog::Level logLevel() const { return logLevel_; }

private:
    AppConfiguration();

    QString accessCode_;
    QString reportPassword_;
    QString supportAddress_;
    AppLog::Level logLevel_ = AppLog::Info;
};

#endif
