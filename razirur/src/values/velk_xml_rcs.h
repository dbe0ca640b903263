#ifndef VELK_XML_RCS_H
#define VELK_XML_RCS_H

#include <cstdint>

#include <QByteArray>

/* Readers of the content server's answers to a media upload. Elements are matched by local
 * name, so the answers read the same whatever namespace the server uses. `document` is the
 * response body; it need not be NUL-terminated. */

/* The string value of the first node the expression selects, as a new text the caller frees
 * with free(); null when the body is no XML or nothing is selected. */
char* xquery_get_first_string(const QByteArray& document, const char* expression);

/* How many bytes of the file the server holds: file-resume-info/file-range/@end; 0 when absent. */
int64_t velk_xml_file_resume_end(const QByteArray& document);
/* Where the rest of the upload goes: file-resume-info/data/@url, a new text the caller
 * frees with free(); null when absent. */
char* velk_xml_file_resume_url(const QByteArray& document);
/* The download URL of a finished upload: file/file-info/data/@url; a null byte array when
 * absent. */
void velk_xml_file_info_url(QByteArray& url, const QByteArray& document);

#endif
