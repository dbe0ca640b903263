#ifndef PTT_SETTINGS_SERVICE_H
#define PTT_SETTINGS_SERVICE_H

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <QString>
#include <QStringList>

#include "velk.h"

/* Typed access to the engine's settings store by setting identifier (VelkSettingsKey). Every
 * call goes straight to the store on the caller's thread. Listeners run on the thread that
 * stored the change, after the value was stored, and are told nothing but that it changed. */
class SettingsService {
public:
    /* Null for a null core. */
    static std::unique_ptr<SettingsService> initWithVelk(velk* core);
    ~SettingsService();
    SettingsService(const SettingsService&) = delete;
    SettingsService& operator=(const SettingsService&) = delete;

    /* Writes the store to its settings file; false when the file could not be written. */
    bool sync();
    /* The nickname too while it is empty; the password to protected storage; then sync. */
    void saveLogin(const QString& login, const QString& password);

    void setString(int key, const QString& value);
    /* A null text changes nothing. */
    void setCString(int key, const char* value);
    void setInt(int key, int value);
    void setBool(int key, bool value);

    /* The empty text when the store has none. */
    QString string(int key) const;
    int intValue(int key) const;
    bool isSet(int key) const;
    /* True unless the server's PoC settings document blocks the setting. */
    bool isEnabled(int key) const;
    /* The profile names of a profile setting, in the store's order; empty otherwise. */
    QStringList options(int key) const;

    /* The own account as a user: sip:<poc_user>@<poc_domain>, named by "Group_Me". */
    VelkUser user() const;
    bool useWired() const;
    void setUseWired(bool on);

    /* `observer` only names the listener for removeObserver; it is never dereferenced, and the
     * observer removes itself before it goes. VELK_SETTINGS_ALL listens to every setting. */
    void addListenerToKey(int key, const void* observer, std::function<void()> operation);
    void removeObserver(const void* observer);

private:
    explicit SettingsService(velk* core);
    class Listener;

    velk* velk_;
    VelkSettings settings_;
    std::mutex listenersMutex_;
    std::vector<Listener*> listeners_; // owned; registered with the store
};

#endif
