/*
 * Passes typed reads and writes through to the engine's settings store, converting text between
 * QString and UTF-8, and adapts plain functions to the store's change callbacks. Each registration
 * is a heap-allocated listener known both to the store and to a list kept here under a mutex.
 * Removal takes it off the list, then out of the store, and only then deletes it. The mutex is
 * released before each call to the store.
 */
#include "settings_service.h"

#include <algorithm>

#include "string_table.h"

// Ties one operation to the observer pointer that removeObserver compares. The key and value
// handed over by the store are ignored.
class SettingsService::Listener : public VelkSettingsCallable {
public:
    Listener(const void* observer, std::function<void()> operation)
        : observer(observer), operation(std::make_shared<const std::function<void()>>(std::move(operation)))
    {
    }
    void call(VelkSettingsKey, VelkVariant) override
    {
        // The operation may remove its own observer, which deletes this listener: it is held
        // here for the call, and nothing of the listener is touched after it.
        const std::shared_ptr<const std::function<void()>> running = operation;
        (*running)();
    }

    const void* observer;
    // Shared so that call() can keep the function alive without copying it.
    const std::shared_ptr<const std::function<void()>> operation;
};

std::unique_ptr<SettingsService> SettingsService::initWithVelk(velk* core)
{
    // Checked before construction, as the constructor asks the core for its settings right away.
    if (!core)
        return nullptr;
    return std::unique_ptr<SettingsService>(new SettingsService(core));
}

SettingsService::SettingsService(velk* core) : velk_(core), settings_(velk_get_settings(core)) {}

SettingsService::~SettingsService()
{
    // The store's lock is taken outside ours, as a listener running on another thread (which
    // holds the store's lock) may be adding a listener.
    std::vector<Listener*> all;
    {
        std::lock_guard<std::mutex> lock(listenersMutex_);
        all.swap(listeners_);
    }
    for (Listener* listener : all) {
        // Taken out of the store before the delete, or the store would keep a dangling pointer.
        settings_.removeChangeCallback(listener);
        delete listener;
    }
}

bool SettingsService::sync()
{
    return settings_.sync();
}

void SettingsService::saveLogin(const QString& login, const QString& password)
{
    // Only an empty nickname is filled: a first login as "u1" makes it "u1", and a later login as
    // "u2" changes the user but leaves the nickname.
    if (string(VELK_SETTINGS_POC_USER_NICKNAME).isEmpty())
        setString(VELK_SETTINGS_POC_USER_NICKNAME, login);
    setString(VELK_SETTINGS_POC_USER, login);
    setString(VELK_SETTINGS_POC_USER_PASSWORD, password);
    sync();
}

void SettingsService::setString(int key, const QString& value)
{
    settings_.setString(key, value.toUtf8().constData());
}

void SettingsService::setCString(int key, const char* value)
{
    if (value)
        settings_.setString(key, value);
}

void SettingsService::setInt(int key, int value)
{
    settings_.setInt(key, value);
}

void SettingsService::setBool(int key, bool value)
{
    settings_.setBool(key, value);
}

QString SettingsService::string(int key) const
{
    const char* text = settings_.stringValue(key);
    return text ? QString::fromUtf8(text) : QString("");
}

int SettingsService::intValue(int key) const
{
    return settings_.intValue(key);
}

bool SettingsService::isSet(int key) const
{
    return settings_.boolValue(key);
}

bool SettingsService::isEnabled(int key) const
{
    // Asks the core rather than the store.
    return !velk_is_setting_blocked(velk_, key);
}

QStringList SettingsService::options(int key) const
{
    QStringList names;
    for (const char* name : settings_.profileNames(key))
        names << QString::fromUtf8(name);
    return names;
}

VelkUser SettingsService::user() const
{
    // Kept in locals because the URI is built from pointers into these bytes.
    const QByteArray user = string(VELK_SETTINGS_POC_USER).toUtf8();
    const QByteArray domain = string(VELK_SETTINGS_POC_DOMAIN).toUtf8();
    const VelkSipUri uri(user.constData(), domain.constData(), "sip");
    return VelkUser(uri.toString(), localized("Group_Me").toUtf8().constData());
}

bool SettingsService::useWired() const
{
    return isSet(VELK_SETTINGS_USE_WIRED);
}

void SettingsService::setUseWired(bool on)
{
    setBool(VELK_SETTINGS_USE_WIRED, on);
}

void SettingsService::addListenerToKey(int key, const void* observer, std::function<void()> operation)
{
    auto* listener = new Listener(observer, std::move(operation));
    {
        std::lock_guard<std::mutex> lock(listenersMutex_);
        listeners_.push_back(listener);
    }
    // Registered last: the operation may run from here on, and a removeObserver call inside it
    // finds the listener only if the list already has it.
    settings_.addChangeCallback(key, listener);
}

void SettingsService::removeObserver(const void* observer)
{
    std::vector<Listener*> gone;
    {
        std::lock_guard<std::mutex> lock(listenersMutex_);
        // Moves the listeners to keep to the front in their order. For observers A, B, A and a
        // removal of A, `keep` points at index 1 and both A entries move to `gone`. Once off the
        // list, a listener belongs to this call alone, so no other thread can delete it too.
        auto keep = std::stable_partition(listeners_.begin(), listeners_.end(),
                                          [observer](Listener* l) { return l->observer != observer; });
        gone.assign(keep, listeners_.end());
        listeners_.erase(keep, listeners_.end());
    }
    for (Listener* listener : gone) {
        settings_.removeChangeCallback(listener);
        delete listener;
    }
}
