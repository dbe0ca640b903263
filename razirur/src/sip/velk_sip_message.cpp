/*
 * Builds outgoing SIP requests and responses with libosip2, checks the limits of received messages
 * and reads identities, bodies and parameters out of them. A request for the core takes a new
 * Call-ID and CSeq and goes through velk_message_new_request, which fills in the headers; a
 * request inside a dialog starts the same way and then has its From, To, Call-ID and routes
 * replaced by the dialog's. These builders return 1 and hand over the message through the out
 * parameter, or return 0 and leave that parameter untouched. Two things outlive a call: the CSeq
 * counter shared by the process and the last Contact, kept per thread.
 */
#include "velk_sip_message.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <osipparser2/osip_port.h>

#include "velk_core.h"
#include "velk_log.h"
#include "velk_sip.h"
#include "velk_sip_uri.h"
#include "velk_net_tcp.h"
#include "velk_utils.h"
#include "velk_xml_sip.h"

namespace {

// One counter for the process; requests only need distinct numbers, so an atomic suffices.
std::atomic<uint16_t> g_cseq{1};

/* The port of Via and Contact: the proxy's view once a NAT was seen, else the local one. */
unsigned messagePort(velk* core)
{
    // A NAT that was detected before its port is known (nat_rport still 0) falls through to the
    // local port, so that 0 is not announced as the outside port.
    if (core->nat_detected && core->nat_rport != 0)
        return core->nat_rport;
    return static_cast<unsigned>(core->net ? core->net->localPort() : 0);
}

const char* nattedIp(velk* core)
{
    return core->net ? core->net->nattedIp() : "";
}

QByteArray randomHex()
{
    // Upper-case hexadecimal without leading zeros, printed at once: a tag is made per message.
    char text[9];
    // A 32-bit value prints as at most eight digits, so nine bytes hold it with its terminator.
    // 0x0000AB12 comes out as "AB12", so the length varies and callers must not count on eight
    // characters.
    snprintf(text, sizeof text, "%X", velk_utils_random32());
    return QByteArray(text);
}

const char* transportParameter(velk_transport_t transport)
{
    switch (transport) {
    case VELK_TRANSPORT_UDP:
        return ";transport=UDP";
    case VELK_TRANSPORT_TCP:
        return ";transport=TCP";
    // Other transports, VELK_TRANSPORT_AUTOMATIC among them, add no parameter, and the Contact
    // then leaves the transport open.
    default:
        return "";
    }
}

/* Only digits, at least one, and a value no greater than `limit`. */
bool isBoundedNumber(const char* text, unsigned long long limit)
{
    if (velk_str_is_empty(text))
        return false;
    unsigned long long value = 0;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(*c - '0');
        // Testing after each digit also keeps the sum from wrapping: before the next
        // multiplication the value is at most the limit, and the largest limit used here,
        // 0xFFFFFFFF, times ten plus nine still fits in 64 bits. With limit 255, "256" goes 2, 25,
        // 256 and is refused at the last digit. Leading zeros pass.
        if (value > limit)
            return false;
    }
    return true;
}

/* libosip2 keeps "Expires" and "Max-Forwards" as plain headers; every copy must pass. */
bool headersBounded(osip_message_t* sip, const char* name, unsigned long long limit)
{
    osip_header_t* header = nullptr;
    // The lookup returns the position of the header it found, or a negative value when there are
    // no more, so the search has to resume one past it; without the increment it would find the
    // same header forever. A message without the header passes.
    for (int pos = 0; (pos = osip_message_header_get_byname(sip, name, pos, &header)) >= 0; ++pos) {
        if (!header || !isBoundedNumber(header->hvalue, limit))
            return false;
    }
    return true;
}

// Appends a header and does not replace one of the same name, so a builder calls it once per name.
// The result is dropped: a header that libosip2 cannot add does not stop the message from being
// built.
void addHeader(osip_message_t* sip, const char* name, const char* value)
{
    (void)osip_message_set_header(sip, name, value);
}

QByteArray mimeTypeOf(osip_content_type_t* type)
{
    // No type gives an empty array, which velk_sip_message_get_inner_mime_type takes as the sign
    // to look further. A type without a subtype keeps its slash, as in "multipart/".
    if (!type || !type->type)
        return QByteArray();
    QByteArray text(type->type);
    text += '/';
    if (type->subtype)
        text += type->subtype;
    return text;
}

/* True when a body part has more than one line that begins with "content-type". libosip2 takes
 * each header whose name begins so as the part's type and replaces the one it read before without
 * freeing it, so such a part from a peer would leak at every message. Every line of the part is
 * looked at, not only its headers, so that no way of ending them can slip one past. */
bool namesItsTypeTwice(const char* part, size_t length)
{
    static const char name[] = "content-type";
    const size_t nameLength = sizeof(name) - 1;
    int seen = 0;
    // The bound keeps the comparison inside the part, which is described by its length and need
    // not end in a zero; a part shorter than the twelve characters of the name is not compared at
    // all.
    for (size_t at = 0; at + nameLength <= length; ++at) {
        // Either line-end character starts a new line. A "\r\n" pair does not count a header
        // twice, because the position after '\r' holds '\n' and cannot match the name.
        const bool lineStart = at == 0 || part[at - 1] == '\n' || part[at - 1] == '\r';
        if (lineStart && qstrnicmp(part + at, name, nameLength) == 0 && ++seen > 1)
            return true;
    }
    return false;
}

QByteArray unquoted(const char* value)
{
    if (!value)
        return QByteArray();
    // osip_dequote edits the string in place, so it works on a copy and the message keeps its own
    // text. A value of "abc" in quotes comes back as abc; one without an opening quote is returned
    // as it is.
    char* copy = osip_strdup(value);
    if (copy[0] == '"')
        osip_dequote(copy);
    QByteArray text(copy);
    osip_free(copy);
    return text;
}

} // namespace

// Looks at the number the next request will take without using it up. Another thread may take that
// number before the caller acts on it, so it is no reservation.
uint16_t velk_sip_message_next_cseq()
{
    return g_cseq.load();
}

/* ---- builders on the core ---- */

int velk_sip_new_request_message(velk* core, osip_message_t** request, const char* method,
                                 const char* request_uri)
{
    VELK_ASSUME(core != NULL, 0);
    VELK_ASSUME(request != NULL, 0);
    VELK_ASSUME(method != NULL, 0);
    VELK_ASSUME(request_uri != NULL, 0);
    const QByteArray callId = velk_sip_generate_call_id(core);
    // fetch_add returns the value before the addition, so the first request carries 1. The counter
    // has 16 bits: after 65535 it goes on with 0.
    const uint16_t cseq = g_cseq.fetch_add(1); // used up whatever the result
    // own_address is passed on as it is, and velk_message_new_request refuses an empty one, so no
    // request can be built before the core has its address. A missing nickname or user agent
    // becomes empty text, because null is refused for those.
    return velk_message_new_request(request, method, request_uri, core->own_address,
                                    core->nickname ? core->nickname : "", callId.constData(), cseq,
                                    VELK_SIP_USER_AGENT_PRODUCT, core->user_agent ? core->user_agent : "",
                                    nattedIp(core), messagePort(core), core->sip_transport,
                                    core->nat_traversal);
}

int velk_sip_dialog_new_request(velk* core, osip_dialog_t* dialog, const char* method,
                                osip_message_t** request)
{
    VELK_ASSUME(core != NULL, 0);
    VELK_ASSUME(dialog != NULL, 0);
    VELK_ASSUME(method != NULL, 0);
    VELK_ASSUME(request != NULL, 0);
    // The peer's Contact is the target of requests inside the dialog. Without one there is nowhere
    // to send to, and leaving here uses up no CSeq number.
    if (!dialog->remote_contact_uri || !dialog->remote_contact_uri->url)
        return 0;
    char* target = nullptr;
    if (osip_uri_to_str(dialog->remote_contact_uri->url, &target) != OSIP_SUCCESS || !target)
        return 0;
    osip_message_t* sip = nullptr;
    // The CSeq stays the one taken from the process-wide counter; the dialog's own numbers are
    // neither read nor advanced here.
    const int built = velk_sip_new_request_message(core, &sip, method, target);
    osip_free(target);
    if (!built)
        return 0;

    bool ok = true;
    // The builder made a From with a new tag. It has to give way to the dialog's local address,
    // whose tag is part of what lets the peer match the request to the dialog.
    osip_from_free(sip->from);
    sip->from = nullptr;
    ok = ok && osip_from_clone(dialog->local_uri, &sip->from) == OSIP_SUCCESS;
    // velk_sip_new_request_message sets no To, so this branch matters only if that changes. The
    // pointer is cleared because the clone below is skipped once From has failed, and
    // osip_message_free would then free the old To a second time.
    if (sip->to) {
        osip_to_free(sip->to);
        sip->to = nullptr;
    }
    ok = ok && osip_to_clone(dialog->remote_uri, &sip->to) == OSIP_SUCCESS;
    // Cuts the user out of the To address: "sip:100@host" becomes "sip:host". The tag belongs to
    // the header and not to the URI, so it stays.
    if (ok && sip->to->url) {
        osip_free(sip->to->url->username);
        sip->to->url->username = nullptr;
    }
    // Replaces the newly generated Call-ID in place; a dialog without a Call-ID makes the whole
    // request fail.
    ok = ok && dialog->call_id && velk_sip_message_set_call_id(sip, dialog->call_id) == 0;
    // Record-Route, Route and From share one structure in libosip2, which is why osip_from_clone
    // can turn one into the other. Appending at the end keeps the order of the dialog's route set,
    // and the loop stops at the first failed copy.
    for (int i = 0; ok && i < osip_list_size(&dialog->route_set); ++i) {
        auto* record = static_cast<osip_record_route_t*>(osip_list_get(&dialog->route_set, i));
        osip_route_t* route = nullptr;
        ok = osip_from_clone(record, &route) == OSIP_SUCCESS;
        if (ok)
            osip_list_add(&sip->routes, route, -1);
    }
    if (!ok) {
        osip_message_free(sip);
        return 0;
    }
    *request = sip;
    return 1;
}

int velk_sip_new_response_message(velk* core, osip_message_t* request, int status,
                                  const char* reason, osip_message_t** response)
{
    VELK_ASSUME(core != NULL, 0);
    VELK_ASSUME(request != NULL, 0);
    VELK_ASSUME(response != NULL, 0);
    osip_message_t* sip = nullptr;
    if (osip_message_init(&sip) != OSIP_SUCCESS)
        return 0;
    bool ok = true;
    // Headers that tie a response to its request are copied from it. One that the request lacks is
    // skipped; only a failed copy makes the build fail.
    if (request->from)
        ok = osip_from_clone(request->from, &sip->from) == OSIP_SUCCESS;
    if (ok && request->to)
        ok = osip_to_clone(request->to, &sip->to) == OSIP_SUCCESS;
    if (ok && request->cseq)
        ok = osip_cseq_clone(request->cseq, &sip->cseq) == OSIP_SUCCESS;
    if (ok && request->call_id)
        ok = osip_call_id_clone(request->call_id, &sip->call_id) == OSIP_SUCCESS;
    // The copies must keep their order, since a response travels back through the Via headers
    // starting with the top one.
    for (int i = 0; ok && i < osip_list_size(&request->vias); ++i) {
        osip_via_t* via = nullptr;
        ok = osip_via_clone(static_cast<osip_via_t*>(osip_list_get(&request->vias, i)), &via) == OSIP_SUCCESS;
        if (ok)
            osip_list_add(&sip->vias, via, -1);
    }
    if (!ok) {
        osip_message_free(sip);
        return 0;
    }
    osip_generic_param_t* tag = nullptr;
    // A To that already has a tag belongs to an existing dialog and must come back unchanged, so a
    // tag is added only when none is found.
    if (sip->to && osip_to_get_tag(sip->to, &tag) != OSIP_SUCCESS)
        velk_sip_message_add_to_tag(sip);

    // The message takes ownership of the version and the reason phrase and frees them with itself,
    // so both have to be heap copies and not literals.
    osip_message_set_version(sip, osip_strdup("SIP/2.0"));
    // Until the core has an address of its own, the response goes out without a Contact.
    if (!velk_str_is_empty(core->own_address))
        velk_sip_message_set_contact(sip, core->own_address, core->nickname ? core->nickname : "",
                                     nattedIp(core), messagePort(core), core->sip_transport);
    velk_sip_message_set_user_agent(sip, VELK_SIP_USER_AGENT_PRODUCT, core->user_agent ? core->user_agent : "");
    addHeader(sip, "Accept-Contact", VELK_SIP_ACCEPT_CONTACT);
    osip_message_set_status_code(sip, status);
    osip_message_set_reason_phrase(sip, osip_strdup(reason ? reason : ""));
    addHeader(sip, "Supported", VELK_SIP_SUPPORTED);
    (void)osip_message_set_allow(sip, VELK_SIP_ALLOW);
    *response = sip;
    return 1;
}

int velk_sip_send_request(velk* core, osip_message_t* request)
{
    VELK_ASSUME(core != NULL, 0);
    VELK_ASSUME(request != NULL, 0);
    // The message is handed on below as a non-INVITE client transaction (NICT), whose state
    // machine differs from that of an INVITE.
    if (MSG_IS_INVITE(request)) {
        velk_log(VELK_LOG_ERROR, "[sip]: Unexpected request type (INVITE)\n");
        return 0;
    }
    // To is the header to watch: velk_sip_new_request_message leaves it out, so its caller has to
    // add one before sending. When a request is refused here it is not freed and still belongs to
    // the caller.
    if (!request->from || !request->to || !request->call_id || !request->cseq) {
        velk_log(VELK_LOG_ERROR, "[sip]: Incomplete request: from=%p, to=%p, call_id=%p, cseq=%p\n",
                 static_cast<void*>(request->from), static_cast<void*>(request->to),
                 static_cast<void*>(request->call_id), static_cast<void*>(request->cseq));
        return 0;
    }
    return velk_sip_send(core, request, NICT, nullptr);
}

QByteArray velk_sip_generate_call_id(velk* core)
{
    VELK_ASSUME(core != NULL, QByteArray());
    return velk_sip_message_generate_call_id(nattedIp(core));
}

/* ---- lower-level builder ---- */

int velk_message_new_request(osip_message_t** request, const char* method, const char* request_uri,
                             const char* from_uri, const char* from_name, const char* call_id,
                             uint16_t cseq, const char* ua_version, const char* ua_identifier,
                             const char* remote_ip, unsigned port, velk_transport_t transport,
                             bool nat_traversal)
{
    VELK_ASSUME(request != NULL, 0);
    VELK_ASSUME(!velk_str_is_empty(method), 0);
    VELK_ASSUME(!velk_str_is_empty(request_uri), 0);
    VELK_ASSUME(!velk_str_is_empty(from_uri), 0);
    VELK_ASSUME(from_name != NULL, 0);
    VELK_ASSUME(ua_version != NULL, 0);
    VELK_ASSUME(ua_identifier != NULL, 0);
    VELK_ASSUME(!velk_str_is_empty(remote_ip), 0);
    // Via and Contact cast the port to 16 bits, so a larger one has to stop here; 70000 would
    // otherwise turn into 4464 unnoticed.
    VELK_ASSUME(port <= 65535, 0);

    osip_message_t* sip = nullptr;
    if (osip_message_init(&sip) != OSIP_SUCCESS) {
        velk_log(VELK_LOG_ERROR, "[sip_message]: Can't init message!\n");
        return 0;
    }
    osip_uri_t* uri = nullptr;
    if (osip_uri_init(&uri) != OSIP_SUCCESS) {
        velk_log(VELK_LOG_ERROR, "[sip_message]: Can't init message!\n");
        osip_message_free(sip);
        return 0;
    }
    // Until it is attached to the message the URI has to be freed on its own, hence the two frees
    // on this path.
    if (osip_uri_parse(uri, request_uri) != OSIP_SUCCESS) {
        velk_log(VELK_LOG_ERROR, "[sip_message]: URI parse failed!: %s\n", request_uri);
        osip_uri_free(uri);
        osip_message_free(sip);
        return 0;
    }
    // From here on the message owns the URI, and freeing the message frees both.
    osip_message_set_uri(sip, uri);

    (void)velk_sip_message_set_call_id(sip, call_id);
    // The CSeq repeats the method, and it has to be the same as the one set on the message two
    // lines below.
    velk_sip_message_set_cseq(sip, cseq, method);
    velk_sip_message_set_via(sip, remote_ip, port, nat_traversal);
    osip_message_set_method(sip, osip_strdup(method));
    osip_message_set_version(sip, osip_strdup("SIP/2.0"));
    // Status 0 is what makes libosip2 treat the message as a request; MSG_IS_REQUEST tests for it,
    // and velk_sip_message_get_group depends on that.
    osip_message_set_status_code(sip, 0);
    osip_message_set_reason_phrase(sip, nullptr);
    velk_sip_message_set_from(sip, from_uri, from_name);
    // The tag is attached to the From header, so From has to be set first.
    velk_sip_message_add_from_tag(sip);
    addHeader(sip, "Max-Forwards", VELK_SIP_MAX_FORWARDS);
    velk_sip_message_set_contact(sip, from_uri, from_name, remote_ip, port, transport);
    velk_sip_message_set_user_agent(sip, ua_version, ua_identifier);
    (void)osip_message_set_allow(sip, VELK_SIP_ALLOW);
    addHeader(sip, "Require", VELK_SIP_REQUIRE);
    addHeader(sip, "Supported", VELK_SIP_SUPPORTED);
    addHeader(sip, "Accept-Contact", VELK_SIP_ACCEPT_CONTACT);

    velk_log(VELK_LOG_DEBUG, "[sip_message]: New request messaged created: %s\n", method);
    *request = sip;
    return 1;
}

/* ---- header utilities ---- */

size_t velk_sip_message_len(osip_message_t* sip)
{
    VELK_ASSUME(sip != NULL, 0);
    char* text = nullptr;
    size_t length = 0;
    // The message is printed in full just to measure it, and the text is thrown away. A result of
    // 0 stands for a message that could not be printed.
    if (osip_message_to_str(sip, &text, &length) != OSIP_SUCCESS || !text)
        return 0;
    osip_free(text);
    return length;
}

void velk_sip_message_replace_via_protocol(osip_message_t* sip, const char* protocol)
{
    VELK_ASSUME_VOID(sip != NULL);
    VELK_ASSUME_VOID(protocol != NULL);
    osip_via_t* via = nullptr;
    // Index 0 is the top Via, the one this side added to a request; those below it are left alone.
    if (osip_message_get_via(sip, 0, &via) < 0 || !via) {
        velk_log(VELK_LOG_DEBUG, "[utils]: Couldn't get first Via from message\n");
        return;
    }
    osip_free(via->protocol);
    via->protocol = osip_strdup(protocol);
    // libosip2 keeps the text of a message it has already printed. Without this mark the next
    // print could return the old text with the old protocol.
    osip_message_force_update(sip);
}

bool velk_sip_message_test_via_protocol(osip_message_t* sip, const char* protocol)
{
    VELK_ASSUME(sip != NULL, false);
    VELK_ASSUME(protocol != NULL, false);
    osip_via_t* via = nullptr;
    if (osip_message_get_via(sip, 0, &via) < 0 || !via) {
        velk_log(VELK_LOG_DEBUG, "[utils]: Couldn't get first Via from message\n");
        return false;
    }
    // Looks for the protocol as a case-sensitive part of the field, so "TCP" does not match "tcp".
    return via->protocol && strstr(via->protocol, protocol) != nullptr;
}

namespace {

/* A Contact value with what it was built from, and parsed once: each message takes a copy. */
struct ContactValue {
    // The struct owns the parsed header. A default copy would share the pointer and free it twice,
    // so instances must not be copied.
    ~ContactValue() { osip_contact_free(parsed); }
    bool matches(const char* uri, const char* nickname, const char* ip, unsigned port,
                 velk_transport_t transport) const
    {
        // The `built` flag keeps the initial, empty state from matching. The strings are compared
        // by content, so callers may pass a different buffer holding the same text.
        return built && this->port == port && this->transport == transport && this->uri == uri &&
               this->nickname == nickname && this->ip == ip;
    }
    void store(const char* uri, const char* nickname, const char* ip, unsigned port, velk_transport_t transport,
               const QByteArray& value)
    {
        this->uri = uri;
        this->nickname = nickname;
        this->ip = ip;
        this->port = port;
        this->transport = transport;
        this->value = value;
        osip_contact_free(parsed);
        parsed = nullptr;
        // If the value cannot be parsed, `parsed` stays null while `built` is still set. The text
        // is then not built again for the same input, and velk_sip_message_set_contact falls back
        // to handing it to libosip2 as a string.
        if (osip_contact_init(&parsed) == OSIP_SUCCESS && osip_contact_parse(parsed, value.constData()) != OSIP_SUCCESS) {
            osip_contact_free(parsed);
            parsed = nullptr;
        }
        built = true;
    }

    bool built = false;
    QByteArray uri;
    QByteArray nickname;
    QByteArray ip;
    unsigned port = 0;
    velk_transport_t transport = VELK_TRANSPORT_AUTOMATIC;
    QByteArray value;
    osip_contact_t* parsed = nullptr;
};

} // namespace

void velk_sip_message_set_contact(osip_message_t* sip, const char* uri, const char* nickname,
                                  const char* ip, unsigned port, velk_transport_t transport)
{
    VELK_ASSUME_VOID(sip != NULL);
    VELK_ASSUME_VOID(uri != NULL);
    VELK_ASSUME_VOID(nickname != NULL);
    VELK_ASSUME_VOID(ip != NULL);
    // Every message of a thread carries the same Contact until an address changes: the last
    // value is kept, so its two URIs are not parsed and validated again for each message.
    thread_local ContactValue last;
    if (!last.matches(uri, nickname, ip, port, transport)) {
        // Both URIs are validated before anything is stored. A bad one ends the call with no
        // Contact added and the previous value still in place.
        VelkSipUri ownUri(uri);
        VELK_ASSUME_VOID(ownUri.validate() == VelkSipUri::URI_OK);
        // Only the user part comes from the own URI. Host and port are those given by the caller,
        // so the Contact says where this client is reached and not under which address it is
        // registered.
        VelkSipUri contactUri(ownUri.user(), ip, static_cast<uint16_t>(port), "sip");
        VELK_ASSUME_VOID(contactUri.validate() == VelkSipUri::URI_OK);
        QByteArray target(contactUri.toString());
        // Added before the closing angle bracket, so the transport is a parameter of the URI and
        // not of the Contact header.
        target += transportParameter(transport);
        char* quoted = osip_enquote(nickname);
        last.store(uri, nickname, ip, port, transport,
                   QByteArray(quoted) + " <" + target + ">" + VELK_SIP_CONTACT_FEATURES);
        osip_free(quoted);
    }
    velk_log(VELK_LOG_DEBUG, "[utils]: Set SIP message Contact: %s\n", last.value.constData());
    osip_contact_t* copy = nullptr;
    // The message frees its contacts, so it gets a clone and the kept one survives for the next
    // message.
    if (last.parsed && osip_contact_clone(last.parsed, &copy) == OSIP_SUCCESS) {
        osip_list_add(&sip->contacts, copy, -1);
        // Adding to the list directly goes around osip_message_set_contact, so the message has to
        // be marked as changed by hand.
        osip_message_force_update(sip);
    } else {
        (void)osip_message_set_contact(sip, last.value.constData());
    }
}

// The result is allocated by libosip2 and the caller frees it with osip_free. A null name gives
// just <uri>, while an empty one gives a pair of empty quotes before it.
char* velk_sip_message_name_addr(const char* uri, const char* name)
{
    VELK_ASSUME(uri != NULL, nullptr);
    QByteArray text;
    if (name) {
        char* quoted = osip_enquote(name);
        text = QByteArray(quoted) + " <" + uri + ">";
        osip_free(quoted);
    } else {
        text = QByteArray("<") + uri + ">";
    }
    return osip_strdup(text.constData());
}

void velk_sip_message_set_from(osip_message_t* sip, const char* uri, const char* name)
{
    VELK_ASSUME_VOID(sip != NULL);
    VELK_ASSUME_VOID(uri != NULL);
    char* value = velk_sip_message_name_addr(uri, name);
    (void)osip_message_set_from(sip, value);
    osip_free(value);
}

void velk_sip_message_set_to(osip_message_t* sip, const char* uri, const char* name)
{
    VELK_ASSUME_VOID(sip != NULL);
    VELK_ASSUME_VOID(uri != NULL);
    char* value = velk_sip_message_name_addr(uri, name);
    (void)osip_message_set_to(sip, value);
    osip_free(value);
}

void velk_sip_message_set_via(osip_message_t* sip, const char* ip, unsigned port, bool nat_traversal)
{
    VELK_ASSUME_VOID(sip != NULL);
    VELK_ASSUME_VOID(ip != NULL);
    VelkSipUri uri(ip, static_cast<uint16_t>(port), "sip");
    VELK_ASSUME_VOID(uri.validate() == VelkSipUri::URI_OK);
    // Via wants host and port without a scheme. The first colon is the one after "sip", so
    // "sip:host:5060" yields "host:5060".
    const char* uri_str = strchr(uri.toString(), ':');
    VELK_ASSUME_VOID(uri_str != NULL);
    // The protocol is written as UDP whatever the transport; velk_sip_message_replace_via_protocol
    // can change it later. An rport without a value asks the receiver to report the port it saw.
    // The branch must begin with z9hG4bK, the prefix by which SIP recognises a branch that is
    // unique to its transaction.
    QByteArray value = QByteArray("SIP/2.0/UDP ") + (uri_str + 1) + ";" + (nat_traversal ? "rport;" : "") +
                       "branch=z9hG4bK" + randomHex();
    (void)osip_message_append_via(sip, value.constData());
}

void velk_sip_message_set_cseq(osip_message_t* sip, uint16_t number, const char* method)
{
    VELK_ASSUME_VOID(sip != NULL);
    VELK_ASSUME_VOID(method != NULL);
    // For example number 7 and method OPTIONS give "7 OPTIONS".
    QByteArray value = QByteArray::number(number) + " " + method;
    (void)osip_message_set_cseq(sip, value.constData());
}

QByteArray velk_sip_message_generate_call_id(const char* ip)
{
    VELK_ASSUME(ip != NULL, QByteArray());
    return randomHex() + "@" + ip;
}

// Returns 0 on success and a negative libosip2 code otherwise. velk_sip_dialog_new_request depends
// on the 0, and velk_message_new_request ignores the result.
int velk_sip_message_set_call_id(osip_message_t* sip, const char* call_id)
{
    VELK_ASSUME(sip != NULL, -2);
    if (velk_str_is_empty(call_id))
        return -2;
    if (sip->call_id) {
        // The parser writes new pointers over both parts, so the old strings are freed first or
        // they would leak. They are cleared as well, because a failed parse may leave them unset
        // and the message would later free them again.
        osip_free(sip->call_id->number);
        sip->call_id->number = nullptr;
        osip_free(sip->call_id->host);
        sip->call_id->host = nullptr;
        const int parsed = osip_call_id_parse(sip->call_id, call_id);
        if (parsed != OSIP_SUCCESS)
            velk_log(VELK_LOG_ERROR, "[sip_message]: Failed to parse Call-ID value (%d)\n", parsed);
        osip_message_force_update(sip);
        return parsed;
    }
    const int set = osip_message_set_call_id(sip, call_id);
    if (set != OSIP_SUCCESS)
        velk_log(VELK_LOG_WARNING, "[sip_message]: Failed to set Call-ID: %s\n", osip_strerror(set));
    return set;
}

void velk_sip_message_set_user_agent(osip_message_t* sip, const char* product, const char* identifier)
{
    VELK_ASSUME_VOID(sip != NULL);
    VELK_ASSUME_VOID(product != NULL);
    VELK_ASSUME_VOID(identifier != NULL);
    QByteArray value = QByteArray(product) + " " + identifier;
    (void)osip_message_set_user_agent(sip, value.constData());
}

void velk_sip_message_add_from_tag(osip_message_t* sip)
{
    VELK_ASSUME_VOID(sip != NULL);
    VELK_ASSUME_VOID(sip->from != NULL);
    osip_from_set_tag(sip->from, osip_strdup(randomHex().constData()));
}

void velk_sip_message_add_to_tag(osip_message_t* sip)
{
    VELK_ASSUME_VOID(sip != NULL);
    VELK_ASSUME_VOID(sip->to != NULL);
    // Setting a tag adds a parameter and does not replace one, so this is for a To without a tag;
    // velk_sip_new_response_message checks that before it calls.
    osip_to_set_tag(sip->to, osip_strdup(randomHex().constData()));
}

/* ---- received-message checks ---- */

int velk_sip_message_check(osip_message_t* sip)
{
    VELK_ASSUME(sip != NULL, VELK_SIP_CHECK_INCOMPLETE);
    // This test comes first because the later ones read through cseq without checking it. The
    // caller learns of the first rule that fails, not of all of them.
    if (!sip->from || !sip->to || !sip->call_id || !sip->cseq || osip_list_size(&sip->vias) < 1)
        return VELK_SIP_CHECK_INCOMPLETE;
    // Content-Length may be absent; when it is there it has to be a plain number within the
    // message limit.
    if (sip->content_length &&
        !isBoundedNumber(sip->content_length->value, VELK_SIP_MAX_MESSAGE_SIZE))
        return VELK_SIP_CHECK_CONTENT_LENGTH;
    // SIP requires CSeq numbers below 2 to the power 31, so 2147483647 is the last one accepted.
    if (!isBoundedNumber(sip->cseq->number, 0x7FFFFFFFull) || velk_str_is_empty(sip->cseq->method))
        return VELK_SIP_CHECK_CSEQ;
    if (!headersBounded(sip, "expires", 0xFFFFFFFFull))
        return VELK_SIP_CHECK_EXPIRES;
    if (!headersBounded(sip, "max-forwards", 255))
        return VELK_SIP_CHECK_MAX_FORWARDS;
    return VELK_SIP_CHECK_OK;
}

const char* velk_sip_message_check_name(int result)
{
    switch (result) {
    case VELK_SIP_CHECK_OK:
        return "ok";
    case VELK_SIP_CHECK_INCOMPLETE:
        return "missing mandatory header";
    case VELK_SIP_CHECK_CONTENT_LENGTH:
        return "bad Content-Length";
    case VELK_SIP_CHECK_CSEQ:
        return "bad CSeq";
    case VELK_SIP_CHECK_EXPIRES:
        return "bad Expires";
    case VELK_SIP_CHECK_MAX_FORWARDS:
        return "bad Max-Forwards";
    default:
        return "unknown";
    }
}

/* ---- readers ---- */

bool velk_sip_message_has_content_type(osip_message_t* sip)
{
    return sip && osip_message_get_content_type(sip) != nullptr;
}

bool velk_sip_message_content_type_is(osip_message_t* sip, const char* type, const char* subtype)
{
    VELK_ASSUME(sip != NULL, false);
    osip_content_type_t* content = osip_message_get_content_type(sip);
    // A message without a content type counts as a wrong call, not as a mismatch, so ask
    // velk_sip_message_has_content_type first. A null type or subtype below matches everything.
    VELK_ASSUME(content != NULL, false);
    if (type && !velk_str_equal(type, content->type))
        return false;
    if (subtype && !velk_str_equal(subtype, content->subtype))
        return false;
    return true;
}

char* velk_sip_message_get_body(osip_message_t* sip, int index, size_t* length)
{
    VELK_ASSUME(sip != NULL, nullptr);
    osip_body_t* body = nullptr;
    if (osip_message_get_body(sip, index, &body) < 0 || !body || !body->body)
        return nullptr;
    // One byte more than the body leaves room for a terminator, so text can be read as a C string.
    // The reported length leaves it out, and a binary body with zeros inside must be read by that
    // length. The caller frees the copy with osip_free.
    char* copy = static_cast<char*>(osip_malloc(body->length + 1));
    if (!copy)
        return nullptr;
    memcpy(copy, body->body, body->length);
    copy[body->length] = '\0';
    if (length)
        *length = body->length;
    return copy;
}

VelkGroup* velk_sip_message_get_group_advert(osip_message_t* sip)
{
    size_t length = 0;
    char* body = velk_sip_message_get_body(sip, 0, &length);
    if (!body)
        return nullptr;
    VelkGroup* group = velk_xml_parse_group_advertisement(body);
    osip_free(body);
    return group;
}

char* extract_uri_from_header(osip_from_t* header)
{
    VELK_ASSUME(header != NULL, nullptr);
    if (!header->url)
        return nullptr;
    // Parameters and headers are stripped from a clone, so the message itself stays as received.
    // "sip:100@host;transport=TCP" becomes "sip:100@host".
    osip_uri_t* copy = nullptr;
    if (osip_uri_clone(header->url, &copy) != OSIP_SUCCESS)
        return nullptr;
    osip_uri_param_freelist(&copy->url_params);
    osip_uri_header_freelist(&copy->url_headers);
    char* text = nullptr;
    if (osip_uri_to_str(copy, &text) != OSIP_SUCCESS)
        text = nullptr;
    osip_uri_free(copy);
    return text;
}

char* extract_name_from_header(osip_from_t* header)
{
    VELK_ASSUME(header != NULL, nullptr);
    if (!header->displayname)
        return nullptr;
    char* copy = osip_strdup(header->displayname);
    // libosip2 keeps the display name as it was sent, quotes included, so a quoted one is
    // unwrapped here. The caller frees the result with osip_free.
    if (copy && copy[0] == '"')
        osip_dequote(copy);
    return copy;
}

VelkContact extract_identity_from_header(osip_from_t* header)
{
    VELK_ASSUME(header != NULL, VelkContact());
    char* uri = extract_uri_from_header(header);
    // Without a URI there is no identity, even if a display name is present; a missing name alone
    // just becomes empty text.
    if (!uri)
        return VelkContact();
    char* name = extract_name_from_header(header);
    VelkContact contact(uri, name ? name : "");
    osip_free(name);
    osip_free(uri);
    return contact;
}

VelkContact velk_sip_message_get_from_identity(osip_message_t* sip)
{
    if (!sip || !sip->from)
        return VelkContact();
    return extract_identity_from_header(sip->from);
}

VelkContact velk_sip_message_get_to_identity(osip_message_t* sip)
{
    if (!sip || !sip->to)
        return VelkContact();
    return extract_identity_from_header(sip->to);
}

VelkContact velk_sip_message_get_asserted_identity(osip_message_t* sip)
{
    osip_header_t* header = nullptr;
    if (!sip || osip_message_header_get_byname(sip, "P-Asserted-Identity", 0, &header) < 0 || !header ||
        !header->hvalue)
        return VelkContact();
    // libosip2 keeps this header as plain text. Its value has the same form as a From, a name and
    // an address, so the From parser can read it. Only the first such header is used.
    osip_from_t* parsed = nullptr;
    if (osip_from_init(&parsed) != OSIP_SUCCESS)
        return VelkContact();
    VelkContact contact;
    if (osip_from_parse(parsed, header->hvalue) == OSIP_SUCCESS)
        contact = extract_identity_from_header(parsed);
    osip_from_free(parsed);
    return contact;
}

VelkUser velk_sip_message_get_caller(osip_message_t* sip)
{
    VelkContact asserted = velk_sip_message_get_asserted_identity(sip);
    // The asserted identity, which the network adds, is preferred to the From that the caller
    // writes. A header that is present but cannot be parsed gives a null contact, and From is
    // tried next.
    if (!asserted.isNull() && !velk_str_is_empty(asserted.uri())) {
        velk_log(VELK_LOG_DEBUG, "[sip]: Found P-Asserted-Identity header with nickname=%s, uri=%s\n",
                 asserted.name(), asserted.uri());
        return VelkUser(asserted);
    }
    VelkContact from = velk_sip_message_get_from_identity(sip);
    if (!from.isNull() && !velk_str_is_empty(from.uri())) {
        velk_log(VELK_LOG_DEBUG, "[sip]: Found From header with nickname=%s, uri=%s\n", from.name(), from.uri());
        return VelkUser(from);
    }
    velk_log(VELK_LOG_WARNING, "[sip]: Cannot find caller URI in incoming request. Missing "
                               "P-Asserted-Identity and From headers.\n");
    return VelkUser();
}

VelkGroup velk_sip_message_get_group(osip_message_t* sip)
{
    VELK_ASSUME(sip != NULL, VelkGroup());
    // The group is the other side of the exchange: the sender of a request, but the addressee of a
    // response, since a response repeats the To of the request it answers.
    VelkContact contact = MSG_IS_REQUEST(sip) ? velk_sip_message_get_from_identity(sip)
                                              : velk_sip_message_get_to_identity(sip);
    return contact.isNull() ? VelkGroup() : VelkGroup(contact);
}

QByteArray velk_sip_message_get_from_uri_param(osip_message_t* sip, const char* name)
{
    VELK_ASSUME(sip != NULL, QByteArray());
    VELK_ASSUME(name != NULL, QByteArray());
    if (!sip->from || !sip->from->url)
        return QByteArray();
    osip_uri_param_t* param = nullptr;
    // Searches the parameters of the URI itself, not those of the From header, so a tag is not
    // found here. A parameter without a value gives the same empty result as an absent one.
    if (osip_uri_uparam_get_byname(sip->from->url, const_cast<char*>(name), &param) != OSIP_SUCCESS ||
        !param || !param->gvalue)
        return QByteArray();
    return QByteArray(param->gvalue);
}

QByteArray get_message_body_mime_type(osip_body_t* body)
{
    VELK_ASSUME(body != NULL, QByteArray());
    return mimeTypeOf(body->content_type);
}

QByteArray velk_sip_message_get_inner_mime_type(osip_message_t* sip)
{
    osip_body_t* body = nullptr;
    if (!sip || osip_message_get_body(sip, 0, &body) < 0 || !body)
        return QByteArray();
    QByteArray type = get_message_body_mime_type(body);
    // When the body came without a parsed type, its text may still begin with MIME headers of its
    // own, and the steps below read the type from there.
    if (!type.isEmpty() || !body->body)
        return type;
    // This has to run before the parse, which is where a repeated type would leak; such a body is
    // reported as having no type.
    if (namesItsTypeTwice(body->body, body->length))
        return QByteArray();
    osip_body_t* inner = nullptr;
    if (osip_body_init(&inner) != OSIP_SUCCESS)
        return QByteArray();
    if (osip_body_parse_mime(inner, body->body, body->length) == OSIP_SUCCESS)
        type = mimeTypeOf(inner->content_type);
    // Freed whether or not the parse succeeded; the type was copied out before.
    osip_body_free(inner);
    return type;
}

QByteArray velk_sip_message_get_content_type_param(osip_message_t* sip, const char* name)
{
    VELK_ASSUME(sip != NULL, QByteArray());
    VELK_ASSUME(name != NULL, QByteArray());
    osip_content_type_t* content = osip_message_get_content_type(sip);
    if (!content)
        return QByteArray();
    osip_generic_param_t* param = nullptr;
    if (osip_content_type_param_get_byname(content, const_cast<char*>(name), &param) != OSIP_SUCCESS ||
        !param)
        return QByteArray();
    // Parameters such as a boundary are often quoted, and the caller gets the bare text. A
    // parameter without a value gives an empty array.
    return unquoted(param->gvalue);
}

QByteArray velk_sip_message_call_id(osip_message_t* sip)
{
    osip_call_id_t* id = sip ? osip_message_get_call_id(sip) : nullptr;
    char* text = nullptr;
    if (!id || osip_call_id_to_str(id, &text) != OSIP_SUCCESS || !text)
        return QByteArray();
    QByteArray copy(text);
    osip_free(text);
    return copy;
}

// Returns the first header of that name as a pointer into the message: it must not be freed and is
// valid only while the message keeps that header. Headers that libosip2 parses into fields of
// their own, such as From or Via, are not in the list searched here.
const char* velk_sip_message_header(osip_message_t* sip, const char* name)
{
    osip_header_t* header = nullptr;
    if (!sip || osip_message_header_get_byname(sip, name, 0, &header) < 0 || !header)
        return nullptr;
    return header->hvalue;
}

// Prints the URI with its parameters, unlike extract_uri_from_header. A null URI and a failed
// print both give an empty array.
QByteArray velk_sip_uri_to_text(osip_uri_t* uri)
{
    char* text = nullptr;
    if (!uri || osip_uri_to_str(uri, &text) != OSIP_SUCCESS || !text)
        return QByteArray();
    QByteArray copy(text);
    osip_free(text);
    return copy;
}
