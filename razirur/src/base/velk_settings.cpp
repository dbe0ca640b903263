/*
 * Serves settings by integer key to several threads under one recursive lock. A read takes the
 * stored value or the table's default, passes it through a cache and converts it to the type asked
 * for. A write checks the type, stores the value, applies the profile and calls the listeners, all
 * within the same lock. Text reads return pointers into a per-key list of kept texts, so a pointer
 * outlasts a change for a while. The handle class and the plain functions only forward to the
 * store; the handle takes a reference for each operation.
 */
#include "velk_settings.h"

#include "velk_log.h"
#include "velk_utils.h"

namespace {

bool isText(const QVariant& value)
{
    return value.type() == QVariant::String || value.type() == QVariant::ByteArray;
}

QByteArray textBytes(const QVariant& value)
{
    return value.type() == QVariant::ByteArray ? value.toByteArray() : value.toString().toUtf8();
}

/* Texts compare by their bytes whatever their variant type, so an unchanged string setting
 * keeps its cache entry (and the pointers handed out for it). */
bool sameValue(const QVariant& a, const QVariant& b)
{
    if (isText(a) && isText(b))
        return textBytes(a) == textBytes(b);
    // The types are compared first because QVariant may convert when comparing, and true and 1
    // could then count as equal.
    return a.type() == b.type() && a == b;
}

// Strings are cached as UTF-8 bytes, so value() returns a ByteArray variant for a String setting.
QVariant cacheForm(const QVariant& value)
{
    return value.type() == QVariant::String ? QVariant(value.toString().toUtf8()) : value;
}

// Empty text, "0" and "false" in any case are false and all else is true, so "no" and "00" are
// true.
bool textIsTrue(const QByteArray& text)
{
    QByteArray lower = text.toLower();
    return !(lower.isEmpty() || lower == "0" || lower == "false");
}

const char EMPTY_TEXT[] = "";

} // namespace

/* Text that crosses into or out of the store is copied, never shared: the store's own data is
 * then only ever touched under its lock, whatever another thread does with its copy. */
QVariant VelkSettingsData::detached(const QVariant& value)
{
    if (value.type() == QVariant::ByteArray) {
        const QByteArray bytes = value.toByteArray();
        // Building from pointer and size copies the bytes; a plain QByteArray copy would share the
        // buffer with the store.
        return QVariant(QByteArray(bytes.constData(), bytes.size()));
    }
    if (value.type() == QVariant::String) {
        const QString text = value.toString();
        return QVariant(QString(text.constData(), text.size()));
    }
    return value;
}

VelkSettingsProfile::VelkSettingsProfile(const char* name) : name_(name != nullptr ? name : "") {}

// Replaces an existing entry in place, so a key occurs at most once and keeps its position.
void VelkSettingsProfile::set(int key, const QVariant& value)
{
    for (Entry& entry : settings_) {
        if (entry.first == key) {
            entry.second = value;
            return;
        }
    }
    settings_.append(Entry(key, value));
}

bool VelkSettingsData::toBool(const QVariant& value)
{
    if (isText(value))
        return textIsTrue(textBytes(value));
    if (value.type() == QVariant::Bool || value.type() == QVariant::Int)
        return value.toBool();
    return false;
}

// Text must be a whole decimal number in int range: "42" gives 42, while "42x" and "0x10" give 0.
int VelkSettingsData::toInt(const QVariant& value)
{
    if (isText(value)) {
        bool ok = false;
        int number = textBytes(value).toInt(&ok, 10);
        return ok ? number : 0;
    }
    if (value.type() == QVariant::Bool || value.type() == QVariant::Int)
        return value.toInt();
    return 0;
}

// Converts text to the type in the key's row. Unlike toInt, a bad number gives an invalid variant
// and not 0, so the caller can tell it from a real zero. Null counts as empty: false for Bool,
// invalid for Int, empty text for String.
QVariant VelkSettingsData::valueFromString(int key, const char* text)
{
    if (!velk_settings_is_key(key))
        return QVariant();
    QByteArray bytes(text != nullptr ? text : "");
    switch (velk_settings_row(key).type) {
    case QVariant::Bool:
        return QVariant(textIsTrue(bytes));
    case QVariant::Int: {
        bool ok = false;
        int number = bytes.toInt(&ok, 10);
        return ok ? QVariant(number) : QVariant();
    }
    default:
        return QVariant(QString::fromUtf8(bytes));
    }
}

/* Call with the lock held and a key of the table. */
const QVariant& VelkSettingsData::currentValue(int key)
{
    QVariant effective = storedValue(key);
    // Only an invalid variant falls back to the default; a stored 0 or empty text wins over it.
    if (!effective.isValid())
        effective = velk_settings_row(key).defaultValue;
    auto cached = cache_.find(key);
    if (cached == cache_.end() || !sameValue(effective, cached.value()))
        cached = cache_.insert(key, cacheForm(effective));
    // The reference points into cache_, so callers copy or convert it before they release the
    // lock.
    return cached.value();
}

QVariant VelkSettingsData::value(int key)
{
    if (!velk_settings_is_key(key))
        return QVariant();
    std::lock_guard<std::recursive_mutex> locker(lock_);
    return detached(currentValue(key));
}

bool VelkSettingsData::boolValue(int key)
{
    if (!velk_settings_is_key(key))
        return false;
    std::lock_guard<std::recursive_mutex> locker(lock_);
    return toBool(currentValue(key));
}

int VelkSettingsData::intValue(int key)
{
    if (!velk_settings_is_key(key))
        return 0;
    std::lock_guard<std::recursive_mutex> locker(lock_);
    return toInt(currentValue(key));
}

void VelkSettingsData::setValue(int key, const QVariant& value)
{
    // The variant's type must equal the row's type exactly: an Int written to a Bool key is
    // dropped without a message.
    if (!velk_settings_is_key(key) || value.type() != velk_settings_row(key).type)
        return;
    // Held until the listeners have returned. As the lock is recursive, a listener may read or
    // write settings on this thread; other threads wait.
    std::lock_guard<std::recursive_mutex> locker(lock_);
    const char* name = velk_settings_row(key).name;
    // For a secret setting the whole line is left out, so its value does not reach the log.
    if (!velk_settings_is_secret(key))
        velk_log(VELK_LOG_INFO, "[settings]: Setting '%s' set to '%s'\n", name, value.toString().toUtf8().constData());
    store(key, value);
    applyProfile(key, value);
    notify(key, value);
}

// A callable registered both for this key and for VELK_SETTINGS_ALL is collected twice and called
// twice.
void VelkSettingsData::notify(int key, const QVariant& value)
{
    // The listeners due are fixed before the first runs; one removed by an earlier listener
    // meanwhile is skipped, since its owner may already have deleted it.
    QList<QPair<int, VelkSettingsCallable*>> due;
    for (auto it = listeners_.cbegin(); it != listeners_.cend(); ++it)
        if (it.key() == key || it.key() == VELK_SETTINGS_ALL)
            due.append(qMakePair(it.key(), it.value()));
    for (const auto& listener : due) {
        if (!listeners_.contains(listener.first, listener.second))
            continue;
        listener.second->call(static_cast<VelkSettingsKey>(key), VelkVariant(value));
    }
}

void VelkSettingsData::addChangeCallback(int key, VelkSettingsCallable* callable)
{
    if (callable == nullptr)
        return;
    std::lock_guard<std::recursive_mutex> locker(lock_);
    listeners_.insert(key, callable);
    // listeners_ decides who is called; callables_ lets deleteChangeCallbacks check that a pointer
    // is still registered.
    callables_.insert(callable);
}

// Drops the callable from every key it was registered for, but does not delete it.
void VelkSettingsData::removeChangeCallback(VelkSettingsCallable* callable)
{
    if (callable == nullptr)
        return;
    std::lock_guard<std::recursive_mutex> locker(lock_);
    callables_.remove(callable);
    for (auto it = listeners_.begin(); it != listeners_.end();) {
        if (it.value() == callable)
            it = listeners_.erase(it);
        else
            ++it;
    }
}

QList<VelkSettingsCallable*> VelkSettingsData::changeCallbacks()
{
    std::lock_guard<std::recursive_mutex> locker(lock_);
    return callables_.values();
}

void VelkSettingsData::deleteChangeCallbacks(const QList<VelkSettingsCallable*>& callables)
{
    std::lock_guard<std::recursive_mutex> locker(lock_); // a listener running now finishes first
    for (VelkSettingsCallable* callable : callables) {
        // Checked before the pointer is used, so a callable already removed, or listed twice, is
        // not deleted again.
        if (!callables_.contains(callable))
            continue;
        removeChangeCallback(callable);
        delete callable;
    }
}

// Returns a pointer owned by the store. Each distinct text is kept once: after "a", "b", "a" the
// list is b, a and the third read returns the first pointer again. Once more than
// HANDED_OUT_PER_SETTING texts have gathered, the oldest is freed, so a caller that needs the text
// for long must copy it.
const char* VelkSettingsData::stringData(int key)
{
    if (!velk_settings_is_key(key))
        return EMPTY_TEXT;
    std::lock_guard<std::recursive_mutex> locker(lock_);
    const QVariant& current = currentValue(key);
    QByteArray text = isText(current) ? textBytes(current) : current.toString().toUtf8();
    QList<QByteArray>& texts = handedOut_[key];
    for (int i = 0; i < texts.size(); ++i) {
        if (texts.at(i) == text) {
            // Moving the entry within the list leaves its character buffer in place, so pointers
            // handed out earlier still hold.
            texts.move(i, texts.size() - 1); // the latest stays longest
            return texts.last().constData();
        }
    }
    texts.append(text);
    // Kept far beyond the promise (until the next read after a change), so that a reader on
    // another thread copying the text meanwhile is safe; the oldest go beyond that.
    while (texts.size() > HANDED_OUT_PER_SETTING)
        texts.removeFirst();
    return texts.last().constData();
}

// Handle ----------------------------------------------------------------------------------------

VelkSettings::VelkSettings(VelkSettingsData* data) : d(data) {}

VelkSettings::~VelkSettings() = default;

/* Each operation holds its own reference, so a handle assigned on another thread meanwhile
 * cannot free the store under it. */
#define VELK_SETTINGS_STORE(neutral)                                                               \
    VelkConcurrentDataPointer<VelkSettingsData> store(d);                                          \
    if (!store)                                                                                    \
        return neutral

bool VelkSettings::boolValue(int key) const
{
    VELK_SETTINGS_STORE(false);
    return store->boolValue(key);
}

int VelkSettings::intValue(int key) const
{
    VELK_SETTINGS_STORE(0);
    return store->intValue(key);
}

const char* VelkSettings::stringValue(int key) const
{
    VELK_SETTINGS_STORE(EMPTY_TEXT);
    return store->stringData(key);
}

// On a handle without a store, writes do nothing and reads give false, 0 or empty text.
void VelkSettings::setBool(int key, bool value)
{
    VELK_SETTINGS_STORE();
    store->setValue(key, QVariant(value));
}

void VelkSettings::setInt(int key, int value)
{
    VELK_SETTINGS_STORE();
    store->setValue(key, QVariant(value));
}

// Null is ignored and leaves the setting as it was; pass "" to store an empty text.
void VelkSettings::setString(int key, const char* value)
{
    VELK_SETTINGS_STORE();
    if (value != nullptr)
        store->setValue(key, QVariant(QString::fromUtf8(value)));
}

bool VelkSettings::sync()
{
    VELK_SETTINGS_STORE(false);
    return store->sync();
}

void VelkSettings::addChangeCallback(int key, VelkSettingsCallable* callable)
{
    VELK_SETTINGS_STORE();
    store->addChangeCallback(key, callable);
}

void VelkSettings::removeChangeCallback(VelkSettingsCallable* callable)
{
    VELK_SETTINGS_STORE();
    store->removeChangeCallback(callable);
}

QList<const char*> VelkSettings::profileNames(int key) const
{
    VELK_SETTINGS_STORE(QList<const char*>());
    return store->profileNames(key);
}

#undef VELK_SETTINGS_STORE

// Function interface ----------------------------------------------------------------------------

bool velk_settings_get_bool(VelkSettingsData* settings, int key)
{
    VELK_ASSUME(settings != NULL, false);
    return settings->boolValue(key);
}

int velk_settings_get_int(VelkSettingsData* settings, int key)
{
    VELK_ASSUME(settings != NULL, 0);
    return settings->intValue(key);
}

// Takes no reference, so the caller must keep the store alive during the call and for as long as
// it reads the returned text.
const char* velk_settings_get_string(VelkSettingsData* settings, int key)
{
    VELK_ASSUME(settings != NULL, nullptr);
    return settings->stringData(key);
}

void velk_settings_set_bool(VelkSettingsData* settings, int key, bool value)
{
    VELK_ASSUME_VOID(settings != NULL);
    settings->setValue(key, QVariant(value));
}

void velk_settings_set_int(VelkSettingsData* settings, int key, int value)
{
    VELK_ASSUME_VOID(settings != NULL);
    settings->setValue(key, QVariant(value));
}

void velk_settings_set_string(VelkSettingsData* settings, int key, const char* value)
{
    VELK_ASSUME_VOID(settings != NULL);
    VELK_ASSUME_VOID(value != NULL);
    // Converted to QString because setValue compares variant types; raw bytes would not match a
    // String row and would be dropped.
    settings->setValue(key, QVariant(QString::fromUtf8(value)));
}
