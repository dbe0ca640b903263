#ifndef VELK_XDM_GLOBAL_H
#define VELK_XDM_GLOBAL_H

#include <vector>

#include <QByteArray>
#include <QList>
#include <QPair>

struct velk;
struct VelkXdmcClosure;

/* The one document of the server's global tree: the access-point map "poc-wapmap" of
 * "resource-lists", cached as that AUID's "poc-wapmap" file, with the ETag of the copy in
 * "xdmc_global_control.velk". The table lives only while one operation runs. */
struct velk_xdmc_global_entry {
    QByteArray auid;
    QByteArray document;
    QByteArray etag;
};

struct velk_xdmc_global_table {
    std::vector<velk_xdmc_global_entry> entries;
};

extern const char VELK_XDMC_WAPMAP_AUID[];
extern const char VELK_XDMC_WAPMAP_DOCUMENT[];

velk_xdmc_global_table* velk_xdmc_global_load(velk* core);
/* The ETag of the last matching entry; null when none matches. */
QByteArray velk_xdmc_global_get_etag(const velk_xdmc_global_table* table, const char* auid, const char* document);
void velk_xdmc_global_set(velk_xdmc_global_table* table, const char* auid, const char* document, const char* etag);
void velk_xdmc_global_print(const velk_xdmc_global_table* table);
void velk_xdmc_global_store(velk* core, velk_xdmc_global_table* table, const char* auid, const char* document,
                            const char* etag, const char* text);
void velk_xdmc_global_save(velk* core, const velk_xdmc_global_table* table);
void velk_xdmc_global_destroy(velk_xdmc_global_table* table);

/* Step 1 of a run; never fails it. */
void velk_xdmc_global_sync(VelkXdmcClosure* closure);

/* (access point, group URI) pairs of the cached map: 0 and the pairs, or 1 when there is no
 * cached map or it cannot be read. */
typedef QList<QPair<QByteArray, QByteArray>> VelkXdmcWapmap;
int velk_xdmc_load_wapmap(velk* core, VelkXdmcWapmap* map);

#endif
