/*
 * Turns bytes in memory into a libxml2 tree and answers lookups on it, through XPath or by walking
 * child elements. A Document parses once, in its constructor, and then holds either a tree or an
 * error text; an XPath borrows that tree, and a NodeSet owns the result of one query. The nodes
 * handed out still belong to the Document, so it must outlive the XPath objects, node sets and
 * node pointers taken from it. Text and attribute values leave as copies.
 */
#include "velk_xml.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xpathInternals.h>

#include "velk_log.h"

namespace VelkXml {

namespace {

// No network, no DTD loading, no entity substitution (XML_PARSE_NOENT stays off), no
// size-limit lifting (XML_PARSE_HUGE stays off, so libxml2's depth and node limits hold).
const int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA;

void initLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

// libxml2 would print its messages to standard error; the caller logs instead.
void discardError(void* /*data*/, xmlErrorPtr /*error*/) {}

// Lives on the stack of read and is reached through the parser's _private pointer, so it has to
// outlast the parse.
struct ParseState {
    bool doctypeSeen = false;
};

// Service documents never carry a DTD; refusing one stops entity tricks before they start.
void refuseDoctype(void* ctx, const xmlChar* /*name*/, const xmlChar* /*externalId*/, const xmlChar* /*systemId*/)
{
    xmlParserCtxtPtr parser = static_cast<xmlParserCtxtPtr>(ctx);
    // Set before the stop so that read can tell this refusal from a syntax error and report its
    // own message.
    static_cast<ParseState*>(parser->_private)->doctypeSeen = true;
    xmlStopParser(parser);
}

QByteArray describeError(xmlParserCtxtPtr parser)
{
    // The error belongs to the parser context, so this has to run before xmlFreeParserCtxt.
    xmlErrorPtr error = xmlCtxtGetLastError(parser);
    if (!error || !error->message)
        return "not well-formed";
    QByteArray message(error->message);
    return message.trimmed() + " at line " + QByteArray::number(error->line);
}

} // namespace

Document::Document(const char* data, size_t size)
{
    parse(data, size);
}

Document::Document(const char* text)
{
    parse(text, text ? strlen(text) : 0);
}

Document::~Document()
{
    if (doc_)
        xmlFreeDoc(doc_);
}

void Document::parse(const char* data, size_t size)
{
    doc_ = read(data, size);
    if (!doc_)
        velk_log(VELK_LOG_DEBUG, "[xml]: Document refused: %s\n", error_.constData());
}

xmlDocPtr Document::read(const char* data, size_t size)
{
    if (!data || size == 0) {
        error_ = "empty document";
        return nullptr;
    }
    // Exactly 8,388,608 bytes still pass and one more is refused; the bound also keeps the cast to
    // int below lossless.
    if (size > MAX_DOCUMENT_SIZE) {
        error_ = "document of " + QByteArray::number(static_cast<qulonglong>(size)) + " bytes is too large";
        return nullptr;
    }
    initLibrary();
    xmlParserCtxtPtr parser = xmlNewParserCtxt();
    if (!parser) {
        error_ = "no parser context";
        return nullptr;
    }
    ParseState state;
    parser->_private = &state;
    // The handlers go on this context's own table and must be in place before the read, which is
    // when the parser calls them.
    parser->sax->internalSubset = refuseDoctype;
    parser->sax->serror = discardError;
    xmlDocPtr doc = xmlCtxtReadMemory(parser, data, static_cast<int>(size), nullptr, nullptr, kParseOptions);
    // The doctype flag decides the refusal even if a tree came back; that tree is then freed here.
    if (state.doctypeSeen || !doc || !xmlDocGetRootElement(doc)) {
        error_ = state.doctypeSeen ? QByteArray("document type declarations are not accepted") : describeError(parser);
        if (doc)
            xmlFreeDoc(doc);
        doc = nullptr;
    }
    xmlFreeParserCtxt(parser);
    return doc;
}

NodeSet::~NodeSet()
{
    if (result_)
        xmlXPathFreeObject(result_);
}

NodeSet& NodeSet::operator=(NodeSet&& other) noexcept
{
    if (this != &other) {
        if (result_)
            xmlXPathFreeObject(result_);
        result_ = other.result_;
        other.result_ = nullptr;
    }
    return *this;
}

bool NodeSet::isValid() const
{
    return result_ && result_->type == XPATH_NODESET;
}

int NodeSet::size() const
{
    // A query that selects nothing can give a valid result without a node table.
    if (!isValid() || !result_->nodesetval)
        return 0;
    return result_->nodesetval->nodeNr;
}

xmlNodePtr NodeSet::at(int index) const
{
    // With three nodes, indexes 0 to 2 give a node and 3 gives null. An invalid set has size 0, so
    // nodeTab is not reached for it.
    if (index < 0 || index >= size())
        return nullptr;
    return result_->nodesetval->nodeTab[index];
}

XPath::XPath(const Document& document)
{
    if (!document.isValid())
        return;
    context_ = xmlXPathNewContext(document.get());
    if (context_)
        context_->error = discardError;
}

XPath::~XPath()
{
    if (context_)
        xmlXPathFreeContext(context_);
}

bool XPath::registerNamespace(const char* prefix, const char* uri)
{
    if (!context_)
        return false;
    return xmlXPathRegisterNs(context_, BAD_CAST prefix, BAD_CAST uri) == 0;
}

NodeSet XPath::query(const char* expression, xmlNodePtr context)
{
    if (!context_)
        return NodeSet();
    // Without a context node the document node is the start, so a relative path begins above the
    // root element.
    context_->node = context ? context : reinterpret_cast<xmlNodePtr>(context_->doc);
    xmlXPathObjectPtr result = xmlXPathEvalExpression(BAD_CAST expression, context_);
    context_->node = nullptr;
    // An expression such as count(//a) evaluates to a number; that result is freed here and the
    // caller gets an invalid set.
    if (result && result->type != XPATH_NODESET) {
        xmlXPathFreeObject(result);
        result = nullptr;
    }
    return NodeSet(result);
}

QByteArray XPath::firstText(const char* expression, xmlNodePtr context)
{
    NodeSet nodes = query(expression, context);
    xmlNodePtr node = nodes.first();
    return node ? text(node) : QByteArray();
}

xmlNodePtr firstChildElement(xmlNodePtr parent, const char* name, const char* namespaceUri)
{
    if (!parent)
        return nullptr;
    for (xmlNodePtr child = parent->children; child; child = child->next) {
        if (child->type != XML_ELEMENT_NODE || !xmlStrEqual(child->name, BAD_CAST name))
            continue;
        if (child->ns && xmlStrEqual(child->ns->href, BAD_CAST namespaceUri))
            return child;
    }
    return nullptr;
}

QByteArray attribute(xmlNodePtr node, const char* name)
{
    if (!node)
        return QByteArray();
    xmlChar* value = xmlGetProp(node, BAD_CAST name);
    if (!value)
        return QByteArray();
    QByteArray bytes(reinterpret_cast<const char*>(value));
    xmlFree(value);
    return bytes;
}

QByteArray text(xmlNodePtr node)
{
    if (!node)
        return QByteArray();
    xmlChar* content = xmlNodeGetContent(node);
    if (!content)
        return QByteArray("");
    QByteArray bytes(reinterpret_cast<const char*>(content));
    xmlFree(content);
    return bytes;
}

char* mallocCopy(const QByteArray& bytes)
{
    // Null stays null, while an empty array gives a one-byte string holding just the terminator.
    // Null also comes back when malloc fails.
    if (bytes.isNull())
        return nullptr;
    char* copy = static_cast<char*>(malloc(static_cast<size_t>(bytes.size()) + 1));
    if (!copy)
        return nullptr;
    memcpy(copy, bytes.constData(), static_cast<size_t>(bytes.size()));
    copy[bytes.size()] = '\0';
    return copy;
}

} // namespace VelkXml
