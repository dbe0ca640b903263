/*
 * Loads, saves and migrates a settings store over one INI file, and keeps the named profiles that
 * set several settings at once. Changed values wait in unwritten_, which fileValue consults before
 * the file object; writeFile merges them with the file's present content and puts a complete new
 * file in its place. Secrets take a longer path: store() keeps the clear text in secrets_, and
 * writePendingSecrets queues the protected form, so it has to run before writeFile. Helpers that
 * take no lock themselves, such as writeFile and loadSecret, rely on the caller holding lock_ or
 * on running during construction.
 */
#include "velk_settings.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "velk_log.h"
#include "velk_secret.h"
#include "velk_utils.h"

namespace {

// The version migrate() leaves behind. A new migration step needs a higher number here and its own
// "version < N" test there.
const int CURRENT_VERSION = 4;
// The two legacy names are read and removed by name through fileValue and setFileValue, since the
// settings table has no row for them.
const char LEGACY_USER_ADDRESS[] = "poc_user_address";
const char LEGACY_CONFERENCE_FACTORY_URI[] = "poc_conference_factory_uri";
const char LOCATION_PROFILE_HIGH[] = "SettingsProfile_Location_High";

struct LocationProfile {
    const char* name;
    int threshold;
    int intervalMin;
    int interval;
};

const LocationProfile LOCATION_PROFILES[] = {
    {LOCATION_PROFILE_HIGH, 20, 60, 600},
    {"SettingsProfile_Location_Medium", 20, 300, 600},
    {"SettingsProfile_Location_Low", 20, 600, 600},
};

/* The text of a value as the file holds it; an unquoted text with commas reads as a list. */
QString textOf(const QVariant& raw)
{
    if (raw.type() == QVariant::ByteArray)
        return QString::fromUtf8(raw.toByteArray());
    // An unquoted "a, b" in the file arrives as the two items "a" and "b", and the join gives "a,
    // b" again.
    if (raw.type() == QVariant::StringList)
        return raw.toStringList().join(", ");
    return raw.toString();
}

// Tells writePendingSecrets whether clearing a secret must also call VelkSecret::forget, and not
// just empty the value in the file.
bool isKeyringForm(const QVariant& raw)
{
    return raw.type() == QVariant::ByteArray && raw.toByteArray().startsWith("keyring");
}

// explicit_bzero is used because a plain memset on a buffer about to be freed may be optimised
// away. data() detaches a shared array, so the caller must hold the only reference or just a copy
// is cleared.
void wipe(QByteArray& bytes)
{
    if (!bytes.isEmpty())
        explicit_bzero(bytes.data(), size_t(bytes.size()));
}

// Must list the same keys as velk_settings_is_secret. A key missing here would not be loaded from
// the file, and storedValue would treat it as never stored.
const int SECRET_KEYS[] = {VELK_SETTINGS_POC_USER_PASSWORD, VELK_SETTINGS_SECURITY_PASSWORD};

const char GROUP[] = "default";

/* A value as text, to tell whether a file read back holds what was written. */
QByteArray comparable(const QVariant& value)
{
    // INI values come back as text, so an int 600 that was written has to match the "600" read
    // back; both become the same bytes. List items are joined by a null character so that the list
    // "a", "b" differs from the single text "a, b".
    if (value.type() == QVariant::ByteArray)
        return value.toByteArray();
    if (value.type() == QVariant::StringList)
        return value.toStringList().join(QChar(0)).toUtf8();
    return value.toString().toUtf8();
}

// The temporary file stays in the same directory so that the final rename does not cross file
// systems. For /x/app.ini and the random number 255 the result is /x/.app.ini.tmp-ff.
QString besideFile(const QString& path)
{
    const QFileInfo file(path);
    return file.absolutePath() + "/." + file.fileName() + ".tmp-" + QString::number(velk_utils_random32(), 16);
}

long long milliseconds(const struct timespec& time)
{
    return static_cast<long long>(time.tv_sec) * 1000 + time.tv_nsec / 1000000;
}

/* The settings class keeps a file's content for its path and reads it again only when the
 * file's size or time of change, to the millisecond, differ: a new file of the same size
 * within the same millisecond would leave it with the old values. */
bool laterThanTheOldFile(int fd, const QString& path)
{
    struct stat old, fresh;
    // With no old file to compare against, no stale content can be mistaken for the new, so this
    // counts as success.
    if (stat(QFile::encodeName(path).constData(), &old) != 0 || fstat(fd, &fresh) != 0)
        return true;
    if (milliseconds(fresh.st_mtim) > milliseconds(old.st_mtim))
        return true;
    // Stamps the new file one millisecond after the old one, with a carry into the seconds: 10 s
    // and 999500000 ns becomes 11 s and 500000 ns.
    struct timespec times[2] = {fresh.st_atim, old.st_mtim};
    times[1].tv_nsec += 1000000;
    if (times[1].tv_nsec >= 1000000000) {
        times[1].tv_sec += 1;
        times[1].tv_nsec -= 1000000000;
    }
    return futimens(fd, times) == 0;
}

/* Every key of the file, with the changes applied. */
QMap<QString, QVariant> contentWith(QSettings& file, const QMap<QString, QVariant>& changes)
{
    QMap<QString, QVariant> content;
    // allKeys() lists only the current group, so the group is left first; otherwise keys of other
    // groups would be lost when the file is replaced. It is entered again below because fileValue
    // looks names up relative to it.
    file.endGroup();
    for (const QString& key : file.allKeys())
        content.insert(key, file.value(key));
    file.beginGroup(GROUP);
    for (auto it = changes.constBegin(); it != changes.constEnd(); ++it) {
        const QString key = QString(GROUP) + "/" + it.key();
        if (it.value().isValid())
            content.insert(key, it.value());
        else
            content.remove(key);
    }
    return content;
}

/* The settings class writes the INI text, to a new file beside the settings file; the copy is
 * read back (under another name, which the class has not seen) to tell a whole file from one
 * that a full disk cut short, which the class reports as written. Only then does it reach the
 * disk and take the file's name. */
bool writeIniInOneStep(const QString& path, const QMap<QString, QVariant>& content)
{
    const QString written = besideFile(path), checked = besideFile(path);
    {
        QSettings staging(written, QSettings::IniFormat);
        for (auto it = content.constBegin(); it != content.constEnd(); ++it)
            staging.setValue(it.key(), it.value());
        staging.sync();
        // On a reported error the old settings file has not been touched; only the temporary one
        // has to go.
        if (staging.status() != QSettings::NoError) {
            QFile::remove(written);
            return false;
        }
    }
    bool whole = QFile::rename(written, checked);
    if (whole) {
        QSettings readBack(checked, QSettings::IniFormat);
        // A truncated file shows up as a differing number of keys or as a value that does not
        // match. The loop stops at the first mismatch.
        whole = readBack.status() == QSettings::NoError && readBack.allKeys().size() == content.size();
        for (auto it = content.constBegin(); whole && it != content.constEnd(); ++it)
            whole = comparable(readBack.value(it.key())) == comparable(it.value());
    }
    const QByteArray name = QFile::encodeName(checked);
    int fd = whole ? open(name.constData(), O_RDONLY | O_CLOEXEC) : -1;
    // The time is changed before fsync so that it is flushed along with the content, and fsync
    // comes before the rename so that the settings path does not come to name a file whose data is
    // not yet on disk.
    whole = fd >= 0 && laterThanTheOldFile(fd, path) && fsync(fd) == 0;
    if (fd >= 0)
        close(fd);
    // rename() replaces the target atomically: another process opening the path gets either the
    // old file or the complete new one.
    whole = whole && rename(name.constData(), QFile::encodeName(path).constData()) == 0;
    // The failure may have come before or after the first rename, so both names are removed;
    // removing one that does not exist does nothing.
    if (!whole) {
        QFile::remove(written);
        QFile::remove(checked);
    }
    return whole;
}

} // namespace

// The file must be open before secrets are read from it, and the profiles must exist before
// migrate(), which may store a location profile name.
VelkSettingsData::VelkSettingsData(const QString& path)
{
    openFile(path);
    for (int key : SECRET_KEYS)
        loadSecret(key);
    defineLocationProfiles();
    migrate();
}

VelkSettingsData::~VelkSettingsData()
{
    std::lock_guard<std::recursive_mutex> locker(lock_);
    // Queues the protected secrets ahead of writeFile() below, which makes the last attempt to
    // save. Listeners are deleted through callables_, a set, so one registered for several
    // settings is deleted once.
    writePendingSecrets();
    for (VelkSettingsCallable* callable : qAsConst(callables_))
        delete callable;
    callables_.clear();
    listeners_.clear();
    writeFile();
    file_.reset();
}

void VelkSettingsData::openFile(const QString& path)
{
    if (path.isEmpty())
        file_.reset(new QSettings(QSettings::IniFormat, QSettings::UserScope, "quorin", "razirur"));
    else
        file_.reset(new QSettings(path, QSettings::IniFormat));
    // From here on names are relative to this group, so "version" means "default/version" in the
    // file.
    file_->beginGroup(GROUP);
}

QVariant VelkSettingsData::fileValue(const char* name) const
{
    // A queued value wins over the file's. A queued invalid value is returned as it is, so a key
    // marked for removal already reads as absent before the file is written.
    auto unwritten = unwritten_.constFind(QString::fromUtf8(name));
    return unwritten != unwritten_.constEnd() ? unwritten.value() : file_->value(name);
}

void VelkSettingsData::setFileValue(const char* name, const QVariant& value)
{
    unwritten_.insert(QString::fromUtf8(name), value);
}

/* The file object keeps its first error for good; a fresh one on the same file (which shares
 * the pending values) tells whether the next write succeeds. */
void VelkSettingsData::reopenFile()
{
    std::unique_ptr<QSettings> fresh(new QSettings(file_->fileName(), QSettings::IniFormat));
    fresh->beginGroup(GROUP);
    file_.swap(fresh);
}

QString VelkSettingsData::fileName() const
{
    std::lock_guard<std::recursive_mutex> locker(lock_);
    return file_->fileName();
}

QVariant VelkSettingsData::storedValue(int key) const
{
    // The file holds a secret in protected form, so its clear text is taken from secrets_. An
    // invalid result means no value is known and the default applies.
    if (velk_settings_is_secret(key)) {
        const Secret secret = secrets_.value(key);
        return secret.stored ? QVariant(secret.value) : QVariant();
    }
    QVariant raw = fileValue(velk_settings_row(key).name);
    if (raw.type() == QVariant::StringList)
        return QVariant(textOf(raw));
    return raw;
}

void VelkSettingsData::store(int key, const QVariant& value)
{
    if (!velk_settings_is_secret(key)) {
        setFileValue(velk_settings_row(key).name, detached(value));
        return;
    }
    // A secret reaches the file only at sync, and then only protected.
    Secret& secret = secrets_[key];
    // secret.raw is left alone: it still describes what the file holds, which writePendingSecrets
    // needs to see when the secret is cleared.
    secret.value = detached(value).toString();
    secret.stored = true;
    secret.pending = true;
}

void VelkSettingsData::loadSecret(int key)
{
    const char* name = velk_settings_row(key).name;
    Secret secret;
    secret.raw = fileValue(name);
    if (!secret.raw.isValid()) {
        secrets_[key] = secret;
        return;
    }
    QByteArray stored = secret.raw.type() == QVariant::ByteArray ? secret.raw.toByteArray() : QByteArray();
    if (VelkSecret::isProtected(stored)) {
        QByteArray clear;
        // If this fails, the secret counts as not stored and not pending, so the protected text in
        // the file is not overwritten until a new value is set.
        if (VelkSecret::unprotect(name, stored, file_->fileName(), &clear)) {
            secret.value = QString::fromUtf8(clear);
            secret.stored = true;
        }
        wipe(clear);
    } else {
        // Clear text left by an older version: still read, and protected at the next sync.
        secret.value = textOf(secret.raw);
        secret.stored = true;
        // An empty text has nothing to protect, so it causes no write.
        secret.pending = !secret.value.isEmpty();
    }
    secrets_[key] = secret;
}

// Moves each pending secret to unwritten_ in protected form. One that cannot be protected stays
// pending and makes the result false, while the others still go through.
bool VelkSettingsData::writePendingSecrets()
{
    bool ok = true;
    for (auto it = secrets_.begin(); it != secrets_.end(); ++it) {
        Secret& secret = it.value();
        if (!secret.pending)
            continue;
        const char* name = velk_settings_row(it.key()).name;
        QVariant raw;
        if (secret.value.isEmpty()) {
            if (isKeyringForm(secret.raw))
                VelkSecret::forget(name, file_->fileName());
            raw = QVariant(QString(""));
        } else {
            QByteArray clear = secret.value.toUtf8();
            QByteArray protectedForm;
            bool sealed = VelkSecret::protect(name, clear, file_->fileName(), &protectedForm);
            // Wiped before the result is checked, so that the failure path clears the buffer too.
            wipe(clear);
            if (!sealed) {
                ok = false;
                continue;
            }
            raw = QVariant(protectedForm);
        }
        setFileValue(name, raw);
        // Remembering the written form lets reloadChangedSecrets recognise the store's own write
        // and not take it for a change by another process.
        secret.raw = raw;
        secret.pending = false;
    }
    return ok;
}

/* Another process may have changed a secret in the file; a value still pending here wins. */
void VelkSettingsData::reloadChangedSecrets()
{
    for (int key : SECRET_KEYS) {
        const Secret& secret = secrets_[key];
        if (secret.pending)
            continue;
        QVariant raw = fileValue(velk_settings_row(key).name);
        // The types are compared as well because QVariant's own comparison may convert, making
        // text and bytes with the same content equal.
        if (raw.type() != secret.raw.type() || raw != secret.raw)
            loadSecret(key);
    }
}

bool VelkSettingsData::writeFile()
{
    if (file_->status() != QSettings::NoError)
        reopenFile();
    file_->sync(); // holding no changes, the file object only reads what others wrote
    if (unwritten_.isEmpty())
        return true;
    const QString path = file_->fileName();
    const QFileInfo existing(path);
    // Replacing a file by rename needs write permission on the directory only, so without this
    // test a read-only settings file would be replaced all the same.
    if ((existing.exists() && !existing.isWritable()) ||
        !writeIniInOneStep(path, contentWith(*file_, unwritten_))) {
        velk_log(VELK_LOG_ERROR, "[settings]: Cannot write settings file '%s'\n", path.toUtf8().constData());
        return false;
    }
    // Cleared only after success; after a failure the values stay queued for the next attempt. The
    // sync that follows makes the file object read the new file, since fileValue now depends on it
    // for these values.
    unwritten_.clear();
    file_->sync();
    return true;
}

bool VelkSettingsData::sync()
{
    std::lock_guard<std::recursive_mutex> locker(lock_);
    // Both steps run even if the first fails, so one secret that cannot be protected does not hold
    // back the other settings. Reloading comes last, to compare against the content writeFile()
    // has just read in.
    bool secretsWritten = writePendingSecrets();
    bool fileWritten = writeFile();
    reloadChangedSecrets();
    return secretsWritten && fileWritten;
}

// Profiles -------------------------------------------------------------------------------------

void VelkSettingsData::defineLocationProfiles()
{
    for (const LocationProfile& row : LOCATION_PROFILES) {
        VelkSettingsProfile profile(row.name);
        profile.set(VELK_SETTINGS_PRESENCE_LOCATION_THRESHOLD, QVariant(row.threshold));
        profile.set(VELK_SETTINGS_LOCATION_INTERVAL_MIN, QVariant(row.intervalMin));
        profile.set(VELK_SETTINGS_LOCATION_INTERVAL, QVariant(row.interval));
        addProfile(VELK_SETTINGS_LOCATION_PROFILE, profile);
    }
}

void VelkSettingsData::addProfile(int key, const VelkSettingsProfile& profile)
{
    std::lock_guard<std::recursive_mutex> locker(lock_);
    auto list = profiles_.find(key);
    if (list != profiles_.end()) {
        for (VelkSettingsProfile& existing : list.value()) {
            if (qstrcmp(existing.name(), profile.name()) != 0)
                continue;
            // Only the entries are replaced. The name stays, because profileNames hands out
            // pointers to it.
            existing.replaceSettings(profile.settings());
            velk_log(VELK_LOG_DEBUG, "[settings]: [%s]: Overrided profile '%s' with %d settings\n",
                     velk_settings_name(key), existing.name(), int(existing.settings().size()));
            return;
        }
    }
    velk_log(VELK_LOG_DEBUG, "[settings]: [%s]: Added new profile '%s'\n", velk_settings_name(key), profile.name());
    profiles_[key].append(profile);
}

// Looks the profile up by name regardless of case, although addProfile matches names exactly; the
// first match in definition order wins. An unknown name is logged and changes no setting.
void VelkSettingsData::applyProfile(int key, const QVariant& value)
{
    if (!velk_settings_is_key(key))
        return;
    std::lock_guard<std::recursive_mutex> locker(lock_);
    auto list = profiles_.constFind(key);
    if (list == profiles_.constEnd() || list.value().isEmpty())
        return;
    const char* settingName = velk_settings_name(key);
    velk_log(VELK_LOG_DEBUG, "[settings]: Found '%d' profiles for '%s'\n", int(list.value().size()), settingName);
    const QString wanted = value.toString();
    const VelkSettingsProfile* chosen = nullptr;
    for (const VelkSettingsProfile& profile : list.value()) {
        if (QString::fromUtf8(profile.name()).compare(wanted, Qt::CaseInsensitive) == 0) {
            chosen = &profile;
            break;
        }
    }
    if (chosen == nullptr) {
        velk_log(VELK_LOG_WARNING, "[settings]: Profile '%s' not found for setting '%s'\n",
                 wanted.toUtf8().constData(), settingName);
        return;
    }
    // A listener of one of the entries may redefine profiles: work on a copy.
    const QList<VelkSettingsProfile::Entry> entries = chosen->settings();
    // The last use of chosen: once setValue runs listeners, the profile it points to may have
    // changed.
    velk_log(VELK_LOG_INFO, "[settings]: Applying profile '%s' with '%d' associated settings\n", chosen->name(),
             int(entries.size()));
    for (const VelkSettingsProfile::Entry& entry : entries)
        setValue(entry.first, entry.second);
}

QList<const char*> VelkSettingsData::profileNames(int key)
{
    std::lock_guard<std::recursive_mutex> locker(lock_);
    QList<const char*> names;
    auto list = profiles_.constFind(key);
    if (list == profiles_.constEnd())
        return names;
    for (const VelkSettingsProfile& profile : list.value())
        names.append(profile.name());
    return names;
}

// Migration ------------------------------------------------------------------------------------

void VelkSettingsData::migrateLegacyAddress()
{
    QVariant raw = fileValue(LEGACY_USER_ADDRESS);
    if (raw.isValid()) {
        QByteArray address = textOf(raw).toUtf8();
        QByteArray host = velk_utils_uri_host(address.constData());
        QByteArray user = velk_utils_uri_user(address.constData());
        // A part that comes back empty leaves its setting as it was.
        if (!host.isEmpty()) {
            velk_log(VELK_LOG_DEBUG, "[settings]: Setting POC_DOMAIN = '%s'\n", host.constData());
            setValue(VELK_SETTINGS_POC_DOMAIN, QVariant(QString::fromUtf8(host)));
        }
        if (!user.isEmpty()) {
            velk_log(VELK_LOG_DEBUG, "[settings]: Setting POC_USER = '%s'\n", user.constData());
            setValue(VELK_SETTINGS_POC_USER, QVariant(QString::fromUtf8(user)));
        }
    }
    // An invalid value marks the key for removal, so both old names disappear at the next
    // successful write, whether or not an address was found.
    setFileValue(LEGACY_USER_ADDRESS, QVariant());
    setFileValue(LEGACY_CONFERENCE_FACTORY_URI, QVariant());
}

void VelkSettingsData::migrate()
{
    std::lock_guard<std::recursive_mutex> locker(lock_);
    // A store without a version reads the table's default, 1, and so runs every step. Version 2
    // skips the address step and runs the other two.
    const int version = intValue(VELK_SETTINGS_VERSION);
    if (version == CURRENT_VERSION)
        return;
    velk_log(VELK_LOG_INFO, "[settings]: Migrating settings from version %d\n", version);
    if (version < 2)
        migrateLegacyAddress();
    if (version < 3)
        setValue(VELK_SETTINGS_CONFIGURED, QVariant(false));
    if (version < 4)
        setValue(VELK_SETTINGS_LOCATION_PROFILE, QVariant(QString(LOCATION_PROFILE_HIGH)));
    setValue(VELK_SETTINGS_VERSION, QVariant(CURRENT_VERSION));
}

// Creation -------------------------------------------------------------------------------------

VelkSettingsData* velk_settings_new()
{
    return new VelkSettingsData(QString());
}

VelkSettingsData* velk_settings_new_with_path(const char* path)
{
    VELK_ASSUME(path != NULL, nullptr);
    // An empty path yields an empty QString, which openFile takes as a request for the default
    // location.
    return new VelkSettingsData(QFile::decodeName(path));
}
