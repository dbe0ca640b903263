#include "velk_xml_sip.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include <QHash>

#include "velk_group.h"
#include "velk_log.h"
#include "velk_user.h"
#include "velk_user_factory.h"
#include "velk_utils.h"
#include "velk_xml.h"

namespace {

const VelkXml::Namespace kReginfoNs[] = {{"ri", "urn:ietf:params:xml:ns:reginfo"}};
const VelkXml::Namespace kConferenceNs[] = {{"ci", "urn:ietf:params:xml:ns:conference-info"}};
const VelkXml::Namespace kPresenceNs[] = {
    {"pidf", "urn:ietf:params:xml:ns:pidf"},
    {"pdm", "urn:ietf:params:xml:ns:pidf:data-model"},
    {"gp", "urn:ietf:params:xml:ns:pidf:geopriv10"},
    {"gml", "urn:opengis:specification:gml:schema-xsd:feature:v3.0"},
    {"op", "urn:oma:xml:prs:pidf:oma-pres"},
    {"gs", "urn:ietf:params:xml:schema:pidf:geopriv10:geoShape"},
};
const VelkXml::Namespace kGroupAdvertisementNs[] = {{"ga", "urn:oma:xml:poc:group-advertisement"}};

const char kCannotEvaluate[] = "[xml]: Error: unable to evaluate xpath expression\n";

// A parsed body with its XPath context, for the parsers that log each failed step.
template <size_t N>
bool prepareLogged(VelkXml::XPath& xpath, const VelkXml::Namespace (&ns)[N])
{
    if (!xpath.isValid()) {
        velk_log(VELK_LOG_DEBUG, "[xml]: Error: unable to create new XPath context\n");
        return false;
    }
    if (!xpath.registerNamespaces(ns)) {
        velk_log(VELK_LOG_DEBUG, "[xml]: Error: unable to register NS\n");
        return false;
    }
    return true;
}

const char* orNull(const QByteArray& text)
{
    return text.isNull() ? "NULL" : text.constData();
}

xmlChar* attributeCopy(xmlNodePtr node, const char* name)
{
    return node ? xmlGetProp(node, BAD_CAST name) : nullptr;
}

// A decimal attribute; what does not fit 32 bits is clamped rather than wrapped.
int32_t decimal32(const QByteArray& text)
{
    if (text.isNull())
        return 0;
    long long value = strtoll(text.constData(), nullptr, 10);
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

} // namespace

/* ---- reginfo ---- */

int velk_xml_parse_reginfo(const char* body, xmlChar** state, xmlChar** event)
{
    VELK_ASSUME(state != NULL && event != NULL, 0);
    *state = nullptr;
    *event = nullptr;
    VelkXml::Document doc(body);
    if (!doc.isValid()) {
        velk_log(VELK_LOG_DEBUG, "[xml]: Error: unable to parse reginfo\n");
        return 0;
    }
    VelkXml::XPath xpath(doc);
    if (!prepareLogged(xpath, kReginfoNs))
        return 0;

    VelkXml::NodeSet registrations = xpath.query("//ri:reginfo/ri:registration");
    if (!registrations.isValid()) {
        velk_log(VELK_LOG_DEBUG, kCannotEvaluate);
        return 0;
    }
    *state = attributeCopy(registrations.first(), "state");
    if (!*state) {
        velk_log(VELK_LOG_DEBUG, "[xml]: Cannot get state from reginfo\n");
        return 0;
    }

    VelkXml::NodeSet contacts = xpath.query("//ri:reginfo/ri:registration/ri:contact");
    if (!contacts.isValid()) {
        velk_log(VELK_LOG_DEBUG, kCannotEvaluate);
        return 1;
    }
    *event = attributeCopy(contacts.first(), "event");
    if (!*event)
        velk_log(VELK_LOG_DEBUG, "[xml]: Cannot get event from reginfo\n");
    return 1;
}

/* ---- conference-info ---- */

const char* velk_participant_status_name(int status)
{
    switch (status) {
    case VELK_PARTICIPANT_CONNECTED:
        return "connected";
    case VELK_PARTICIPANT_DISCONNECTED:
        return "disconnected";
    case VELK_PARTICIPANT_ON_HOLD:
        return "on-hold";
    case VELK_PARTICIPANT_UNKNOWN:
        return "unknown";
    default:
        return "invalid";
    }
}

namespace {

int endpointStatus(const QByteArray& status)
{
    if (status == "connected")
        return VELK_PARTICIPANT_CONNECTED;
    if (status == "disconnected")
        return VELK_PARTICIPANT_DISCONNECTED;
    if (status == "on-hold")
        return VELK_PARTICIPANT_ON_HOLD;
    velk_log(VELK_LOG_DEBUG, "[velk]: Unhandled user status %s\n", status.constData());
    return VELK_PARTICIPANT_UNKNOWN;
}

int participantStatus(const QByteArray& userState, const QByteArray& endpoint)
{
    if (userState == "full" || userState == "partial")
        return endpointStatus(endpoint);
    if (userState == "deleted")
        return VELK_PARTICIPANT_DISCONNECTED;
    velk_log(VELK_LOG_DEBUG, "[xml]: Unhandled state: %s\n", userState.constData());
    return VELK_PARTICIPANT_UNKNOWN;
}

// A participant from one user element; false when the element lacks what it needs.
bool readParticipant(VelkXml::XPath& xpath, xmlNodePtr user, VelkParticipantInfo& participant)
{
    QByteArray state = VelkXml::attribute(user, "state");
    QByteArray entity = VelkXml::attribute(user, "entity");
    QByteArray endpoint = xpath.firstText("ci:endpoint/ci:status", user);
    if (endpoint.isNull()) {
        velk_log(VELK_LOG_DEBUG, "[xml]: Error parsing status\n");
        return false;
    }
    QByteArray name = xpath.firstText("ci:endpoint/ci:display-text", user);
    if (entity.isNull() || state.isNull()) {
        velk_log(VELK_LOG_DEBUG, "[xml]: Error parsing user\n");
        return false;
    }
    participant.uri = entity;
    participant.name = name.isNull() ? QByteArray("") : name;
    participant.status = participantStatus(state, endpoint);
    velk_log(VELK_LOG_DEBUG, "[xml]: Extracted participant info: uri=%s, name=%s, status=%s\n",
             participant.uri.constData(), participant.name.constData(), velk_participant_status_name(participant.status));
    return true;
}

} // namespace

VelkConferenceInfo::VelkConferenceInfo(const char* body)
{
    valid_ = parse(body);
}

bool VelkConferenceInfo::parse(const char* body)
{
    VelkXml::Document doc(body);
    if (!doc.isValid()) {
        velk_log(VELK_LOG_DEBUG, "[xml]: Error: unable to parse conference\n");
        velk_log(VELK_LOG_DEBUG, "[xml]: Was: %s\n", body ? body : "NULL");
        return false;
    }
    VelkXml::XPath xpath(doc);
    if (!prepareLogged(xpath, kConferenceNs))
        return false;

    VelkXml::NodeSet roots = xpath.query("//ci:conference-info");
    if (!roots.isValid() || roots.isEmpty()) {
        velk_log(VELK_LOG_DEBUG, kCannotEvaluate);
        return false;
    }
    version_ = decimal32(VelkXml::attribute(roots.first(), "version"));
    partial_ = VelkXml::attribute(roots.first(), "state") == "partial";

    VelkXml::NodeSet users = xpath.query("//ci:conference-info/ci:users/ci:user");
    if (!users.isValid()) {
        velk_log(VELK_LOG_DEBUG, kCannotEvaluate);
        return false;
    }
    for (int i = 0; i < users.size(); ++i) {
        VelkParticipantInfo participant;
        if (readParticipant(xpath, users.at(i), participant))
            participants_.append(participant);
    }
    return true;
}

/* ---- PIDF presence ---- */

namespace {

// "open" gives 0, any other text 1; no node leaves the field unknown.
void readOpenClosed(VelkXml::XPath& xpath, const char* expression, const char* what, const char* got,
                    const char* none, const char* on, int32_t& field)
{
    velk_log(VELK_LOG_DEBUG, "[xml]: Pres: Getting contact %s\n", what);
    QByteArray value = xpath.firstText(expression);
    if (value.isNull()) {
        velk_log(VELK_LOG_DEBUG, "%s", none);
        return;
    }
    velk_log(VELK_LOG_DEBUG, "[xml] Pres: Got %s: %s\n", got, value.constData());
    field = value == on ? 0 : 1;
}

VelkPresencePoc readPresence(VelkXml::XPath& xpath)
{
    VelkPresencePoc presence;
    readOpenClosed(xpath, "//pidf:presence/pidf:tuple/pidf:status/pidf:basic", "status", "status",
                   "[xml]: Pres: No user status\n", "open", presence.basic);
    readOpenClosed(xpath, "//pidf:presence/pidf:tuple/op:willingness/op:basic", "willingness", "willingness",
                   "[xml]: Pres: No user willingness\n", "open", presence.willingness);
    readOpenClosed(xpath, "//pidf:presence/pidf:tuple/op:barring-state", "barring state", "barring state",
                   "[xml]: Pres: No user barring status\n", "active", presence.barring);
    return presence;
}

// Degrees to micro-degrees, truncated toward zero; false for what 32 bits cannot hold.
bool toMicroDegrees(double degrees, int32_t& out)
{
    double scaled = std::trunc(degrees * 1000000.0);
    if (!std::isfinite(scaled) || scaled > INT32_MAX || scaled < INT32_MIN)
        return false;
    out = static_cast<int32_t>(scaled);
    return true;
}

// "lat,lon", white space allowed before each number.
bool parsePosition(const QByteArray& text, VelkPresenceLocation& location)
{
    const char* start = text.constData();
    char* end = nullptr;
    double latitude = strtod(start, &end);
    if (end == start || *end != ',')
        return false;
    start = end + 1;
    double longitude = strtod(start, &end);
    if (end == start)
        return false;
    int32_t lat = 0;
    int32_t lon = 0;
    if (!toMicroDegrees(latitude, lat) || !toMicroDegrees(longitude, lon))
        return false;
    location.latitude = lat;
    location.longitude = lon;
    velk_log(VELK_LOG_DEBUG, "[xml]: Pres: Location string is:%s %.6f / %.6f -> %d / %d\n", text.constData(),
             latitude, longitude, lat, lon);
    return true;
}

bool parseRadius(const QByteArray& text, int32_t& radius)
{
    const char* start = text.constData();
    char* end = nullptr;
    errno = 0;
    long value = strtol(start, &end, 10);
    if (end == start || errno == ERANGE || value > INT32_MAX || value < INT32_MIN)
        return false;
    radius = static_cast<int32_t>(value);
    velk_log(VELK_LOG_DEBUG, "[xml]: Pres: Location radius: %s->%d\n", start, radius);
    return true;
}

VelkPresenceLocation readLocation(VelkXml::XPath& xpath)
{
    VelkPresenceLocation location;
    QByteArray pos = xpath.firstText("//pidf:presence/pdm:person/gp:geopriv/gp:location-info/gs:Circle/gml:pos");
    if (pos.isNull())
        velk_log(VELK_LOG_DEBUG, "[xml]: Pres no user location\n");
    else if (!parsePosition(pos, location))
        velk_log(VELK_LOG_DEBUG, "[xml]: Presence format unknown\n");

    QByteArray radius = xpath.firstText("//pidf:presence/pdm:person/gp:geopriv/gp:location-info/gs:Circle/gs:radius");
    if (!radius.isNull() && !parseRadius(radius, location.radius))
        velk_log(VELK_LOG_DEBUG, "[xml]: Presence format unknown\n");
    return location;
}

} // namespace

void velk_xml_parse_pidf(VelkUser& user, const char* body, VelkUserFactory* factory)
{
    user = VelkUser();
    velk_log(VELK_LOG_DEBUG, "[xml]: Presence payload: %s", body ? body : "NULL\n");
    VELK_ASSUME_VOID(factory != NULL);
    VelkXml::Document doc(body);
    VelkXml::XPath xpath(doc);
    if (!xpath.registerNamespaces(kPresenceNs))
        return;

    VelkXml::NodeSet presences = xpath.query("//pidf:presence");
    if (!presences.isValid() || presences.isEmpty()) {
        velk_log(VELK_LOG_DEBUG, "[xml]: Impossible to parse\n");
        return;
    }
    QByteArray entity = VelkXml::attribute(presences.first(), "entity");
    velk_log(VELK_LOG_DEBUG, "[xml]: Pres: Getting contact uri: %s\n", orNull(entity));

    VelkPresencePoc presence = readPresence(xpath);
    VelkPresenceLocation location = readLocation(xpath);
    if (entity.isNull())
        return;
    user = factory->user(entity.constData(), "");
    if (presence.isKnown())
        user.setPresence(presence);
    if (location.isValid())
        user.setLocation(location);
}

/* ---- presence of a resource list ---- */

namespace {

const char kRlmiNs[] = "urn:ietf:params:xml:ns:rlmi";

bool isRlmiElement(xmlNodePtr node, const char* name)
{
    return node && node->type == XML_ELEMENT_NODE && node->ns && xmlStrEqual(node->ns->href, BAD_CAST kRlmiNs) &&
           xmlStrEqual(node->name, BAD_CAST name);
}

VelkListResource readResource(xmlNodePtr resource)
{
    VelkListResource result;
    result.uri = VelkXml::attribute(resource, "uri");
    for (xmlNodePtr instance = resource->children; instance; instance = instance->next) {
        if (!isRlmiElement(instance, "instance"))
            continue;
        const QByteArray state = VelkXml::attribute(instance, "state");
        const QByteArray cid = VelkXml::attribute(instance, "cid");
        result.states.push_back(state.isNull() ? QByteArray("") : state);
        result.cids.push_back(cid.isNull() ? QByteArray("") : cid);
    }
    return result;
}

const VelkBodyPart* rootPart(const std::vector<VelkBodyPart>& parts, const QHash<QByteArray, const VelkBodyPart*>& byId,
                             const QByteArray& start)
{
    const VelkBodyPart* named = start.isEmpty() ? nullptr : byId.value(start, nullptr);
    if (named)
        return named;
    return parts.empty() ? nullptr : &parts.front();
}

} // namespace

bool VelkListResource::isTerminated() const
{
    if (states.empty())
        return false;
    for (const QByteArray& state : states)
        if (state != "terminated")
            return false;
    return true;
}

VelkResourceList velk_xml_parse_rlmi(const char* body)
{
    VelkResourceList list;
    VelkXml::Document doc(body);
    xmlNodePtr root = doc.isValid() ? xmlDocGetRootElement(doc.get()) : nullptr;
    if (!isRlmiElement(root, "list")) {
        velk_log(VELK_LOG_DEBUG, "[xml]: Not an RLMI document\n");
        return list;
    }
    list.valid = true;
    list.uri = VelkXml::attribute(root, "uri");
    list.version = decimal32(VelkXml::attribute(root, "version"));
    const QByteArray fullState = VelkXml::attribute(root, "fullState");
    list.fullState = fullState == "true" || fullState == "1";
    for (xmlNodePtr resource = root->children; resource; resource = resource->next)
        if (isRlmiElement(resource, "resource"))
            list.resources.push_back(readResource(resource));
    velk_log(VELK_LOG_DEBUG, "[xml]: Resource list %s: version %d, %s state, %d resources\n", orNull(list.uri),
             list.version, list.fullState ? "full" : "partial", static_cast<int>(list.resources.size()));
    return list;
}

std::vector<VelkUser> velk_xml_parse_presence_list(const std::vector<VelkBodyPart>& parts, const QByteArray& start,
                                                   VelkUserFactory* factory)
{
    std::vector<VelkUser> users;
    VELK_ASSUME(factory != NULL, users);
    QHash<QByteArray, const VelkBodyPart*> byId;
    for (const VelkBodyPart& part : parts)
        if (!part.contentId.isEmpty() && !byId.contains(part.contentId))
            byId.insert(part.contentId, &part);
    const VelkBodyPart* root = rootPart(parts, byId, start);
    if (!root || root->contentType != "application/rlmi+xml") {
        velk_log(VELK_LOG_DEBUG, "[xml]: No RLMI document in the presence list\n");
        return users;
    }
    const VelkResourceList list = velk_xml_parse_rlmi(root->content.constData());
    for (const VelkListResource& resource : list.resources) {
        for (const QByteArray& cid : resource.cids) {
            const VelkBodyPart* part = cid.isEmpty() ? nullptr : byId.value(cid, nullptr);
            if (!part || part->contentType != "application/pidf+xml") {
                if (!cid.isEmpty())
                    velk_log(VELK_LOG_DEBUG, "[xml]: No presence document '%s' for %s\n", cid.constData(),
                             orNull(resource.uri));
                continue;
            }
            VelkUser user;
            velk_xml_parse_pidf(user, part->content.constData(), factory);
            if (!user.isNull())
                users.push_back(user);
        }
        // Nobody watches that presence any more: shown as offline, not as it last was.
        if (resource.isTerminated() && !resource.uri.isEmpty()) {
            VelkUser user = factory->user(resource.uri, "");
            user.setPresence(VelkPresencePoc(VelkPresencePoc::OFFLINE));
            velk_log(VELK_LOG_DEBUG, "[xml]: Presence of %s terminated: offline\n", resource.uri.constData());
            users.push_back(user);
        }
    }
    return users;
}

/* ---- group advertisement ---- */

namespace {

int advertisedType(xmlNodePtr group)
{
    QByteArray type = VelkXml::attribute(group, "type");
    int result = 0;
    if (type.isNull())
        velk_log(VELK_LOG_DEBUG, "[xml]: Cannot get group type\n");
    else
        result = type == "dialed-in" ? 0 : 1;
    velk_log(VELK_LOG_DEBUG, "[xml]: Got group type: %d\n", result);
    return result;
}

} // namespace

VelkGroup* velk_xml_parse_group_advertisement(const char* body)
{
    VelkXml::Document doc(body);
    VelkXml::XPath xpath(doc);
    if (!xpath.registerNamespaces(kGroupAdvertisementNs))
        return nullptr;
    VelkXml::NodeSet groups = xpath.query("//ga:group-advertisement/ga:group");
    if (groups.isEmpty()) {
        velk_log(VELK_LOG_DEBUG, "[xml]: Impossible to parse: %s\n", body);
        return nullptr;
    }
    xmlNodePtr group = groups.first();
    int type = advertisedType(group);
    QByteArray name = xpath.firstText("ga:display-name", group);
    QByteArray uri = xpath.firstText("ga:uri", group);
    velk_log(VELK_LOG_DEBUG, "[xmp]: Got name: %s\n", orNull(name));
    velk_log(VELK_LOG_DEBUG, "[xmp]: Got uri: %s\n", orNull(uri));
    if (uri.isEmpty())
        return nullptr;
    VelkGroup* result = new VelkGroup(uri.constData(), name.isNull() ? nullptr : name.constData());
    result->setType(type);
    return result;
}
