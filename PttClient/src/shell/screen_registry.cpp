#include "screen_registry.h"

#include "app_log.h"

ScreenRegistry& ScreenRegistry::shared()
{
    static ScreenRegistry registry;
    return registry;
}

void ScreenRegistry::registerFactory(const QString& name, Factory factory)
{
    factories_.insert(name, std::move(factory));
}

bool ScreenRegistry::has(const QString& name) const
{
    return factories_.contains(name);
}

BaseViewController* ScreenRegistry::make(const QString& name, const QVariantMap& arguments) const
{
    auto it = factories_.constFind(name);
    if (it == factories_.constEnd()) {
        appLog(AppLog::Warning, QString("[AppManager] No screen '%1' in this build yet").arg(name));
        return nullptr;
    }
    return it.value()(arguments);
}

void ScreenRegistry::clear()
{
    factories_.clear();
}
