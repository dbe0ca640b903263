#ifndef VELK_XML_H
#define VELK_XML_H

#include <cstddef>

#include <QByteArray>

#include <libxml/tree.h>
#include <libxml/xpath.h>

/* The one way the engine reads XML: documents from memory, parsed without network
 * access, without DTDs (a document that declares one is refused, which also rules out
 * entity expansion), within a size bound, and queried with XPath on registered prefixes.
 * Everything libxml2 hands out is released by the owning object. */
namespace VelkXml {

/* Largest document accepted; a 10,000-entry contact list takes about 1.5 MB. */
enum { MAX_DOCUMENT_SIZE = 8 * 1024 * 1024 };

struct Namespace {
    const char* prefix;
    const char* uri;
};

class Document {
public:
    /* Parses `size` bytes; a null pointer or an empty text gives an invalid document. */
    Document(const char* data, size_t size);
    /* Parses a NUL-terminated text. */
    explicit Document(const char* text);
    ~Document();
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    bool isValid() const { return doc_ != nullptr; }
    xmlDocPtr get() const { return doc_; }
    /* Why the parse failed, for a log line; empty when it succeeded. */
    const QByteArray& error() const { return error_; }

private:
    void parse(const char* data, size_t size);
    xmlDocPtr read(const char* data, size_t size);

    xmlDocPtr doc_ = nullptr;
    QByteArray error_;
};

/* Result of one query; invalid when the expression could not be evaluated or did not
 * select nodes. */
class NodeSet {
public:
    explicit NodeSet(xmlXPathObjectPtr result = nullptr) : result_(result) {}
    ~NodeSet();
    NodeSet(NodeSet&& other) noexcept : result_(other.result_) { other.result_ = nullptr; }
    NodeSet& operator=(NodeSet&& other) noexcept;
    NodeSet(const NodeSet&) = delete;
    NodeSet& operator=(const NodeSet&) = delete;

    bool isValid() const;
    int size() const;
    bool isEmpty() const { return size() == 0; }
    xmlNodePtr at(int index) const;
    /* The first node in document order, or null. */
    xmlNodePtr first() const { return at(0); }

private:
    xmlXPathObjectPtr result_;
};

class XPath {
public:
    explicit XPath(const Document& document);
    ~XPath();
    XPath(const XPath&) = delete;
    XPath& operator=(const XPath&) = delete;

    bool isValid() const { return context_ != nullptr; }
    bool registerNamespace(const char* prefix, const char* uri);
    /* Registers the table in order; false at the first one refused. */
    template <size_t N>
    bool registerNamespaces(const Namespace (&table)[N])
    {
        for (const Namespace& ns : table)
            if (!registerNamespace(ns.prefix, ns.uri))
                return false;
        return true;
    }
    /* Absolute when `context` is null, else relative to that node. */
    NodeSet query(const char* expression, xmlNodePtr context = nullptr);
    /* Text content of the first node selected; a null byte array when none is. */
    QByteArray firstText(const char* expression, xmlNodePtr context = nullptr);

private:
    xmlXPathContextPtr context_ = nullptr;
};

/* An attribute's value; a null byte array when the node has no such attribute. */
QByteArray attribute(xmlNodePtr node, const char* name);
/* The first child element of `parent` with this local name in this namespace; null if none.
 * A direct walk, for hot paths where an XPath query per node would cost more than the parse. */
xmlNodePtr firstChildElement(xmlNodePtr parent, const char* name, const char* namespaceUri);
/* The concatenated text below a node (for an attribute node: its value). */
QByteArray text(xmlNodePtr node);
/* Text bytes as a string of the system allocator that the caller frees; null for a
 * null byte array. */
char* mallocCopy(const QByteArray& bytes);

} // namespace VelkXml

#endif
