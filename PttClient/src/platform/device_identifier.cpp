/*
 * Keeps one random identifier in a small file so that it stays the same across starts.
 * identifier() reads the file first and returns a well-formed value as it is; otherwise it makes a
 * new one and returns that only once store() has put it on disk. Nothing is cached, so each call
 * reads the file again.
 */
#include "device_identifier.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUuid>

#include "app_log.h"

namespace {

const QFileDevice::Permissions kOwnerOnlyFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
const QFileDevice::Permissions kOwnerOnlyDir = kOwnerOnlyFile | QFileDevice::ExeOwner;

bool isWellFormed(const QString& text)
{
    static const QRegularExpression form("^[0-9a-f]{32}$");
    return form.match(text).hasMatch();
}

QString readStored(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLatin1(file.read(64)).trimmed();
}

bool store(const QString& path, const QString& identifier)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder))
        return false;
    QFile::setPermissions(folder, kOwnerOnlyDir);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.setPermissions(kOwnerOnlyFile);
    // The write's result needs no check: after a failed write, commit() returns false and leaves
    // the old file in place.
    file.write(identifier.toLatin1() + "\n");
    return file.commit();
}

} // namespace

QString DeviceIdentifier::filePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::ConfigLocation) + "/ptt-client/device-id";
}

QString DeviceIdentifier::identifier()
{
    const QString path = filePath();
    const QString stored = readStored(path);
    if (isWellFormed(stored))
        return stored;
    if (!stored.isEmpty())
        appLog(AppLog::Warning, "[DeviceIdentifier] Stored identifier is malformed: making a new one");
    // The UUID's 16 bytes give 32 hexadecimal digits, without the dashes that isWellFormed() would
    // reject.
    const QString fresh = QString::fromLatin1(QUuid::createUuid().toRfc4122().toHex());
    if (!store(path, fresh)) {
        appLog(AppLog::Error, QString("[DeviceIdentifier] Could not store the identifier in %1").arg(path));
        return QString();
    }
    return fresh;
}
