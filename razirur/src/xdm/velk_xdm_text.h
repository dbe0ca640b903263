#ifndef VELK_XDM_TEXT_H
#define VELK_XDM_TEXT_H

#include <QByteArray>

/* Values the directory client puts into the documents and node selectors it writes. Users,
 * names and URIs come from peers and servers, so none goes in unescaped. */

/* XML character data and attribute values (quoted with either quote): &, <, >, both quotes
 * and the carriage return become references. */
QByteArray velk_xdmc_escape(const char* text);
/* A selector step's attribute predicate: [@name='value'], or with double quotes when the
 * value holds an apostrophe; null when it holds both quotes and cannot be selected. */
QByteArray velk_xdmc_attribute_predicate(const char* name, const char* value);
/* "true" or "false". */
const char* velk_xdmc_bool_text(bool on);

#endif
