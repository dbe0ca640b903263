/*
 * Turns the groups the user owns into list-service documents on the server and back, and keeps the
 * local document cache in step. A new group first gets a URI and a document name, and its text is
 * then put so that it can only create. An edit goes through velk_xdmc_write_document, which calls
 * back into this code to redo the edit on the server's copy when that copy has moved on. Creating,
 * editing and deleting store or drop the cached text only after the server has accepted the
 * request. Edits and deletes find the document through the group URI held as path in its control
 * entry, so loading the owned groups sets those paths again.
 */
#include "velk_xdm_groups.h"

#include <cinttypes>

#include <QSet>

#include <curl/curl.h>

#include "velk_record.h"
#include "velk_core.h"
#include "velk_log.h"
#include "velk_settings.h"
#include "velk_user_factory.h"
#include "velk_utils.h"
#include "velk_xdm_cache.h"
#include "velk_xdm_request.h"
#include "velk_xdm_sync.h"
#include "velk_xdm_text.h"
#include "velk_xml_xdm.h"

const char VELK_XDMC_POC_GROUPS_MIME[] = "application/vnd.oma.poc.groups+xml";

namespace {

// Goes into each document as max-participant-count, whatever the number of members listed.
const int kMaxParticipants = 60;

// These characters pass into the ASCII name unchanged. '&' and '+' are kept although they are
// reserved in URLs, so the name still has to go through curlEscape: "A&B" stays "A&B" here and
// then becomes "A%26B".
bool keptInAsciiName(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '&' ||
        c == '+';
}

// A null from libcurl yields an empty array, and curl_free accepts that null as well.
QByteArray curlEscape(const QByteArray& text)
{
    char* escaped = curl_easy_escape(nullptr, text.constData(), text.size());
    QByteArray result(escaped ? escaped : "");
    curl_free(escaped);
    return result;
}

QByteArray setting(velk* core, int key)
{
    return QByteArray(velk_settings_get_string(core->settings.data(), key));
}

// One hit in any of three local sources is enough: a known group with this URI, a control entry
// for this document name, or a control entry whose path is this URI. The server is not asked, so a
// name taken only there is left to the create-only PUT in velk_xdmc_group_create.
bool identityTaken(velk* core, const QByteArray& uri, const QByteArray& document)
{
    return velk_group_exists(core, uri.constData()) ||
        velk_xdmc_control_find(core, VELK_XDMC_AUID_POC_GROUPS, document.constData()) ||
        !velk_xdmc_control_find_by_path(core, VELK_XDMC_AUID_POC_GROUPS, uri.constData()).isNull();
}

/* The name the user goes by with the other members: the nickname, else the user part. */
QByteArray ownName(velk* core)
{
    QByteArray nickname = setting(core, VELK_SETTINGS_POC_USER_NICKNAME);
    return nickname.isEmpty() ? setting(core, VELK_SETTINGS_POC_USER) : nickname;
}

// Builds one entry element per member, in list order. URIs and names are escaped because both end
// up inside markup. When the user has no address, own is empty and no member is taken for the
// owner.
QByteArray members(velk* core, const VelkGroup& group)
{
    // Every member's client shows the names written here: the owner is written under its own
    // name, whatever the list calls it (the program shows the user to itself as "Me").
    QByteArray own = velk_get_user_address(core);
    QByteArray xml;
    for (const VelkUser& member : group.members().elements()) {
        bool isOwner = !own.isEmpty() && own == member.uri();
        // The temporary from ownName lives until the end of this full expression, so the pointer
        // taken from it is still valid while velk_xdmc_escape reads it.
        xml += "<entry uri='" + velk_xdmc_escape(member.uri()) + "'><rl:display-name>" +
            velk_xdmc_escape(isOwner ? ownName(core).constData() : member.name()) + "</rl:display-name></entry>";
    }
    return xml;
}

} // namespace

// Maps each byte to one byte, so the length is unchanged and a multi-byte UTF-8 character turns
// into several characters. A space is 32, and 48 + 2 gives '2', so "Team A" becomes "Team2A".
QByteArray velk_xdmc_group_ascii_name(const QByteArray& name)
{
    QByteArray ascii(name);
    for (char& c : ascii) {
        if (keptInAsciiName(static_cast<unsigned char>(c)))
            continue;
        // Read as signed, a byte above 127 is negative and its result lies below '0': 0xC3 is -61,
        // the remainder is -1, and 47 is '/'. The result can therefore hold punctuation that must
        // be escaped before it goes into a URI.
        int v = static_cast<signed char>(c);
        c = static_cast<char>(48 + v % 10); // the remainder keeps the sign of v
    }
    return ascii;
}

// Tries the plain encoded name first and then numbered ones until identityTaken finds nothing:
// "Team2A", "Team2A_2", "Team2A_3". The URI and the document name change together, so they carry
// the same suffix. Without unique the first candidate is returned unchecked, even if it belongs to
// an existing group.
void velk_xdmc_group_new_identity(velk* core, const QByteArray& name, bool unique, QByteArray* uri,
                                  QByteArray* document)
{
    QByteArray encoded = curlEscape(velk_xdmc_group_ascii_name(name));
    QByteArray user = setting(core, VELK_SETTINGS_POC_USER);
    QByteArray domain = setting(core, VELK_SETTINGS_POC_DOMAIN);
    QByteArray candidate = encoded;
    for (int n = 2;; ++n) {
        *uri = "sip:" + candidate + "_" + user + "@" + domain;
        *document = candidate + ".xml";
        if (!unique || !identityTaken(core, *uri, *document))
            return;
        // Different names can encode alike ("Team A" and "Team2A"): never take over the other.
        candidate = encoded + "_" + QByteArray::number(n);
    }
}

// Writes the whole document from the group's present state, so putEdited can call it again after a
// rebase and get the merged text. Names and URIs are escaped; the flags and the type become
// boolean text.
QByteArray velk_xdmc_group_document(velk* core, const VelkGroup& group)
{
    VELK_ASSUME(core != NULL, QByteArray());
    // The flag drives two rules that must agree. When it is set, the members rule denies starting
    // a conference and the keyRule marks the user's own address as key participant; when it is
    // clear, members may start one and the keyRule says false.
    bool key = group.flag(VELK_GROUP_FLAG_KEY_PARTICIPANT);
    return QByteArray("<group xmlns='urn:oma:xml:poc:list-service' xmlns:rl='urn:ietf:params:xml:ns:resource-lists' "
                      "xmlns:cr='urn:ietf:params:xml:ns:common-policy' xmlns:qvx='") +
        VELK_XML_NS_EXTENSIONS + "'><list-service uri='" + velk_xdmc_escape(group.uri()) + "'><display-name>" +
        velk_xdmc_escape(group.name()) + "</display-name><list>" + members(core, group) + "</list><invite-members>" +
        velk_xdmc_bool_text(group.type() == VELK_GROUP_TYPE_PREARRANGED) + "</invite-members><max-participant-count>" +
        QByteArray::number(kMaxParticipants) + "</max-participant-count><qvx:auto_connect>" +
        velk_xdmc_bool_text(group.flag(VELK_GROUP_FLAG_AUTO_CONNECT)) + "</qvx:auto_connect><qvx:default>" +
        velk_xdmc_bool_text(group.flag(VELK_GROUP_FLAG_DEFAULT)) + "</qvx:default><qvx:permanent>" +
        velk_xdmc_bool_text(group.flag(VELK_GROUP_FLAG_PERMANENT)) +
        "</qvx:permanent><cr:ruleset><cr:rule id='members'><cr:conditions><is-list-member/></cr:conditions>"
        "<cr:actions><allow-anonymity>true</allow-anonymity><allow-conference-state>true</allow-conference-state>"
        "<allow-invite-users-dynamically>true</allow-invite-users-dynamically><join-handling>true</join-handling>"
        "<allow-initiate-conference>" +
        velk_xdmc_bool_text(!key) +
        "</allow-initiate-conference></cr:actions></cr:rule><cr:rule id='keyRule'><cr:conditions><cr:identity>"
        "<cr:one id='" +
        velk_xdmc_escape(velk_get_user_address(core).constData()) +
        "'/></cr:identity></cr:conditions><cr:actions><is-key-participant>" + velk_xdmc_bool_text(key) +
        "</is-key-participant></cr:actions></cr:rule></cr:ruleset></list-service></group>";
}

namespace {

// Members are compared by URI alone, so a changed display name counts as neither an addition nor a
// removal.
QSet<QByteArray> memberUris(const VelkGroup& group)
{
    QSet<QByteArray> uris;
    for (const VelkUser& member : group.members().elements())
        uris.insert(QByteArray(member.uri()));
    return uris;
}

/* Puts a new text of an existing document, made over the server's copy as `write` says. */
int putEdited(velk* core, const QByteArray& document, const QByteArray& uri, const VelkGroup* before, VelkGroup after)
{
    // Holds the version to be sent. The callbacks below refer to it, so a rebase that replaces it
    // changes the text of the next build; it has to outlive velk_xdmc_write_document, which
    // finishes before this function returns.
    VelkGroup target = after;
    velk_xdmc_whole_write write{VELK_XDMC_AUID_POC_GROUPS, document.constData(), VELK_XDMC_POC_GROUPS_MIME,
                                [core, &target] { return velk_xdmc_group_document(core, target); },
                                [core, &target, before, after, uri](const QByteArray& current) {
                                    if (current.isNull() || !before)
                                        return false; // gone, or nothing to tell the edit by
                                    VelkGroup fresh;
                                    velk_xml_parse_poc_group(fresh, current.constData(), velk_get_user_factory(core));
                                    // A server copy that does not parse as a group stops the
                                    // write, because merging into nothing would drop what is
                                    // stored there.
                                    if (fresh.isNull())
                                        return false;
                                    // Merges from the original before and after, not from target,
                                    // so a second rebase starts from the user's edit and not from
                                    // an earlier merge.
                                    target = velk_xdmc_group_rebase(fresh, *before, after);
                                    // The control entry is looked up by this URI, so the merged
                                    // group keeps it whatever the server's copy says.
                                    target.setUri(uri.constData());
                                    return true;
                                }};
    // Null when there is no clean cached copy; velk_xdmc_write_document then reads the server's
    // copy and rebases before its first PUT.
    QByteArray etag = velk_xdmc_control_get_clean_etag(core, VELK_XDMC_AUID_POC_GROUPS, document.constData());
    velk_xdmc_response_s* response = velk_xdmc_write_document(core, write, etag);
    int result = response->result;
    if (result == VELK_XDMC_OK) {
        velk_log(VELK_LOG_DEBUG, "[xdmc]: Group created\n");
        const char* tag = response->etag.isNull() ? nullptr : response->etag.constData();
        // Built from target and not from after, because target is what the server accepted if a
        // rebase took place.
        velk_xdmc_store_document(core, VELK_XDMC_AUID_POC_GROUPS, document.constData(), tag,
                                 velk_xdmc_group_document(core, target).constData(), uri.constData());
    } else {
        velk_log(VELK_LOG_DEBUG, "[xdmc]: Create group failed\n");
    }
    velk_xdmc_response_destroy(response);
    return result;
}

} // namespace

// A three-way merge in which the server's state wins wherever the edit changed nothing. With
// members A, B before, A, C after and A, B, D on the server, B is dropped, D stays and C is
// appended, giving A, D, C.
VelkGroup velk_xdmc_group_rebase(const VelkGroup& current, const VelkGroup& before, const VelkGroup& after)
{
    // Group handles share their data, so the setters below need a real copy or they would also
    // change current.
    VelkGroup merged = VelkGroup::copyOf(current);
    if (qstrcmp(before.name(), after.name()) != 0)
        merged.setName(after.name());
    if (before.type() != after.type())
        merged.setType(after.type());
    for (int flag = 0; flag < VELK_GROUP_FLAG_COUNT; ++flag)
        if (before.flag(flag) != after.flag(flag))
            merged.setFlag(flag, after.flag(flag));
    QSet<QByteArray> had = memberUris(before);
    QSet<QByteArray> has = memberUris(after);
    VelkList<VelkUser> members;
    QSet<QByteArray> kept;
    // Members kept from the server retain its order and its display names, including those that
    // another client added in the meantime.
    for (const VelkUser& member : current.members().elements()) {
        QByteArray uri(member.uri());
        if (had.contains(uri) && !has.contains(uri))
            continue; // this edit removed it
        members.append(member);
        kept.insert(uri);
    }
    // Only members new in this edit are added. One that was in before but is gone from the server
    // stays gone, and one that the server already has is not listed twice.
    for (const VelkUser& member : after.members().elements())
        if (!had.contains(QByteArray(member.uri())) && !kept.contains(QByteArray(member.uri())))
            members.append(member);
    merged.setMembers(members);
    return merged;
}

// Needs a control entry whose path is the URI of after; without one it returns VELK_XDMC_ERROR and
// sends nothing. The cached text serves as the base of the comparison, and before only stands in
// when that text cannot be loaded or parsed.
int velk_xdmc_group_edit(velk* core, const VelkGroup& before, const VelkGroup& after)
{
    VELK_ASSUME(core != NULL, VELK_XDMC_ERROR);
    QByteArray uri(after.uri());
    QByteArray document = velk_xdmc_control_find_by_path(core, VELK_XDMC_AUID_POC_GROUPS, uri.constData());
    velk_log(VELK_LOG_DEBUG, "[xdmc]: Creating group\n");
    velk_log(VELK_LOG_DEBUG, "[xdmc]: Create_group with URI -> editing\n");
    if (document.isNull())
        return VELK_XDMC_ERROR;
    // The edit was made on the cached copy; `before` may be the edited value itself (an update
    // of the local group in place), which tells nothing of what changed.
    VelkGroup cached;
    QByteArray text;
    if (velk_xdmc_load_document(core, VELK_XDMC_AUID_POC_GROUPS, document.constData(), &text) == 0)
        velk_xml_parse_poc_group(cached, text.constData(), velk_get_user_factory(core));
    // Both candidates for the base outlive the call, which matters because putEdited keeps only
    // the pointer.
    return putEdited(core, document, uri, cached.isNull() ? &before : &cached, after);
}

// An empty URI means a new group; otherwise the group's existing document is overwritten.
int velk_xdmc_group_create(velk* core, VelkGroup& group)
{
    VELK_ASSUME(core != NULL, VELK_XDMC_ERROR);
    velk_log(VELK_LOG_DEBUG, "[xdmc]: Creating group\n");
    QByteArray name(group.name());
    QByteArray uri(group.uri());
    QByteArray document;
    bool creating = uri.isEmpty();
    if (!creating) {
        velk_log(VELK_LOG_DEBUG, "[xdmc]: Create_group with URI -> editing\n");
        document = velk_xdmc_control_find_by_path(core, VELK_XDMC_AUID_POC_GROUPS, uri.constData());
        if (document.isNull())
            return VELK_XDMC_ERROR;
        // With no base given, a rebase is refused. This write therefore succeeds only over a clean
        // cached copy that still matches the server's; a missing ETag or a 412 ends it with an
        // error.
        return putEdited(core, document, uri, nullptr, group);
    } else {
        velk_log(VELK_LOG_DEBUG, "[xdmc]: Create_group without document -> creating\n");
        velk_xdmc_group_new_identity(core, name, true, &uri, &document);
        // Has to precede velk_xdmc_group_document below, which writes the group's URI into the
        // text.
        group.setUri(uri.constData());
    }
    velk_log(VELK_LOG_DEBUG, "[xdmc]: Group name [%ju]: %s\n", static_cast<uintmax_t>(name.size()), name.constData());
    velk_log(VELK_LOG_DEBUG, "[xdmc]: Group name ascii: %s\n", velk_xdmc_group_ascii_name(name).constData());
    velk_log(VELK_LOG_DEBUG, "[xdmc]: Group name encoded: %s\n",
             curlEscape(velk_xdmc_group_ascii_name(name)).constData());
    velk_log(VELK_LOG_DEBUG, "[xdmc]: Group uri: %s\n", uri.constData());
    velk_log(VELK_LOG_DEBUG, "[xdmc]: Group document: %s\n", document.constData());
    QByteArray text = velk_xdmc_group_document(core, group);
    velk_xdmc_request_s* request = velk_xdmc_request_new_with_data(
        core, VELK_XDMC_PUT, VELK_XDMC_AUID_POC_GROUPS, document.constData(), VELK_XDMC_POC_GROUPS_MIME, text.constData());
    // A new group never replaces a document someone else made under the same name.
    if (request)
        velk_xdmc_request_set_create_only(request);
    // Takes over the request and answers a null one with a VELK_XDMC_ERROR response, so response
    // can be read without a check.
    velk_xdmc_response_s* response = velk_xdmc_request_cond_send_response(request, core);
    int result = response->result;
    if (result == VELK_XDMC_OK) {
        velk_log(VELK_LOG_DEBUG, "[xdmc]: Group created\n");
        const char* etag = response->etag.isNull() ? nullptr : response->etag.constData();
        velk_xdmc_store_document(core, VELK_XDMC_AUID_POC_GROUPS, document.constData(), etag, text.constData(),
                                 uri.constData());
    } else {
        velk_log(VELK_LOG_DEBUG, "[xdmc]: Create group failed\n");
    }
    velk_xdmc_response_destroy(response);
    return result;
}

// The request carries the clean cached ETag, if there is one, as If-Match, so a document changed
// by another client is refused with 412 and not deleted. The cached copy goes only after the
// server has confirmed.
int velk_xdmc_group_delete(velk* core, const VelkGroup& group)
{
    VELK_ASSUME(core != NULL, VELK_XDMC_ERROR);
    QByteArray document = velk_xdmc_control_find_by_path(core, VELK_XDMC_AUID_POC_GROUPS, group.uri());
    if (document.isNull()) {
        velk_log(VELK_LOG_DEBUG, "[xdmc]: No document found for uri: %s\n", group.uri());
        return VELK_XDMC_ERROR;
    }
    velk_xdmc_request_s* request =
        velk_xdmc_request_new(core, VELK_XDMC_DELETE, VELK_XDMC_AUID_POC_GROUPS, document.constData());
    // Destroys the request and copes with null, which is what velk_xdmc_request_new returns when
    // the user address or the server root is not set.
    int result = velk_xdmc_request_cond_send(request, core);
    if (result == VELK_XDMC_OK) {
        velk_log(VELK_LOG_DEBUG, "[xdmc]: Group deleted\n");
        velk_xdmc_delete_document(core, VELK_XDMC_AUID_POC_GROUPS, document.constData());
    } else {
        velk_log(VELK_LOG_DEBUG, "[xdmc]: Delete group failed\n");
    }
    return result;
}

// Caches a group document together with the URI found in it, which is what later lookups by path
// rely on. Text that does not parse is stored all the same, with an empty path.
int velk_xdmc_store_group_document(velk* core, const char* auid, const char* document, const char* etag,
                                   const char* text)
{
    VELK_ASSUME(core != NULL, 1);
    VelkGroup group;
    velk_xml_parse_poc_group(group, text ? text : "", velk_get_user_factory(core));
    return velk_xdmc_store_document(core, auid, document, etag, text, group.isNull() ? "" : group.uri());
}

// Reads only the cache, not the server. A document that cannot be loaded or parsed is left out and
// does not stop the others.
VelkList<VelkGroup> velk_xdmc_load_owned_groups(velk* core)
{
    VelkList<VelkGroup> groups;
    VELK_ASSUME(core != NULL, groups);
    for (const QByteArray& document : velk_xdmc_control_list_documents(core, VELK_XDMC_AUID_POC_GROUPS)) {
        QByteArray text;
        if (velk_xdmc_load_document(core, VELK_XDMC_AUID_POC_GROUPS, document.constData(), &text) != 0) {
            velk_log(VELK_LOG_DEBUG, "[xdmc]: Cannot load document\n");
            continue;
        }
        VelkGroup group;
        velk_xml_parse_poc_group(group, text.constData(), velk_get_user_factory(core));
        if (group.isNull())
            continue;
        // Takes the path from the text itself, so velk_xdmc_control_find_by_path finds this
        // document when the group is edited or deleted later.
        velk_xdmc_control_set_path(core, VELK_XDMC_AUID_POC_GROUPS, document.constData(), group.uri());
        groups.append(group);
    }
    return groups;
}
