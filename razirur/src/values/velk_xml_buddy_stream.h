#ifndef VELK_XML_BUDDY_STREAM_H
#define VELK_XML_BUDDY_STREAM_H

#include "velk_list.h"

class VelkUser;
class VelkUserFactory;

/* The buddy list of a cached document file (its text ends at its first zero byte), read as a
 * stream: the users velk_xml_parse_buddy_list gives for that text, but without the document's
 * tree in memory, which for a list of 50,000 is some 30 MB. A document whose resource-lists
 * element is not its root is read as a tree after all. */
void velk_xml_read_buddy_list_file(VelkList<VelkUser>& users, const char* path, VelkUserFactory* factory);

#endif
