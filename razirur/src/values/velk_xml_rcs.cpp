#include "velk_xml_rcs.h"

#include <cstdlib>
#include <cstring>

#include "velk_utils.h"
#include "velk_xml.h"

namespace {

const char kResumeEnd[] = "//*[local-name()='file-resume-info']/*[local-name()='file-range']/@end";
const char kResumeUrl[] = "//*[local-name()='file-resume-info']/*[local-name()='data']/@url";
const char kInfoUrl[] = "//*[local-name()='file']/*[local-name()='file-info']/*[local-name()='data']/@url";

// Text of the node's own child text nodes (the value, for an attribute), entities substituted.
char* directText(xmlDocPtr doc, xmlNodePtr node)
{
    xmlChar* value = xmlNodeListGetString(doc, node->children, 1);
    if (!value)
        return strdup("");
    char* copy = strdup(reinterpret_cast<const char*>(value));
    xmlFree(value);
    return copy;
}

} // namespace

char* xquery_get_first_string(const QByteArray& document, const char* expression)
{
    VelkXml::Document parsed(document.constData(), static_cast<size_t>(document.size()));
    xmlDocPtr doc = parsed.get();
    VELK_ASSUME(doc != NULL, nullptr);
    VelkXml::XPath xpath(parsed);
    void* context = xpath.isValid() ? &xpath : nullptr;
    VELK_ASSUME(context != NULL, nullptr);
    VelkXml::NodeSet nodes = xpath.query(expression);
    xmlNodePtr first = nodes.first();
    return first ? directText(doc, first) : nullptr;
}

int64_t velk_xml_file_resume_end(const QByteArray& document)
{
    char* text = xquery_get_first_string(document, kResumeEnd);
    if (!text)
        return 0;
    int64_t end = strtoll(text, nullptr, 10);
    free(text);
    return end;
}

char* velk_xml_file_resume_url(const QByteArray& document)
{
    return xquery_get_first_string(document, kResumeUrl);
}

void velk_xml_file_info_url(QByteArray& url, const QByteArray& document)
{
    url = QByteArray();
    char* text = xquery_get_first_string(document, kInfoUrl);
    if (!text)
        return;
    url = QByteArray(text);
    free(text);
}
