#ifndef VELK_XDM_CACHE_H
#define VELK_XDM_CACHE_H

#include <vector>

#include <QByteArray>
#include <QList>

struct velk;

/* The local copies of the user's XDM documents, one file per document under the cache base
 * directory (setting 12, else beside the settings file): "<AUID>/<document>", the text and
 * one zero byte. The control table says which ETag each copy has, whether it must be fetched
 * again (dirty) and whether the server listed it in this run; it is saved as
 * "xdmc_control.velk". Events thread only, or while it does not run. */

struct velk_xdmc_control_entry {
    QByteArray auid;
    QByteArray document;
    QByteArray etag;
    bool dirty = true;
    bool listed = false;
    QByteArray path; // a poc-groups document's group URI, else empty
    bool written = false; // the cached file is one this client wrote
    unsigned changes = 0; // local writes and edits of the document, in memory only
};

struct velk_xdmc_control_table {
    std::vector<velk_xdmc_control_entry> entries;
};

extern const char VELK_XDMC_CONTROL_FILE[];
extern const char VELK_XDMC_GLOBAL_CONTROL_FILE[];

/* A name the server gave that may become a file or folder name: not empty, not "." or "..",
 * no slash, and nothing that would break a control-file line. */
bool velk_xdmc_is_safe_name(const QByteArray& name);
/* The application usages whose documents the client reads, and so caches. */
bool velk_xdmc_is_client_auid(const char* auid);

/* Absolute path of a document's file, making its folder; null when it cannot be made, or when
 * the AUID or document name is unsafe. An empty AUID is the base directory itself. */
QByteArray velk_xdmc_find_file(const char* base_setting, const char* auid, const char* document);
QByteArray velk_xdmc_control_path(velk* core);
QByteArray velk_xdmc_global_path(velk* core);

void velk_xdmc_control_load(velk* core);
void velk_xdmc_control_add(velk* core, const char* auid, const char* document, const char* etag, bool listed,
                           const char* path);
void velk_xdmc_control_set_dirty(velk* core, const char* auid, const char* document, bool dirty);
void velk_xdmc_control_print(velk* core);
/* 0, or 1 when the file cannot be written. Only listed entries are written. */
int velk_xdmc_control_save(velk* core);
void velk_xdmc_control_free(velk* core);
velk_xdmc_control_entry* velk_xdmc_control_find(velk* core, const char* auid, const char* document);
/* The ETag of a clean entry; null when the entry is missing or dirty. */
QByteArray velk_xdmc_control_get_clean_etag(velk* core, const char* auid, const char* document);
bool velk_xdmc_control_has_dirty(velk* core);
int velk_xdmc_control_set_path(velk* core, const char* auid, const char* document, const char* path);
QByteArray velk_xdmc_control_find_by_path(velk* core, const char* auid, const char* path);
QList<QByteArray> velk_xdmc_control_list_documents(velk* core, const char* auid);
/* The table's entries, in order, for whoever must walk it. */
std::vector<velk_xdmc_control_entry>& velk_xdmc_control_entries(velk* core);

bool velk_xdmc_local_file_exists(velk* core, const char* auid, const char* document);
/* 0 when cached (clean and listed); 1 without an ETag, a usable path, or a writable file. */
int velk_xdmc_store_document(velk* core, const char* auid, const char* document, const char* etag, const char* text,
                             const char* path);
/* Removes the cached file when this client wrote it, and drops the entry from the control file. */
int velk_xdmc_delete_document(velk* core, const char* auid, const char* document);
/* 0 and the text, or 1 when there is no readable copy. */
int velk_xdmc_load_document(velk* core, const char* auid, const char* document, QByteArray* text);

/* Writes the text and one zero byte, replacing the file; the errno of a failure, else 0. */
int velk_xdmc_write_file(const QByteArray& path, const QByteArray& text);

#endif
