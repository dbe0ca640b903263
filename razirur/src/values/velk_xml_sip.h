#ifndef VELK_XML_SIP_H
#define VELK_XML_SIP_H

#include <cstdint>
#include <vector>

#include <QByteArray>

#include <libxml/xmlstring.h>

#include "velk_list.h"

class VelkGroup;
class VelkUser;
class VelkUserFactory;

/* Readers of the XML bodies that SIP requests bring: registration state, conference state,
 * presence and group advertisements. Bodies are NUL-terminated texts. */

/* The registration state of a "reg" NOTIFY. 1 with `state` set (and `event` when the first
 * contact has one, else null), 0 otherwise; both are libxml2 strings the caller releases
 * with xmlFree. */
int velk_xml_parse_reginfo(const char* body, xmlChar** state, xmlChar** event);

enum VelkParticipantStatus {
    VELK_PARTICIPANT_CONNECTED = 0,
    VELK_PARTICIPANT_DISCONNECTED = 1,
    VELK_PARTICIPANT_ON_HOLD = 2,
    VELK_PARTICIPANT_UNKNOWN = 3,
};

/* One user of a conference-info body. */
struct VelkParticipantInfo {
    QByteArray uri;
    QByteArray name;
    int32_t status = VELK_PARTICIPANT_UNKNOWN;
};

/* "connected", "disconnected", "on-hold", "unknown"; "invalid" for other values. */
const char* velk_participant_status_name(int status);

/* A conference-info body, parsed at construction. */
class VelkConferenceInfo {
public:
    explicit VelkConferenceInfo(const char* body);

    /* True once the body was read through its user list. */
    bool isValid() const { return valid_; }
    /* The root's state is "partial": the body updates only the users it names. */
    bool isPartial() const { return partial_; }
    int32_t version() const { return version_; }
    /* A copy, in body order. */
    VelkList<VelkParticipantInfo> participants() const { return VelkList<VelkParticipantInfo>::clone(participants_); }

private:
    bool parse(const char* body);

    bool valid_ = false;
    bool partial_ = false;
    int32_t version_ = 0;
    VelkList<VelkParticipantInfo> participants_;
};

/* Presence of one presentity (PIDF with the PoC extensions and a PIDF-LO circle). `user`
 * becomes the factory's user of the presentity with the presence and location stored when
 * known; a null user when the body cannot be read or names no presentity. */
void velk_xml_parse_pidf(VelkUser& user, const char* body, VelkUserFactory* factory);

/* ---- presence of a resource list (RFC 4662) ---- */

/* One part of a multipart body as the SIP layer split it. */
struct VelkBodyPart {
    QByteArray contentType; // "type/subtype" in lower case, without parameters
    QByteArray contentId;   // without its angle brackets; empty when the part names none
    QByteArray content;
};

/* One resource of an RLMI document: its URI, and for each of its instances the subscription
 * state and the Content-ID of the document it refers to (empty when none). */
struct VelkListResource {
    QByteArray uri;
    std::vector<QByteArray> states;
    std::vector<QByteArray> cids;
    /* It has instances and every one is terminated: its presence is not watched any more. */
    bool isTerminated() const;
};

/* An RLMI document, the root part of a presence-list NOTIFY. */
struct VelkResourceList {
    bool valid = false; // a list element of the RLMI namespace was read
    QByteArray uri;
    int32_t version = 0;
    bool fullState = false;
    std::vector<VelkListResource> resources;
};

VelkResourceList velk_xml_parse_rlmi(const char* body);

/* The users a presence-list body tells about, in document order. Its root part (the one whose
 * Content-ID is `start`, else the first) is the RLMI document; each PIDF part an instance
 * refers to is read as velk_xml_parse_pidf reads one, and a resource whose subscription is
 * terminated is stored offline. Nothing when there is no RLMI root. */
std::vector<VelkUser> velk_xml_parse_presence_list(const std::vector<VelkBodyPart>& parts, const QByteArray& start,
                                                   VelkUserFactory* factory);

/* The group a group-advertisement body names, as a new heap group the caller deletes, or
 * null. */
VelkGroup* velk_xml_parse_group_advertisement(const char* body);

#endif
