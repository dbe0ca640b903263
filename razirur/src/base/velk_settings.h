#ifndef VELK_SETTINGS_H
#define VELK_SETTINGS_H

#include <memory>

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QMultiMap>
#include <QPair>
#include <mutex>
#include <QSet>
#include <QSettings>
#include <QSharedData>
#include <QString>
#include <QVariant>

#include "velk_callable.h"
#include "velk_settings_keys.h"
#include "velk_shared.h"
#include "velk_variant.h"

/* A settings-change listener: called with the identifier that changed and the new value. */
typedef VelkCallable::Callable2<VelkSettingsKey, VelkVariant> VelkSettingsCallable;

/* A named group of values that storing the profile's name in a profile setting applies. */
class VelkSettingsProfile {
public:
    typedef QPair<int, QVariant> Entry;

    explicit VelkSettingsProfile(const char* name);

    /* Replaces the value of a setting already in the profile, else appends it. */
    void set(int key, const QVariant& value);

    const char* name() const { return name_.constData(); }
    const QList<Entry>& settings() const { return settings_; }
    void replaceSettings(const QList<Entry>& settings) { settings_ = settings; }

private:
    QByteArray name_;
    QList<Entry> settings_;
};

/* The settings store of one core, over its INI file. Every operation may be called from any
 * thread; they are serialised by one re-entrant lock, so listeners (which run inside setValue,
 * on the writing thread, under that lock) may read and write settings and add or remove
 * listeners. A listener must not wait for another thread that uses the store. */
class VelkSettingsData : public QSharedData {
public:
    /* Opens the store on an INI file, or on the per-user default location when `path` is empty,
     * defines the profiles and migrates the content. */
    explicit VelkSettingsData(const QString& path);
    virtual ~VelkSettingsData();
    VelkSettingsData(const VelkSettingsData&) = delete;
    VelkSettingsData& operator=(const VelkSettingsData&) = delete;

    /* The stored value or the default; text comes as UTF-8 bytes. Invalid for an unknown key. */
    QVariant value(int key);
    /* value() converted as the typed reads convert it. */
    bool boolValue(int key);
    int intValue(int key);
    /* Stores a value of the setting's declared type; anything else is ignored silently. */
    void setValue(int key, const QVariant& value);

    /* Takes ownership; VELK_SETTINGS_ALL listens to every setting. A null callable is ignored. */
    void addChangeCallback(int key, VelkSettingsCallable* callable);
    /* Takes the callable off every identifier and hands ownership back to the caller. */
    void removeChangeCallback(VelkSettingsCallable* callable);
    /* The callables registered now, so that an owner going before the store can take back,
     * with deleteChangeCallbacks, what it registered. */
    QList<VelkSettingsCallable*> changeCallbacks();
    /* Takes each callable off every identifier and deletes it; one not registered is skipped.
     * Once it returns, none of them runs again. */
    void deleteChangeCallbacks(const QList<VelkSettingsCallable*>& callables);

    /* Writes pending values (secrets in protected form) and reads back changes made to the file
     * meanwhile. False, logged at error level, when the file or a secret could not be written;
     * the values stay in memory and the next sync tries again. */
    bool sync();

    void addProfile(int key, const VelkSettingsProfile& profile);
    void applyProfile(int key, const QVariant& value);
    /* Profile names in definition order; they live as long as the store. */
    QList<const char*> profileNames(int key);
    void migrate();

    /* Text converted to the setting's declared type; invalid for an unknown key or an integer
     * setting whose text is not a decimal number. */
    static QVariant valueFromString(int key, const char* text);
    /* The conversions of the typed reads. */
    static bool toBool(const QVariant& value);
    static int toInt(const QVariant& value);

    /* The setting's UTF-8 text. The pointer stays valid as long as the store, and two reads of
     * an unchanged setting return the same pointer. The empty string for an unknown key. */
    const char* stringData(int key);

    QString fileName() const;

private:
    struct Secret {
        QString value;
        bool stored = false;  // a value is known (else the default applies)
        bool pending = false; // to be written, protected, at the next sync
        QVariant raw;         // what the file held when last read or written
    };

    static QVariant detached(const QVariant& value);
    const QVariant& currentValue(int key);
    void openFile(const QString& path);
    void reopenFile();
    void defineLocationProfiles();
    QVariant storedValue(int key) const;
    void store(int key, const QVariant& value);
    void notify(int key, const QVariant& value);
    void loadSecret(int key);
    bool writePendingSecrets();
    void reloadChangedSecrets();
    bool writeFile();
    void migrateLegacyAddress();
    QVariant fileValue(const char* name) const;
    void setFileValue(const char* name, const QVariant& value);

    std::unique_ptr<QSettings> file_;
    /* Values to be written at the next sync, by name in the group "default"; an invalid value
     * removes the key. The file object itself never holds one: it would write the file over
     * itself, and a write that fails half-way would leave it cut short. */
    QMap<QString, QVariant> unwritten_;
    QMap<int, QVariant> cache_;
    QMultiMap<int, VelkSettingsCallable*> listeners_;
    QSet<VelkSettingsCallable*> callables_;
    QMap<int, QList<VelkSettingsProfile>> profiles_;

    // A pthread-based lock, which the thread sanitizer sees.
    mutable std::recursive_mutex lock_;
    QMap<int, Secret> secrets_;
    /* The latest texts handed out by stringData, per setting, so that a pointer another thread
     * still holds is not freed by a later read. */
    enum { HANDED_OUT_PER_SETTING = 64 };
    QMap<int, QList<QByteArray>> handedOut_;
};

/* The application's handle on a store: copies share it; an empty handle does nothing. */
class VelkSettings {
public:
    VelkSettings() = default;
    explicit VelkSettings(VelkSettingsData* data);
    virtual ~VelkSettings();
    VelkSettings(const VelkSettings&) = default;
    VelkSettings& operator=(const VelkSettings&) = default;

    bool isNull() const { return !d; }
    VelkSettingsData* data() const { return d.data(); }

    bool boolValue(int key) const;
    int intValue(int key) const;
    const char* stringValue(int key) const;
    void setBool(int key, bool value);
    void setInt(int key, int value);
    void setString(int key, const char* value);
    bool sync();
    void addChangeCallback(int key, VelkSettingsCallable* callable);
    void removeChangeCallback(VelkSettingsCallable* callable);
    QList<const char*> profileNames(int key) const;

private:
    VelkConcurrentDataPointer<VelkSettingsData> d;
};

/* A new store, migrated, with no reference taken: the caller takes the first. */
VelkSettingsData* velk_settings_new();
VelkSettingsData* velk_settings_new_with_path(const char* path);

bool velk_settings_get_bool(VelkSettingsData* settings, int key);
int velk_settings_get_int(VelkSettingsData* settings, int key);
/* Valid as long as the store; copy it to keep it longer than the store. */
const char* velk_settings_get_string(VelkSettingsData* settings, int key);
void velk_settings_set_bool(VelkSettingsData* settings, int key, bool value);
void velk_settings_set_int(VelkSettingsData* settings, int key, int value);
void velk_settings_set_string(VelkSettingsData* settings, int key, const char* value);

#endif
