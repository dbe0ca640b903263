#ifndef VELK_XML_XDM_H
#define VELK_XML_XDM_H

#include <QMap>
#include <QVariant>

#include <libxml/xmlstring.h>

#include "velk_list.h"

class VelkGroup;
class VelkUser;
class VelkUserFactory;

/* Readers of the documents the directory client keeps: the xcap-directory listing, the buddy
 * list, the access rules, the groups, the access-point map and the PTT settings. Documents
 * are NUL-terminated UTF-8 texts. */

/* The namespace of the service's own group properties (auto_connect, default, permanent);
 * the documents the directory client writes declare the same one. */
extern const char VELK_XML_NS_EXTENSIONS[];

/* Appends, for every entry with both uri and etag of every folder with an auid, the folder's
 * auid, the part of the uri after its last slash and the etag to three arrays of the system
 * allocator (every string and each array freed by the caller with free()), counting them in
 * `count`. Pass null arrays and a count of 0. False when the listing cannot be read. */
bool velk_xml_parse_xcap_directory(const char* document, char*** auids, char*** names, char*** etags, int* count);
/* Frees what velk_xml_parse_xcap_directory gave, and sets the arrays to null. */
void velk_xml_free_xcap_directory(char*** auids, char*** names, char*** etags, int count);

/* The users of the 'oma_pocbuddylist' list, interned by the factory, with the document's
 * display names. `users` becomes a new list, empty when nothing could be read. */
void velk_xml_parse_buddy_list(VelkList<VelkUser>& users, const char* document, VelkUserFactory* factory);

/* Appends the identities of the 'accept' and 'reject' rules; 1 when the document was read,
 * 0 otherwise (the lists untouched). */
int velk_xml_parse_poc_rules(const char* document, VelkList<VelkUser>& accepted, VelkList<VelkUser>& rejected,
                             VelkUserFactory* factory);

/* The owned group a poc-groups document describes; a null group when it cannot be read. */
void velk_xml_parse_poc_group(VelkGroup& group, const char* document, VelkUserFactory* factory);

/* The groups of the 'pocgroups' list of the group usage list; `groups` becomes a new list. */
void velk_xml_parse_pocgroups(VelkList<VelkGroup>& groups, const char* document);

/* One access point of the access-point map and a group it calls. */
struct velk_xml_wapmap_pair {
    xmlChar* mac;
    xmlChar* uri;
};

/* 1 and an array of pairs ended by a pair of two nulls (each string freed with xmlFree, the
 * array with free()); 0 with `pairs` untouched when the map cannot be read. */
int velk_xml_parse_wapmap(const char* document, velk_xml_wapmap_pair** pairs);

/* Setting values of the 'pocsettings' list, converted to each setting's type. */
void velk_xml_parse_pttsettings_values(QMap<int, QVariant>& values, const char* document);
/* Blocked flags of the same entries: every recognised entry gets one. */
void velk_xml_parse_pttsettings_blocked(QMap<int, bool>& blocked, const char* document);

/* The setting a PTT settings name stands for; VELK_XML_PTTSETTINGS_NONE for any other name. */
enum { VELK_XML_PTTSETTINGS_NONE = 55 };
int velk_xml_pttsettings_key(const char* name);

#endif
