#include "velk_xdm_global.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <QFile>

#include <libxml/xmlmemory.h>

#include "velk_record.h"
#include "velk_core.h"
#include "velk_log.h"
#include "velk_settings.h"
#include "velk_utils.h"
#include "velk_xdm_cache.h"
#include "velk_xdm_request.h"
#include "velk_xdm_step.h"
#include "velk_xml_xdm.h"

const char VELK_XDMC_WAPMAP_AUID[] = "resource-lists";
const char VELK_XDMC_WAPMAP_DOCUMENT[] = "poc-wapmap";

namespace {

const int kMaxLine = 1023;
const int kMaxField = 511;

bool parseGlobalLine(const QByteArray& line, velk_xdmc_global_entry* entry)
{
    if (line.size() > kMaxLine)
        return false;
    int first = line.indexOf('|');
    int second = first < 0 ? -1 : line.indexOf('|', first + 1);
    if (second < 0)
        return false;
    entry->auid = line.left(first);
    entry->document = line.mid(first + 1, second - first - 1);
    entry->etag = line.mid(second + 1);
    // A zero byte would cut the field short where it is used as text: written back, the line
    // would no longer read.
    for (const QByteArray* field : {&entry->auid, &entry->document, &entry->etag})
        if (field->isEmpty() || field->size() > kMaxField || field->contains('\0'))
            return false;
    return true;
}

void globalReceive(VelkXdmcClosure* closure, velk_xdmc_response_s* response)
{
    velk* core = closure->core;
    velk_xdmc_global_table* table = velk_xdmc_global_load(core);
    if (velk_xdmc_response_get_result(response) != VELK_XDMC_OK) {
        velk_log(VELK_LOG_INFO,
                 "[xdmc_global]: Could not get poc-wapmap document (maybe it's not supported in XDMS?)\n");
    } else if (response->http_status == 304) {
        velk_log(VELK_LOG_INFO, "[xdmc_global]: poc-wapmap already up to date\n");
    } else {
        if (response->received.isNull())
            velk_log(VELK_LOG_WARNING, "[xdmc_global]: XDMS didn't return data for poc-wapmap\n");
        else if (response->etag.isNull())
            velk_log(VELK_LOG_WARNING, "[xdmc_global]: XDMS didn't return ETag for poc-wapmap\n");
        else
            velk_xdmc_global_store(core, table, VELK_XDMC_WAPMAP_AUID, VELK_XDMC_WAPMAP_DOCUMENT,
                                   response->etag.constData(), response->received.constData());
        velk_xdmc_global_save(core, table);
    }
    velk_xdmc_global_destroy(table);
    closure->call(VELK_XDMC_OK);
}

} // namespace

velk_xdmc_global_table* velk_xdmc_global_load(velk* core)
{
    auto* table = new velk_xdmc_global_table;
    VELK_ASSUME(core != NULL, table);
    QByteArray path = velk_xdmc_global_path(core);
    velk_log(VELK_LOG_INFO, "[xdmc_global]: Loading xdmc control file: %s\n", path.constData());
    QFile file(QString::fromUtf8(path));
    if (path.isNull() || !file.open(QIODevice::ReadOnly)) {
        velk_log(VELK_LOG_INFO, "[xdmc_global]: No xdmc control file\n");
        return table;
    }
    while (!file.atEnd()) {
        QByteArray line = file.readLine();
        if (line.endsWith('\n'))
            line.chop(1);
        velk_log(VELK_LOG_DEBUG, "[xdmc_global]: Got line: %s\n", line.constData());
        velk_xdmc_global_entry entry;
        if (parseGlobalLine(line, &entry))
            velk_xdmc_global_set(table, entry.auid.constData(), entry.document.constData(), entry.etag.constData());
    }
    velk_log(VELK_LOG_INFO, "[xdmc_global]: Loaded control table from file\n");
    velk_xdmc_global_print(table);
    return table;
}

QByteArray velk_xdmc_global_get_etag(const velk_xdmc_global_table* table, const char* auid, const char* document)
{
    VELK_ASSUME(table != NULL, QByteArray());
    QByteArray found;
    for (const velk_xdmc_global_entry& e : table->entries)
        if (e.auid == auid && e.document == document)
            found = e.etag;
    return found;
}

void velk_xdmc_global_set(velk_xdmc_global_table* table, const char* auid, const char* document, const char* etag)
{
    VELK_ASSUME_VOID(table != NULL);
    QByteArray value(etag ? etag : "");
    // The control line cannot hold a line break.
    if (value.contains('\n') || value.contains('\r'))
        return;
    for (velk_xdmc_global_entry& e : table->entries) {
        if (e.auid == auid && e.document == document) {
            e.etag = value;
            return;
        }
    }
    table->entries.push_back({QByteArray(auid), QByteArray(document), value});
}

void velk_xdmc_global_print(const velk_xdmc_global_table* table)
{
    VELK_ASSUME_VOID(table != NULL);
    velk_log(VELK_LOG_DEBUG, "[xdmc_global] --- TABLE ---\n");
    for (const velk_xdmc_global_entry& e : table->entries)
        velk_log(VELK_LOG_DEBUG, "[xdmc_global]: %s|%s|%s\n", e.auid.constData(), e.document.constData(),
                 e.etag.constData());
    velk_log(VELK_LOG_DEBUG, "[xdmc_global] --- EOF TABLE ---\n");
}

void velk_xdmc_global_store(velk* core, velk_xdmc_global_table* table, const char* auid, const char* document,
                            const char* etag, const char* text)
{
    VELK_ASSUME_VOID(core != NULL);
    VELK_ASSUME_VOID(table != NULL);
    QByteArray path = velk_xdmc_find_file(velk_settings_get_string(core->settings.data(), VELK_SETTINGS_XCAP_DATA_DIR),
                                          VELK_XDMC_WAPMAP_AUID, VELK_XDMC_WAPMAP_DOCUMENT);
    velk_log(VELK_LOG_INFO, "[xdmc_global]: Saving local document: %s\n", path.constData());
    int error = path.isNull() ? ENOENT : velk_xdmc_write_file(path, QByteArray(text ? text : ""));
    if (error) {
        velk_log(VELK_LOG_WARNING, "[xdmc_global]: Cannot open that file to write: %d: %s\n", error, strerror(error));
        return;
    }
    velk_log(VELK_LOG_INFO, "[xdmc_global]: Document %s/%s (%s) written\n", auid, document, etag);
    velk_xdmc_global_set(table, auid, document, etag);
}

void velk_xdmc_global_save(velk* core, const velk_xdmc_global_table* table)
{
    VELK_ASSUME_VOID(core != NULL);
    VELK_ASSUME_VOID(table != NULL);
    QByteArray path = velk_xdmc_global_path(core);
    velk_log(VELK_LOG_INFO, "[xdmc_global] Saving (entries:%d) local control file: '%s'...\n",
             static_cast<int>(table->entries.size()), path.constData());
    QByteArray content;
    for (const velk_xdmc_global_entry& e : table->entries) {
        QByteArray line = e.auid + "|" + e.document + "|" + e.etag;
        content += line + "\n";
        velk_log(VELK_LOG_DEBUG, "[xdmc_global]: Wrote '%s' to control file: '%s'\n", line.constData(),
                 path.constData());
    }
    if (path.isNull() || velk_utils_write_file_atomic(path, content.constData(), static_cast<size_t>(content.size())))
        velk_log(VELK_LOG_WARNING, "[xdmc_global] Could not open file: '%s' for writing\n", path.constData());
}

void velk_xdmc_global_destroy(velk_xdmc_global_table* table)
{
    delete table;
}

void velk_xdmc_global_sync(VelkXdmcClosure* closure)
{
    velk* core = closure->core;
    velk_xdmc_global_table* table = velk_xdmc_global_load(core);
    QByteArray etag = velk_xdmc_global_get_etag(table, VELK_XDMC_WAPMAP_AUID, VELK_XDMC_WAPMAP_DOCUMENT);
    velk_xdmc_global_destroy(table);
    velk_xdmc_request_s* request = velk_xdmc_request_new(core, VELK_XDMC_GET, VELK_XDMC_WAPMAP_AUID,
                                                         VELK_XDMC_WAPMAP_DOCUMENT);
    if (!request) {
        closure->call(VELK_XDMC_OK);
        return;
    }
    velk_xdmc_request_set_scope(request, VELK_XDMC_SCOPE_GLOBAL);
    if (!etag.isEmpty())
        velk_xdmc_request_set_etag(request, etag.constData());
    velk_xdmc_request_send(request, velk_get_http_client(core), velk_xdmc_step_completion(closure, globalReceive));
}

int velk_xdmc_load_wapmap(velk* core, VelkXdmcWapmap* map)
{
    VELK_ASSUME(core != NULL, 1);
    VELK_ASSUME(map != NULL, 1);
    QByteArray text;
    if (velk_xdmc_load_document(core, VELK_XDMC_WAPMAP_AUID, VELK_XDMC_WAPMAP_DOCUMENT, &text) != 0) {
        velk_log(VELK_LOG_INFO, "[xdmc]: No poc-wapmap document found\n");
        return 1;
    }
    velk_xml_wapmap_pair* pairs = nullptr;
    if (!velk_xml_parse_wapmap(text.constData(), &pairs)) {
        velk_log(VELK_LOG_ERROR, "[xdmc]: Could not parse poc-wapmap\n");
        return 1;
    }
    map->clear();
    for (velk_xml_wapmap_pair* p = pairs; p && p->mac && p->uri; ++p)
        map->append(qMakePair(QByteArray(reinterpret_cast<const char*>(p->mac)),
                              QByteArray(reinterpret_cast<const char*>(p->uri))));
    for (velk_xml_wapmap_pair* p = pairs; p && (p->mac || p->uri); ++p) {
        xmlFree(p->mac);
        xmlFree(p->uri);
    }
    free(pairs);
    return 0;
}
