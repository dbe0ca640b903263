/*
 * Keeps local copies of directory documents on disk, and in the core a table of each document's
 * ETag and whether its copy is current. The table is read from the control file at load, merged
 * with remote ETags by velk_xdmc_control_add and written back by velk_xdmc_control_save. Storing a
 * document writes its file first and then marks the entry clean, but leaves saving the table to
 * the caller; deleting one saves it at once. Document and control-file paths come from
 * velk_xdmc_find_file, which refuses names that are not a single path component. Nothing here
 * locks the table, so its users must not overlap.
 */
#include "velk_xdm_cache.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include "velk_record.h"
#include "velk_core.h"
#include "velk_log.h"
#include "velk_settings.h"
#include "velk_utils.h"

const char VELK_XDMC_CONTROL_FILE[] = "xdmc_control.velk";
const char VELK_XDMC_GLOBAL_CONTROL_FILE[] = "xdmc_global_control.velk";

namespace {

// Byte limits checked when a control file is read: the first for a line without its line end, the
// second for each field and the path. A line of 1023 bytes is taken, one of 1024 is skipped.
const int kMaxLine = 1023;
const int kMaxField = 511;

/* The dirty field of a control-file line: 0 clean, 1 dirty; 2 dirty with a copy of ours on
 * disk, so that a later run may still delete it (readers that know only 0 and 1 see dirty). */
const int kDirtyWritten = 2;

// Application usages that may have table entries; velk_xdmc_control_add ignores documents of
// others.
const char* const kClientAuids[] = {
    "resource-lists",
    "org.openmobilealliance.group-usage-list",
    "org.openmobilealliance.poc-rules",
    "rls-services",
    "org.openmobilealliance.poc-groups",
};

// Makes the table on first use, so callers need no null check. After velk_xdmc_control_free the
// next access starts again with an empty one.
velk_xdmc_control_table& table(velk* core)
{
    if (!core->xdmc_control)
        core->xdmc_control = new velk_xdmc_control_table;
    return *core->xdmc_control;
}

// A bar or line end inside a field would shift the fields or split the line when the control file
// is read back.
bool fitsControlLine(const QByteArray& text)
{
    return !text.contains('|') && !text.contains('\n') && !text.contains('\r');
}

/* One control-file line: AUID|document|ETag|dirty|path; false when it cannot be used. */
bool parseControlLine(const QByteArray& line, velk_xdmc_control_entry* entry)
{
    if (line.size() > kMaxLine || line.contains('\0')) // a zero byte would cut a field short
        return false;
    QList<QByteArray> fields;
    int from = 0;
    // Only the first four bars separate fields; the rest of the line is the path, which may
    // therefore contain bars itself. For "rls-services|index|a1|2|x|y" the fields are
    // "rls-services", "index", "a1" and "2", and the path is "x|y".
    for (int i = 0; i < 4; ++i) {
        int bar = line.indexOf('|', from);
        if (bar < 0) {
            fields.append(line.mid(from));
            // One past the end marks a line without a fourth bar, which has no path. A line that
            // ends in its fourth bar gives from == size, and also an empty path.
            from = line.size() + 1;
            break;
        }
        fields.append(line.mid(from, bar - from));
        from = bar + 1;
    }
    QByteArray path = from <= line.size() ? line.mid(from) : QByteArray();
    if (fields.size() < 4 || fields[0].isEmpty() || fields[1].isEmpty() || fields[2].isEmpty())
        return false;
    for (const QByteArray& field : fields)
        if (field.size() > kMaxField)
            return false;
    if (path.size() > kMaxField)
        return false;
    char* end = nullptr;
    QByteArray dirtyText = fields[3].trimmed();
    long dirty = strtol(dirtyText.constData(), &end, 10);
    // A field with no leading number makes the whole line unusable, since the state of the copy
    // would be unknown.
    if (dirtyText.isEmpty() || end == dirtyText.constData())
        return false;
    entry->auid = fields[0];
    entry->document = fields[1];
    entry->etag = fields[2];
    entry->dirty = dirty != 0;
    // 0 reads as clean and written, 2 as dirty and written, and 1 or another number as dirty
    // without a copy of ours.
    entry->written = dirty == 0 || dirty == kDirtyWritten;
    entry->path = path;
    return true;
}

// The reverse of the reading in parseControlLine. A clean entry gives 0 whatever its written flag
// says, and is read back as written.
int dirtyField(const velk_xdmc_control_entry& e)
{
    if (!e.dirty)
        return 0;
    return e.written ? kDirtyWritten : 1;
}

// Returns a copy of the setting. Even a null string gives a QByteArray whose constData() is an
// empty C string, so velk_xdmc_find_file gets a usable pointer and falls back to the default
// folder.
QByteArray baseSetting(velk* core)
{
    return QByteArray(velk_settings_get_string(core->settings.data(), VELK_SETTINGS_XCAP_DATA_DIR));
}

/* Beside the settings file; a core made without one keeps its cache in the user's data
 * folder, never in whatever folder the program was started from. */
QString defaultBase()
{
    if (velk_get_settings_path().isEmpty())
        return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/quorin/razirur";
    return QString::fromUtf8(velk_get_data_dir());
}

QByteArray documentPath(velk* core, const char* auid, const char* document)
{
    return velk_xdmc_find_file(baseSetting(core).constData(), auid, document);
}

} // namespace

// Accepts a name only as a single path component, so that joining it to the cache folder cannot
// lead elsewhere, and only if it also fits a control-file field.
bool velk_xdmc_is_safe_name(const QByteArray& name)
{
    return !name.isEmpty() && name != "." && name != ".." && !name.contains('/') && !name.contains('\\') &&
        fitsControlLine(name);
}

// qstrcmp accepts a null pointer, so a null auid simply matches none.
bool velk_xdmc_is_client_auid(const char* auid)
{
    for (const char* known : kClientAuids)
        if (qstrcmp(known, auid) == 0)
            return true;
    return false;
}

// Builds the absolute path of a cached document and creates its folder when missing, even if the
// caller only wants to read. With base "/data" the names "rls-services" and "index" give
// "/data/rls-services/index"; an empty auid puts the file straight into the base folder. The file
// itself need not exist. A refused name or a folder that cannot be made gives a null array, which
// callers must check before opening anything.
QByteArray velk_xdmc_find_file(const char* base_setting, const char* auid, const char* document)
{
    VELK_ASSUME(base_setting != NULL, QByteArray());
    VELK_ASSUME(document != NULL, QByteArray());
    QByteArray folderName(auid ? auid : "");
    if ((!folderName.isEmpty() && !velk_xdmc_is_safe_name(folderName)) || !velk_xdmc_is_safe_name(document)) {
        velk_log(VELK_LOG_WARNING, "[xdmc]: Refusing document name: %s/%s\n", folderName.constData(), document);
        return QByteArray();
    }
    QString base = *base_setting ? QString::fromUtf8(base_setting) : defaultBase();
    QString folder = folderName.isEmpty() ? base : QStringLiteral("%1/%2").arg(base, QString::fromUtf8(folderName));
    QDir dir(folder);
    if (!dir.exists()) {
        velk_log(VELK_LOG_INFO, "[xdmc]: Creating directory: %s\n", folder.toUtf8().constData());
        if (!QDir().mkpath(folder)) {
            velk_log(VELK_LOG_ERROR, "[xdmc]: Cannot create directory: %s\n", folder.toUtf8().constData());
            return QByteArray();
        }
    }
    return QFileInfo(dir.absoluteFilePath(QString::fromUtf8(document))).absoluteFilePath().toUtf8();
}

QByteArray velk_xdmc_control_path(velk* core)
{
    VELK_ASSUME(core != NULL, QByteArray());
    return velk_xdmc_find_file(baseSetting(core).constData(), "", VELK_XDMC_CONTROL_FILE);
}

QByteArray velk_xdmc_global_path(velk* core)
{
    VELK_ASSUME(core != NULL, QByteArray());
    return velk_xdmc_find_file(baseSetting(core).constData(), "", VELK_XDMC_GLOBAL_CONTROL_FILE);
}

// The reference stays valid until velk_xdmc_control_free deletes the table.
std::vector<velk_xdmc_control_entry>& velk_xdmc_control_entries(velk* core)
{
    return table(core).entries;
}

// Replaces the whole table. It is cleared before the file is opened, so a missing or unreadable
// control file leaves it empty; unusable lines are skipped one by one.
void velk_xdmc_control_load(velk* core)
{
    VELK_ASSUME_VOID(core != NULL);
    table(core).entries.clear();
    QByteArray path = velk_xdmc_control_path(core);
    velk_log(VELK_LOG_DEBUG, "[xdmc_control]: Loading xdmc control file: %s\n", path.constData());
    QFile file(QString::fromUtf8(path));
    if (path.isNull() || !file.open(QIODevice::ReadOnly)) {
        velk_log(VELK_LOG_DEBUG, "[xdmc_control]: Couldn't load xdmc control file\n");
        return;
    }
    while (!file.atEnd()) {
        QByteArray line = file.readLine();
        if (line.endsWith('\n'))
            line.chop(1);
        velk_log(VELK_LOG_DEBUG, "[xdmc_control]: Got line: %s\n", line.constData());
        velk_xdmc_control_entry entry;
        if (!parseControlLine(line, &entry))
            continue;
        // Loaded entries start as not listed, and velk_xdmc_control_save leaves such entries out.
        // An entry must be added again as listed before the next save, or it drops out of the
        // control file.
        velk_xdmc_control_add(core, entry.auid.constData(), entry.document.constData(), entry.etag.constData(), false,
                              entry.path.constData());
        // velk_xdmc_control_add marks a new entry dirty, so the state from the file is put back
        // afterwards. The search finds nothing when the line was refused. If a document appears on
        // two lines, the later state wins.
        if (velk_xdmc_control_entry* added =
                velk_xdmc_control_find(core, entry.auid.constData(), entry.document.constData())) {
            added->dirty = entry.dirty;
            added->written = entry.written;
        }
    }
    velk_log(VELK_LOG_DEBUG, "[xdmc_control]: Loaded control table from file\n");
    velk_xdmc_control_print(core);
}

// Merges one document and its remote ETag into the table. An unknown document gets a dirty entry.
// A known one with local ETag "a1" turns dirty on remote "b2"; on remote "a1" it stays clean only
// if this client wrote the copy and the file is still there.
void velk_xdmc_control_add(velk* core, const char* auid, const char* document, const char* etag, bool listed,
                           const char* path)
{
    VELK_ASSUME_VOID(core != NULL);
    VELK_ASSUME_VOID(auid != NULL);
    VELK_ASSUME_VOID(document != NULL);
    QByteArray remoteEtag(etag ? etag : "");
    QByteArray newPath(path ? path : "");
    // The path may hold bars because it is the last field of a line, but a line end would still
    // break it.
    if (!velk_xdmc_is_safe_name(auid) || !velk_xdmc_is_safe_name(document) || !fitsControlLine(remoteEtag) ||
        remoteEtag.isEmpty() || newPath.contains('\n') || newPath.contains('\r')) {
        velk_log(VELK_LOG_WARNING, "[xdmc_control]: Ignoring unusable entry: %s/%s\n", auid, document);
        return;
    }
    // The directory lists whatever the server holds; only what the client reads has a
    // place in its cache.
    // The global access-point map is cached under the name a user document of it would get.
    if (!velk_xdmc_is_client_auid(auid) || (qstrcmp(auid, "resource-lists") == 0 && qstrcmp(document, "poc-wapmap") == 0)) {
        velk_log(VELK_LOG_DEBUG, "[xdmc_control]: Ignoring document of an unused application usage: %s/%s\n", auid,
                 document);
        return;
    }
    velk_xdmc_control_entry* entry = velk_xdmc_control_find(core, auid, document);
    if (!entry) {
        velk_xdmc_control_entry added;
        added.auid = auid;
        added.document = document;
        added.etag = remoteEtag;
        added.listed = listed;
        added.path = newPath;
        // No copy is known to match this ETag yet, so the entry stays dirty until a store or a
        // loaded state says otherwise.
        added.dirty = true;
        table(core).entries.push_back(added);
        return;
    }
    velk_log(VELK_LOG_DEBUG, "[xdmc_control] Local etag: '%s' remote etag: '%s'\n", entry->etag.constData(),
             remoteEtag.constData());
    bool missing = false;
    if (entry->etag == remoteEtag) {
        // A file this client did not write is no cached copy, whatever its name. A dirty
        // entry stays dirty: its ETag may be one whose fetch failed, not the copy's.
        missing = !entry->written || !velk_xdmc_local_file_exists(core, auid, document);
        entry->dirty = missing || entry->dirty;
    } else {
        entry->dirty = true;
    }
    entry->etag = remoteEtag;
    entry->listed = listed;
    // An empty path means that the caller knows none, so the one already recorded is kept.
    if (!newPath.isEmpty())
        entry->path = newPath;
    velk_log(VELK_LOG_DEBUG, "[xdmc]: %s %s/%s. Dirty: %d\n", missing ? "Missing local file" : "Found", auid, document,
             entry->dirty);
}

// Marking an entry dirty also raises its change count, even if it was dirty before; marking it
// clean does not. An unknown document is ignored.
void velk_xdmc_control_set_dirty(velk* core, const char* auid, const char* document, bool dirty)
{
    VELK_ASSUME_VOID(core != NULL);
    velk_log(VELK_LOG_DEBUG, "[xdmc_control]: Setting dirty: %s/%s to %d\n", auid, document, dirty);
    if (velk_xdmc_control_entry* entry = velk_xdmc_control_find(core, auid, document)) {
        entry->dirty = dirty;
        if (dirty)
            ++entry->changes;
    }
}

void velk_xdmc_control_print(velk* core)
{
    VELK_ASSUME_VOID(core != NULL);
    velk_log(VELK_LOG_DEBUG, "[xdmc_control] --- TABLE ---\n");
    for (const velk_xdmc_control_entry& e : table(core).entries)
        velk_log(VELK_LOG_DEBUG, "[xdmc_control]: %s|%s|%s|%d|%d|%s\n", e.auid.constData(), e.document.constData(),
                 e.etag.constData(), e.dirty, e.listed, e.path.constData());
    velk_log(VELK_LOG_DEBUG, "[xdmc_control] --- EOF TABLE ---\n");
}

// Writes the listed entries, one per line, and returns 0 on success or 1 on failure. A dirty entry
// with our copy on disk and no path becomes "rls-services|index|a1|2|".
int velk_xdmc_control_save(velk* core)
{
    VELK_ASSUME(core != NULL, 1);
    QByteArray path = velk_xdmc_control_path(core);
    velk_log(VELK_LOG_DEBUG, "[xdmc_control] Saving (entries:%d) local control file: '%s'...\n",
             static_cast<int>(table(core).entries.size()), path.constData());
    QByteArray content;
    for (const velk_xdmc_control_entry& e : table(core).entries) {
        if (!e.listed)
            continue;
        QByteArray line = e.auid + "|" + e.document + "|" + e.etag + "|" + QByteArray::number(dirtyField(e)) + "|" + e.path;
        content += line + "\n";
        velk_log(VELK_LOG_DEBUG, "[xdmc_control]: Wrote '%s' to control file: '%s'\n", line.constData(),
                 path.constData());
    }
    // Written whole or not at all: a control file cut short would forget the documents.
    if (path.isNull() || velk_utils_write_file_atomic(path, content.constData(), static_cast<size_t>(content.size()))) {
        velk_log(VELK_LOG_WARNING, "[xdmc_control] Could not open file: '%s' for writing\n", path.constData());
        return 1;
    }
    return 0;
}

// Pointers from velk_xdmc_control_find and the reference from velk_xdmc_control_entries dangle
// after this.
void velk_xdmc_control_free(velk* core)
{
    VELK_ASSUME_VOID(core != NULL);
    delete core->xdmc_control;
    core->xdmc_control = nullptr;
}

// The pointer leads into the table's vector. Adding a new document may move the elements, so look
// the entry up again after velk_xdmc_control_add.
velk_xdmc_control_entry* velk_xdmc_control_find(velk* core, const char* auid, const char* document)
{
    VELK_ASSUME(core != NULL, nullptr);
    if (!auid || !document)
        return nullptr;
    for (velk_xdmc_control_entry& e : table(core).entries)
        if (e.auid == auid && e.document == document)
            return &e;
    return nullptr;
}

// Gives the ETag only while the copy is current. A dirty entry may already carry the remote ETag
// of a document not yet stored, so it yields an empty array, as an unknown document does.
QByteArray velk_xdmc_control_get_clean_etag(velk* core, const char* auid, const char* document)
{
    velk_xdmc_control_entry* entry = velk_xdmc_control_find(core, auid, document);
    return entry && !entry->dirty ? entry->etag : QByteArray();
}

bool velk_xdmc_control_has_dirty(velk* core)
{
    VELK_ASSUME(core != NULL, false);
    for (const velk_xdmc_control_entry& e : table(core).entries)
        if (e.dirty)
            return true;
    return false;
}

// Changes the path alone, leaving ETag and dirty state as they are. A null path clears it, unlike
// in velk_xdmc_control_add; 1 means there is no such entry.
int velk_xdmc_control_set_path(velk* core, const char* auid, const char* document, const char* path)
{
    velk_xdmc_control_entry* entry = velk_xdmc_control_find(core, auid, document);
    if (!entry)
        return 1;
    entry->path = path ? path : "";
    return 0;
}

QByteArray velk_xdmc_control_find_by_path(velk* core, const char* auid, const char* path)
{
    VELK_ASSUME(core != NULL, QByteArray());
    // Entries without a known path hold an empty one, so an empty search would match the first of
    // them by mistake.
    if (!auid || !path || !*path)
        return QByteArray();
    for (const velk_xdmc_control_entry& e : table(core).entries)
        if (e.auid == auid && e.path == path)
            return e.document;
    return QByteArray();
}

QList<QByteArray> velk_xdmc_control_list_documents(velk* core, const char* auid)
{
    QList<QByteArray> names;
    VELK_ASSUME(core != NULL, names);
    for (const velk_xdmc_control_entry& e : table(core).entries)
        if (e.auid == auid)
            names.append(e.document);
    return names;
}

// Building the path may create the document's folder, so even this check can touch the disk.
bool velk_xdmc_local_file_exists(velk* core, const char* auid, const char* document)
{
    QByteArray path = documentPath(core, auid, document);
    return !path.isNull() && QFileInfo::exists(QString::fromUtf8(path));
}

int velk_xdmc_write_file(const QByteArray& path, const QByteArray& text)
{
    // A QByteArray ends in a zero byte of its own: the text and that byte go out as they are.
    return velk_utils_write_file_atomic(path, text.constData(), static_cast<size_t>(text.size()) + 1);
}

// Writes the document and then records it as a clean copy; 0 on success, else 1. The file comes
// first, so a failed write leaves the old entry and its state untouched. The control file is not
// updated here.
int velk_xdmc_store_document(velk* core, const char* auid, const char* document, const char* etag, const char* text,
                             const char* path)
{
    VELK_ASSUME(core != NULL, 1);
    if (!etag || !*etag || !text)
        return 1;
    QByteArray file = documentPath(core, auid, document);
    if (file.isNull())
        return 1;
    velk_log(VELK_LOG_DEBUG, "[xdmc_control]: Saving local document: %s\n", file.constData());
    if (int error = velk_xdmc_write_file(file, QByteArray(text))) {
        velk_log(VELK_LOG_DEBUG, "[xdmc_control]: Cannot open that file to write: %d: %s\n", error, strerror(error));
        return 1;
    }
    velk_log(VELK_LOG_DEBUG, "[xdmc_control]: Document %s/%s (%s) written\n", auid, document, etag);
    // Adding may leave the entry dirty, because the ETag is new or the entry was not yet marked as
    // written. The written flag and the clean state are therefore set only after this call.
    velk_xdmc_control_add(core, auid, document, etag, true, path);
    velk_xdmc_control_entry* entry = velk_xdmc_control_find(core, auid, document);
    if (!entry)
        return 1; // an ETag the control file cannot hold
    entry->written = true;
    ++entry->changes;
    velk_xdmc_control_set_dirty(core, auid, document, false);
    return 0;
}

// Removes the file only if the entry says this client wrote it; a file of other origin stays. The
// result is 0 even when nothing was removed, or when the control file could not be saved.
int velk_xdmc_delete_document(velk* core, const char* auid, const char* document)
{
    VELK_ASSUME(core != NULL, 0);
    QByteArray file = documentPath(core, auid, document);
    velk_log(VELK_LOG_DEBUG, "[xdmc]: Deleting local document: %s\n", file.constData());
    velk_xdmc_control_entry* entry = velk_xdmc_control_find(core, auid, document);
    if (!entry || !entry->written)
        velk_log(VELK_LOG_DEBUG, "[xdmc]: Not deleting %s: not written by this client\n", file.constData());
    else if (!file.isNull() && QFile::remove(QString::fromUtf8(file)))
        velk_log(VELK_LOG_DEBUG, "[xdmc_control]: Deleted: %s\n", file.constData());
    else
        velk_log(VELK_LOG_DEBUG, "[xdmc]: Cannot delete: %s\n", file.constData());
    if (entry) {
        // The entry stays in the table, but being unlisted it is left out of the control file
        // saved below. With written cleared, a later add with the same ETag marks it dirty instead
        // of trusting a file of that name.
        entry->listed = false;
        entry->written = false;
    }
    velk_xdmc_control_save(core);
    return 0;
}

// Gives 0 and the text, or 1 with *text left as it was. The dirty state is not consulted, so the
// copy may be older than the server's document.
int velk_xdmc_load_document(velk* core, const char* auid, const char* document, QByteArray* text)
{
    VELK_ASSUME(core != NULL, 1);
    VELK_ASSUME(text != NULL, 1);
    QByteArray path = documentPath(core, auid, document);
    velk_log(VELK_LOG_DEBUG, "[xdmc_control]: Loading local document: %s\n", path.constData());
    QFile file(QString::fromUtf8(path));
    if (path.isNull() || !file.open(QIODevice::ReadOnly)) {
        velk_log(VELK_LOG_DEBUG, "[xdmc_control]: Cannot open that file to read\n");
        return 1;
    }
    QByteArray content = file.readAll();
    // velk_xdmc_write_file ends the text with a zero byte, which is cut off here with whatever
    // follows it: "abc" takes 4 bytes on disk and comes back as 3. A file without a zero byte is
    // taken whole.
    int end = content.indexOf('\0');
    if (end >= 0)
        content.truncate(end);
    velk_log(VELK_LOG_DEBUG, "[xdmc_control]: Document read [%jd]:\n%s\n", static_cast<intmax_t>(content.size()),
             content.constData());
    *text = content;
    return 0;
}
