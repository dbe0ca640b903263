/*
 * Loads the administrator's settings from a key=value file and shares one instance of them behind
 * a mutex. fromFile starts from the defaults and overwrites what the file gives, so a missing or
 * unreadable file still yields a usable configuration. current() loads at its first call and
 * reload() replaces the instance; callers hold copies, which a reload does not change.
 */
#include "app_configuration.h"

#include <memory>
#include <mutex>

#include <QFile>
#include <QMap>

#include "app_log.h"

namespace {

std::mutex g_mutex;
std::unique_ptr<AppConfiguration> g_instance;

/* key=value lines, taken as written: QSettings would turn a value with a comma into a list,
 * and a password may hold one. Sections and comments (";", "#") are skipped; a value in
 * double quotes loses them. */
QMap<QString, QString> readValues(QFile& file)
{
    QMap<QString, QString> values;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith('[') || line.startsWith(';') || line.startsWith('#'))
            continue;
        // The first equals sign splits the line, so "reportPassword = a=b" gives the value "a=b".
        // Lines without one, or with nothing before it, are skipped.
        const int equals = line.indexOf('=');
        if (equals <= 0)
            continue;
        QString value = line.mid(equals + 1).trimmed();
        // The size test keeps a lone quote from counting as both ends. Trimming came earlier, so
        // spaces inside the quotes survive.
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
            value = value.mid(1, value.size() - 2);
        // A repeated key replaces the earlier one: the last line wins.
        values.insert(line.left(equals).trimmed(), value);
    }
    return values;
}

} // namespace

AppConfiguration::AppConfiguration() : accessCode_("0859"), reportPassword_("morvelTip") {}

QString AppConfiguration::filePath()
{
    const QString overridden = qEnvironmentVariable(kPathVariable);
    return overridden.isEmpty() ? QString(kDefaultPath) : overridden;
}

AppConfiguration AppConfiguration::fromFile(const QString& path)
{
    AppConfiguration configuration;
    QFile file(path);
    if (!file.exists())
        return configuration; // no file: every value keeps its default
    if (!file.open(QIODevice::ReadOnly)) {
        appLog(AppLog::Warning, QString("[AppConfiguration] Unreadable configuration %1: defaults used").arg(path));
        return configuration;
    }
    const QMap<QString, QString> values = readValues(file);
    // The default applies only when the key is absent; "accessCode=" sets an empty code.
    configuration.accessCode_ = values.value("accessCode", configuration.accessCode_);
    configuration.reportPassword_ = values.value("reportPassword", configuration.reportPassword_);
    configuration.supportAddress_ = values.value("supportAddress", configuration.supportAddress_);
    // An empty level counts as not given. parseLevel leaves its output alone on failure, so the
    // level stays at Info.
    const QString level = values.value("logLevel");
    if (!level.isEmpty() && !AppLog::parseLevel(level, &configuration.logLevel_))
        appLog(AppLog::Warning, QString("[AppConfiguration] Unknown log level %1: info used").arg(level));
    return configuration;
}

AppConfiguration AppConfiguration::current()
{
    // Held while the file is read, so simultaneous first calls load it once. The mutex is not
    // recursive: nothing that fromFile calls may come back to current() or reload().
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_instance)
        g_instance.reset(new AppConfiguration(fromFile(filePath())));
    return *g_instance;
}

void AppConfiguration::reload()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_instance.reset(new AppConfiguration(fromFile(filePath())));
}
