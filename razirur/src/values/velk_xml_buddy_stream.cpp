#include "velk_xml_buddy_stream.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include <libxml/xmlreader.h>

#include "velk_log.h"
#include "velk_user.h"
#include "velk_user_factory.h"
#include "velk_utils.h"
#include "velk_xml.h"
#include "velk_xml_xdm.h"

namespace {

const char kResourceLists[] = "urn:ietf:params:xml:ns:resource-lists";
// As the tree parser: no network, no DTD loading, no entity substitution, libxml2's limits.
const int kReadOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA;

/* The file up to its first zero byte, and no more than a document may hold. */
struct Source {
    FILE* file = nullptr;
    size_t read = 0;
    bool ended = false;
};

int readSource(void* context, char* buffer, int length)
{
    auto* source = static_cast<Source*>(context);
    if (source->ended || length <= 0)
        return 0;
    size_t count = fread(buffer, 1, static_cast<size_t>(length), source->file);
    if (const void* zero = memchr(buffer, 0, count)) {
        count = static_cast<size_t>(static_cast<const char*>(zero) - buffer);
        source->ended = true;
    }
    source->read += count;
    if (source->read > static_cast<size_t>(VelkXml::MAX_DOCUMENT_SIZE))
        return -1;
    return static_cast<int>(count);
}

void discardError(void*, xmlErrorPtr) {}

bool isResourceListsElement(xmlTextReaderPtr reader, const char* name)
{
    return xmlStrEqual(xmlTextReaderConstLocalName(reader), BAD_CAST name) &&
        xmlStrEqual(xmlTextReaderConstNamespaceUri(reader), BAD_CAST kResourceLists);
}

/* The first attribute of that name in any namespace, as the tree parser reads it. */
QByteArray attribute(xmlTextReaderPtr reader, const char* name)
{
    QByteArray value;
    if (xmlTextReaderMoveToFirstAttribute(reader) != 1)
        return value;
    do {
        if (xmlTextReaderNodeType(reader) == XML_READER_TYPE_ATTRIBUTE &&
            xmlStrEqual(xmlTextReaderConstLocalName(reader), BAD_CAST name)) {
            value = QByteArray(reinterpret_cast<const char*>(xmlTextReaderConstValue(reader)));
            break;
        }
    } while (xmlTextReaderMoveToNextAttribute(reader) == 1);
    xmlTextReaderMoveToElement(reader);
    return value;
}

struct Buddy {
    QByteArray uri;
    QByteArray name;
    bool named = false;
};

enum Outcome { READ, NOT_AT_ROOT, REFUSED };

/* The text below the current element, as the tree gives an element's content. */
QByteArray textOfElement(xmlTextReaderPtr reader)
{
    QByteArray text;
    if (xmlTextReaderIsEmptyElement(reader))
        return text;
    const int depth = xmlTextReaderDepth(reader);
    while (xmlTextReaderRead(reader) == 1 && xmlTextReaderDepth(reader) > depth) {
        const int type = xmlTextReaderNodeType(reader);
        if (type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_CDATA || type == XML_READER_TYPE_WHITESPACE ||
            type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE)
            text += reinterpret_cast<const char*>(xmlTextReaderConstValue(reader));
    }
    return text;
}

/* Collects the entries of every 'oma_pocbuddylist' list below a resource-lists root; nothing
 * is interned until the whole document has been read well-formed. */
Outcome collect(xmlTextReaderPtr reader, std::vector<Buddy>& buddies)
{
    bool inList = false;
    Buddy* entry = nullptr;
    int result;
    while ((result = xmlTextReaderRead(reader)) == 1) {
        const int type = xmlTextReaderNodeType(reader);
        if (type == XML_READER_TYPE_DOCUMENT_TYPE)
            return REFUSED; // as the tree parser: no document type declarations
        const int depth = xmlTextReaderDepth(reader);
        if (type == XML_READER_TYPE_END_ELEMENT && depth == 2) {
            entry = nullptr;
            continue;
        }
        if (type != XML_READER_TYPE_ELEMENT)
            continue;
        if (depth == 0 && !isResourceListsElement(reader, "resource-lists"))
            return NOT_AT_ROOT;
        if (depth == 1) {
            inList = isResourceListsElement(reader, "list") && attribute(reader, "name") == "oma_pocbuddylist";
        } else if (depth == 2 && inList && isResourceListsElement(reader, "entry")) {
            buddies.push_back({attribute(reader, "uri"), QByteArray(), false});
            entry = xmlTextReaderIsEmptyElement(reader) ? nullptr : &buddies.back();
        } else if (depth == 3 && entry && !entry->named && isResourceListsElement(reader, "display-name")) {
            entry->named = true;
            entry->name = textOfElement(reader);
            if (xmlTextReaderNodeType(reader) == XML_READER_TYPE_END_ELEMENT && xmlTextReaderDepth(reader) == 2)
                entry = nullptr; // the walk went past the entry's end
        }
    }
    return result == 0 ? READ : REFUSED;
}

QByteArray fileText(const char* path)
{
    QByteArray text;
    FILE* file = fopen(path, "rb");
    if (!file)
        return text;
    char chunk[65536];
    size_t count;
    while ((count = fread(chunk, 1, sizeof chunk, file)) > 0)
        text.append(chunk, static_cast<int>(count));
    fclose(file);
    const int zero = text.indexOf('\0');
    return zero >= 0 ? text.left(zero) : text;
}

} // namespace

void velk_xml_read_buddy_list_file(VelkList<VelkUser>& users, const char* path, VelkUserFactory* factory)
{
    users = VelkList<VelkUser>();
    VELK_ASSUME_VOID(path != NULL);
    VELK_ASSUME_VOID(factory != NULL);
    Source source;
    source.file = fopen(path, "rb");
    if (!source.file)
        return;
    xmlInitParser();
    xmlTextReaderPtr reader = xmlReaderForIO(readSource, nullptr, &source, nullptr, nullptr, kReadOptions);
    std::vector<Buddy> buddies;
    Outcome outcome = REFUSED;
    if (reader) {
        xmlTextReaderSetStructuredErrorHandler(reader, discardError, nullptr);
        outcome = collect(reader, buddies);
        xmlFreeTextReader(reader);
    }
    fclose(source.file);
    if (outcome == NOT_AT_ROOT) {
        velk_xml_parse_buddy_list(users, fileText(path).constData(), factory);
        return;
    }
    if (outcome == REFUSED) {
        velk_log(VELK_LOG_DEBUG, "[xml]: Buddy list refused: %s\n", path);
        return;
    }
    std::vector<VelkUser> found;
    found.reserve(buddies.size());
    for (Buddy& buddy : buddies) {
        if (buddy.uri.isEmpty())
            continue;
        VelkUser user = factory->user(buddy.uri, "");
        if (buddy.named)
            user.setName(buddy.name.constData());
        found.push_back(user);
        buddy = Buddy(); // freed as we go
    }
    users = VelkList<VelkUser>(std::move(found));
}
