#include "app_configuration.h"

#include <memory>
#include <mutex>

#include <QFileInfo>
#include <QSettings>

#include "app_log.h"

namespace {

std::mutex g_mutex;
std::unique_ptr<AppConfiguration> g_instance;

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
    if (!QFileInfo(path).isReadable())
        return configuration; // no file: every value keeps its default
    // QSettings on a read-only path only reads; nothing here ever sets a value.
    QSettings file(path, QSettings::IniFormat);
    if (file.status() != QSettings::NoError) {
        appLog(AppLog::Warning, QString("[AppConfiguration] Unreadable configuration %1: defaults used").arg(path));
        return configuration;
    }
    configuration.accessCode_ = file.value("accessCode", configuration.accessCode_).toString();
    configuration.reportPassword_ = file.value("reportPassword", configuration.reportPassword_).toString();
    configuration.supportAddress_ = file.value("supportAddress", configuration.supportAddress_).toString();
    return configuration;
}

AppConfiguration AppConfiguration::current()
{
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
