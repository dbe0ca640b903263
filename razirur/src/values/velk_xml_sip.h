#ifndef VELK_XML_SIP_H
#define VELK_XML_SIP_H

#include <cstdint>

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

/* The group a group-advertisement body names, as a new heap group the caller deletes, or
 * null. */
VelkGroup* velk_xml_parse_group_advertisement(const char* body);

#endif
