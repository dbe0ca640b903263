#ifndef VELK_XML_BUILDERS_H
#define VELK_XML_BUILDERS_H

class VelkUser;
class VelkGroup;
template <typename T>
class VelkList;

/* The XML bodies the engine writes itself. Each builder returns a new NUL-terminated UTF-8
 * text that the caller releases with free(), or null when it cannot be allocated. */

/* The PoC settings document; every document carries the next entity id. */
char* velk_xml_build_poc_settings(bool isb, bool aam, bool ipab, bool sss);
/* The resource list of an ad-hoc call: one entry per user, in list order. */
char* velk_xml_build_resource_list(const VelkList<VelkUser>& users);
/* The group-advertisement document of a group. */
char* velk_xml_build_group_advertisement(const VelkGroup& group);

/* `text` with &, <, >, the double quote and the carriage return replaced by references;
 * null for a null text. The caller frees the result. */
char* velk_xml_escape(const char* text);

#endif
