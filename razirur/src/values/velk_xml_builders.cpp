#include "velk_xml_builders.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <libxml/entities.h>

#include "velk_group.h"
#include "velk_list.h"
#include "velk_log.h"
#include "velk_user.h"
#include "velk_xml.h"

namespace {

const char kXmlDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
const char kXsiDeclaration[] = "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"";

// The first document of a process takes the clock's seconds, later ones count up. Atomic
// because the settings may be published from the events thread and the application's.
std::atomic<uint64_t> g_pocSettingsEntity{0};

uint64_t takePocSettingsEntity()
{
    uint64_t expected = 0;
    g_pocSettingsEntity.compare_exchange_strong(expected, static_cast<uint64_t>(time(nullptr)));
    return g_pocSettingsEntity.fetch_add(1);
}

const char* trueFalse(bool on)
{
    return on ? "true" : "false";
}

} // namespace

char* velk_xml_escape(const char* text)
{
    if (!text)
        return nullptr;
    velk_log(VELK_LOG_DEBUG, "[xml]: Escaping: %s\n", text);
    xmlChar* encoded = xmlEncodeSpecialChars(nullptr, BAD_CAST text);
    if (!encoded)
        return nullptr;
    char* result = strdup(reinterpret_cast<const char*>(encoded));
    xmlFree(encoded);
    if (result)
        velk_log(VELK_LOG_DEBUG, "[xml]: Result: %s\n", result);
    return result;
}

char* velk_xml_build_poc_settings(bool isb, bool aam, bool ipab, bool sss)
{
    uint64_t entity = takePocSettingsEntity();
    char* text = nullptr;
    int written = asprintf(&text,
        "%s<poc-settings xmlns=\"urn:oma:params:xml:ns:poc:poc-settings\" %s"
        " xsi:schemaLocation=\"urn:oma:params:xml:ns:poc:poc-settings\">"
        "<entity id=\"%" PRIu64 "\">"
        "<isb-settings><incoming-session-barring active=\"%s\"/></isb-settings>"
        "<am-settings><answer-mode>%s</answer-mode></am-settings>"
        "<ipab-settings><incoming-personal-alert-barring active=\"%s\"/></ipab-settings>"
        "<sss-settings><simultaneous-sessions-support active=\"%s\"/></sss-settings>"
        "</entity></poc-settings>",
        kXmlDeclaration, kXsiDeclaration, entity, trueFalse(isb), aam ? "auto" : "manual",
        trueFalse(ipab), trueFalse(sss));
    return written < 0 ? nullptr : text;
}

namespace {

// Escaped text as a byte array; an allocation failure gives a null array.
QByteArray escaped(const char* text)
{
    char* encoded = velk_xml_escape(text ? text : "");
    QByteArray bytes(encoded);
    free(encoded);
    return bytes;
}

} // namespace

char* velk_xml_build_resource_list(const VelkList<VelkUser>& users)
{
    QList<VelkUser> entries = users.elements();
    velk_log(VELK_LOG_DEBUG, "[xml]: Resource list for %d contacts\n", entries.size());
    // URIs come from directory documents and messages: escaped, one cannot add invitees.
    QList<QByteArray> uris;
    for (const VelkUser& user : entries) {
        velk_log(VELK_LOG_DEBUG, "[xml]: Resource list contact: %s\n", user.uri());
        uris.append(escaped(user.uri()));
        if (uris.last().isNull())
            return nullptr;
    }
    QByteArray text(kXmlDeclaration);
    text += "<resource-lists xmlns=\"urn:ietf:params:xml:ns:resource-lists\" ";
    text += kXsiDeclaration;
    text += "><list>";
    for (const QByteArray& uri : uris)
        text += "<entry uri=\"" + uri + "\" />";
    text += "</list></resource-lists>";
    velk_log(VELK_LOG_DEBUG, "[xml]: Resource list returnning\n");
    return VelkXml::mallocCopy(text);
}

char* velk_xml_build_group_advertisement(const VelkGroup& group)
{
    int type = group.type();
    velk_log(VELK_LOG_DEBUG, "[xml]: GA payload: group type: %d (chat:%d)\n", type, 0);
    QByteArray name = escaped(group.name());
    QByteArray uri = escaped(group.uri());
    if (name.isNull() || uri.isNull())
        return nullptr;
    const char* indent = "            ";
    QByteArray text(kXmlDeclaration);
    text += "\n";
    auto line = [&](const QByteArray& content) { text += indent + content + "\n"; };
    line("<group-advertisement");
    line("xmlns=\"urn:oma:xml:poc:group-advertisement\"");
    line(kXsiDeclaration);
    line("xsi:schemaLocation=\"urn:oma:xml:poc:group-advertisement\">");
    line("<note></note>");
    line(QByteArray("<group type=\"") + (type == 0 ? "dialed-in" : "dialed-out") + "\">");
    line("<display-name>" + name + "</display-name>");
    line("<uri>" + uri + "</uri>");
    line("</group>");
    line("</group-advertisement>");
    return VelkXml::mallocCopy(text);
}
