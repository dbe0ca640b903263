#include "report_archive.h"

#include <zip.h>

#include <QFile>

namespace {

bool fail(QString* error, const QString& reason)
{
    if (error)
        *error = reason;
    return false;
}

bool addEntry(zip_t* archive, const ReportArchive::Entry& entry, const QByteArray& password, QString* error)
{
    // The data stays the caller's until the archive is closed (freep 0).
    zip_source_t* source = zip_source_buffer(archive, entry.data.constData(), zip_uint64_t(entry.data.size()), 0);
    if (!source)
        return fail(error, QString::fromUtf8(zip_strerror(archive)));
    const zip_int64_t index =
        zip_file_add(archive, entry.name.toUtf8().constData(), source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        zip_source_free(source);
        return fail(error, QString::fromUtf8(zip_strerror(archive)));
    }
    const zip_uint64_t at = zip_uint64_t(index);
    // The entry keeps the time it was added: libzip 1.7 takes the check byte of an encrypted
    // entry from that time, so another one set here makes the password fail in every unzip.
    if (zip_set_file_compression(archive, at, ZIP_CM_DEFLATE, 9) < 0 ||
        zip_file_set_encryption(archive, at, ZIP_EM_TRAD_PKWARE, password.constData()) < 0)
        return fail(error, QString::fromUtf8(zip_strerror(archive)));
    return true;
}

} // namespace

bool ReportArchive::write(const QString& path, const QList<Entry>& entries, const QByteArray& password,
                          QString* error)
{
    if (password.isEmpty())
        return fail(error, "no password");
    if (!zip_encryption_method_supported(ZIP_EM_TRAD_PKWARE, 1))
        return fail(error, "this libzip can't encrypt");
    int code = 0;
    zip_t* archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!archive) {
        zip_error_t reason;
        zip_error_init_with_code(&reason, code);
        const QString text = QString::fromUtf8(zip_error_strerror(&reason));
        zip_error_fini(&reason);
        return fail(error, text);
    }
    for (const Entry& entry : entries) {
        if (!addEntry(archive, entry, password, error)) {
            zip_discard(archive);
            return false;
        }
    }
    // libzip writes a temporary file beside the archive and renames it over the old one here.
    if (zip_close(archive) < 0) {
        const QString text = QString::fromUtf8(zip_strerror(archive));
        zip_discard(archive);
        return fail(error, text);
    }
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return true;
}
