/*
 * Computes Digest credentials for SIP challenges and uses them to send a challenged request again.
 * One half works on strings and a parsed challenge: it hashes, builds the Authorization header and
 * prints it for the log with the response masked. The other half clones the original request of a
 * transaction, gives the clone a new Via and CSeq, adds credentials made by the first half and
 * hands it to velk_sip_send. The number of challenges answered passes from the old transaction to
 * the new one in the second reserved pointer, which bounds the exchange with a server that keeps
 * refusing.
 */
#include "velk_sip_auth.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <utility>

#include <osipparser2/osip_md5.h>
#include <osipparser2/osip_port.h>

#include "velk_core.h"
#include "velk_log.h"
#include "velk_settings.h"
#include "velk_sip.h"
#include "velk_sip_message.h"
#include "velk_utils.h"

namespace {

/* MD5 of the pieces joined by colons, as 32 lowercase hexadecimal digits: fed piece by piece,
 * so that no joined text is built. A null piece counts as empty. */
void md5HexOf(std::initializer_list<const char*> pieces, char hex[33])
{
    osip_MD5_CTX context;
    osip_MD5Init(&context);
    // The colon goes in before each piece but the first, even when the piece is null, so the field
    // positions hold: {"u", null, "p"} is hashed as u::p.
    bool first = true;
    for (const char* piece : pieces) {
        if (!first)
            osip_MD5Update(&context, reinterpret_cast<unsigned char*>(const_cast<char*>(":")), 1);
        first = false;
        if (piece)
            osip_MD5Update(&context, reinterpret_cast<unsigned char*>(const_cast<char*>(piece)),
                           static_cast<unsigned int>(strlen(piece)));
    }
    unsigned char digest[16];
    osip_MD5Final(digest, &context);
    velk_cvt_hex(digest, hex);
}

/* The parser keeps the quotes of quoted parameters. */
QByteArray withoutQuotes(const char* value)
{
    if (!value)
        return QByteArray();
    QByteArray text(value);
    // Only a pair around the whole text is taken off. The size check keeps a lone quote character,
    // which both starts and ends the text, from being treated as a pair.
    if (text.size() >= 2 && text.startsWith('"') && text.endsWith('"'))
        text = text.mid(1, text.size() - 2);
    return text;
}

// The copy comes from osip_strdup because the header it is set in takes ownership and frees it
// with libosip2's own allocator.
char* quoted(const QByteArray& text)
{
    return osip_strdup(("\"" + text + "\"").constData());
}

} // namespace

QByteArray velk_sip_auth_response(const char* user, const char* realm, const char* password,
                                  const char* method, const char* uri, const char* nonce,
                                  const char* nonce_count, const char* cnonce, const char* qop)
{
    // Each buffer holds 32 digits and the NUL. The two inner hashes enter the last one as
    // hexadecimal text, not as raw digest bytes.
    char ha1[33], ha2[33], response[33];
    md5HexOf({user, realm, password}, ha1);
    md5HexOf({method, uri}, ha2);
    if (velk_str_is_empty(qop))
        md5HexOf({ha1, nonce, ha2}, response);
    else
        md5HexOf({ha1, nonce, nonce_count, cnonce, qop, ha2}, response);
    return QByteArray(response);
}

bool velk_sip_auth_uses_qop(osip_www_authenticate_t* challenge, bool* refused)
{
    // The flag is reset first, so a false result can be told apart: flag unset means no qop was
    // offered and the short form of the response applies, flag set means the offer cannot be met.
    if (refused)
        *refused = false;
    const QByteArray options = withoutQuotes(osip_www_authenticate_get_qop_options(challenge));
    if (options.isEmpty())
        return false;
    if (!options.contains("auth")) {
        if (refused)
            *refused = true;
        return false;
    }
    return true;
}

QByteArray velk_sip_auth_new_cnonce()
{
    // Eight digits and the NUL; the zero padding keeps the length fixed, so 0x1f becomes 0000001f.
    char text[9];
    snprintf(text, sizeof(text), "%08x", velk_utils_random32());
    return QByteArray(text);
}

int velk_sip_auth_digest_counted(osip_www_authenticate_t* challenge, const char* user, const char* password,
                                 const char* method, const char* uri, uint32_t nonce_count,
                                 const char* cnonce, osip_authorization_t** out)
{
    VELK_ASSUME(challenge != NULL, 0);
    VELK_ASSUME(user != NULL, 0);
    VELK_ASSUME(password != NULL, 0);
    VELK_ASSUME(method != NULL, 0);
    VELK_ASSUME(uri != NULL, 0);
    velk_log(VELK_LOG_DEBUG, "[sip]: auth: Generating Authorization header for %s\n", user);

    osip_authorization_t* header = nullptr;
    if (osip_authorization_init(&header) != OSIP_SUCCESS) {
        velk_log(VELK_LOG_ERROR, "[sip]: auth: Failed to initialize Authorization header\n");
        return 0;
    }
    // The hash needs realm and nonce without quotes, while the header carries them quoted, so bare
    // copies are kept here for velk_sip_auth_response.
    const QByteArray realm = withoutQuotes(osip_www_authenticate_get_realm(challenge));
    const QByteArray nonce = withoutQuotes(osip_www_authenticate_get_nonce(challenge));
    osip_authorization_set_auth_type(header, osip_strdup("Digest"));
    osip_authorization_set_algorithm(header, osip_strdup("MD5"));
    // Realm and opaque go back just as the parser kept them, quotes included, so they must not
    // pass through quoted() as well. One that the challenge lacks is left out of the header.
    if (osip_www_authenticate_get_realm(challenge))
        osip_authorization_set_realm(header, osip_strdup(osip_www_authenticate_get_realm(challenge)));
    if (osip_www_authenticate_get_opaque(challenge))
        osip_authorization_set_opaque(header, osip_strdup(osip_www_authenticate_get_opaque(challenge)));
    osip_authorization_set_username(header, quoted(user));

    bool refused = false;
    const bool qop = velk_sip_auth_uses_qop(challenge, &refused);
    if (refused) {
        velk_log(VELK_LOG_ERROR, "[sip]: auth: Expected qop=\"auth\" in WWW-Authenticate\n");
        // From here on the header is still owned by this function, so each failing return has to
        // free it.
        osip_authorization_free(header);
        return 0;
    }
    // Stays empty without qop. With qop a nonce count of 1 becomes 00000001, and this same text
    // goes into both the header and the hash; if the two differed, the server would compute
    // another response.
    char count[16] = "";
    const QByteArray clientNonce = velk_str_is_empty(cnonce) ? velk_sip_auth_new_cnonce() : QByteArray(cnonce);
    if (qop) {
        snprintf(count, sizeof(count), "%.8x", nonce_count);
        osip_authorization_set_message_qop(header, osip_strdup("auth"));
        osip_authorization_set_nonce_count(header, osip_strdup(count));
        osip_authorization_set_cnonce(header, quoted(clientNonce));
    }
    osip_authorization_set_nonce(header, quoted(nonce));
    osip_authorization_set_uri(header, quoted(uri));
    // Takes the unquoted forms of what was set above. An empty qop makes the hash skip the count
    // and the client nonce, so the nonce generated above has no effect in that case.
    const QByteArray response = velk_sip_auth_response(user, realm.constData(), password, method, uri,
                                                       nonce.constData(), count, clientNonce.constData(),
                                                       qop ? "auth" : "");
    osip_authorization_set_response(header, quoted(response));
    if (!out) {
        velk_log(VELK_LOG_ERROR, "[sip]: auth: Destination Authorization header is NULL\n");
        osip_authorization_free(header);
        return 0;
    }
    *out = header;
    // On success the header belongs to the caller, who frees it or puts it into a message.
    return 1;
}

int velk_sip_auth_digest(velk* core, osip_www_authenticate_t* challenge, const char* user, const char* password,
                         const char* method, const char* uri, osip_authorization_t** out)
{
    (void)core;
    return velk_sip_auth_digest_counted(challenge, user, password, method, uri, 1, nullptr, out);
}

QByteArray velk_sip_auth_describe(osip_authorization_t* header)
{
    if (!header)
        return QByteArray("(none)");
    // Printed with the response masked in place, rather than through a copy of the header.
    char hidden[] = "\"(hidden)\"";
    // The header points at a local array while it is printed. The real pointer has to be put back
    // on success and failure alike, since freeing the header would otherwise free stack memory.
    // For the same reason no other thread may use the header during the call.
    char* response = header->response;
    header->response = hidden;
    char* text = nullptr;
    const bool printed = osip_authorization_to_str(header, &text) == OSIP_SUCCESS && text;
    header->response = response;
    QByteArray description("(unprintable)");
    if (printed)
        description = text;
    osip_free(text);
    return description;
}

bool velk_sip_auth_is_stale(osip_www_authenticate_t* challenge)
{
    const char* stale = challenge ? osip_www_authenticate_get_stale(challenge) : nullptr;
    // Quotes and letter case do not matter: TRUE and "true" both count. A missing challenge or
    // parameter gives an empty text and so false.
    return withoutQuotes(stale).toLower() == "true";
}

// Settings, once present, take precedence over the password held in the core, which serves only
// until then. The result is borrowed: callers here pass it on and do not free it.
const char* velk_sip_auth_password(velk* core)
{
    if (!core)
        return "";
    if (core->settings)
        return velk_settings_get_string(core->settings.data(), VELK_SETTINGS_POC_USER_PASSWORD);
    return core->password ? core->password : "";
}

/* ---- answering the challenge of a PUBLISH or SUBSCRIBE ---- */

namespace {

/* How many challenges the request of a transaction answered, kept in the transaction. */
int answeredChallenges(osip_transaction_t* transaction)
{
    // The pointer value itself is the number and is never dereferenced; an unset slot reads as 0,
    // meaning that no challenge has been answered yet.
    return static_cast<int>(reinterpret_cast<intptr_t>(osip_transaction_get_reserved2(transaction)));
}

void setAnsweredChallenges(osip_transaction_t* transaction, int count)
{
    osip_transaction_set_reserved2(transaction, reinterpret_cast<void*>(static_cast<intptr_t>(count)));
}

/* The first WWW-Authenticate of a 401, the first Proxy-Authenticate of a 407. */
osip_www_authenticate_t* challengeOf(osip_message_t* response)
{
    // Stays null when the response carries no such header, which velk_sip_auth_answer_challenge
    // checks for. Further challenges in the same response are not looked at.
    osip_www_authenticate_t* challenge = nullptr;
    if (response->status_code == 401)
        (void)osip_message_get_www_authenticate(response, 0, &challenge);
    else
        (void)osip_message_get_proxy_authenticate(response, 0, &challenge);
    return challenge;
}

// An empty result stands for failure; nextRequest gives up on it before anything is built.
QByteArray requestUriOf(osip_message_t* request)
{
    char* text = nullptr;
    if (!request->req_uri || osip_uri_to_str(request->req_uri, &text) != OSIP_SUCCESS || !text)
        return QByteArray();
    QByteArray uri(text);
    osip_free(text);
    return uri;
}

/* A copy of the request as a new one of the same dialog: a Via with a branch of its own and
 * the next CSeq, from a request built afresh; everything else as the challenged one had it. */
osip_message_t* nextRequest(velk* core, osip_message_t* request)
{
    const QByteArray uri = requestUriOf(request);
    osip_message_t* fresh = nullptr;
    osip_message_t* copy = nullptr;
    if (uri.isEmpty() || !velk_sip_new_request_message(core, &fresh, request->sip_method, uri.constData()))
        return nullptr;
    if (osip_message_clone(request, &copy) != OSIP_SUCCESS) {
        osip_message_free(fresh);
        return nullptr;
    }
    // The swap leaves the clone's old Via list and CSeq in the fresh message, so freeing that one
    // below releases them and nothing is freed twice.
    std::swap(copy->vias, fresh->vias);
    std::swap(copy->cseq, fresh->cseq);
    osip_message_free(fresh);
    // libosip2 may keep a message's printed text; marking the message as changed makes it print
    // the new Via and CSeq instead.
    osip_message_force_update(copy);
    return copy;
}

/* Replaces the request's credentials of the challenge's kind by an answer to it. */
bool addCredentials(velk* core, osip_message_t* request, osip_www_authenticate_t* challenge, bool proxy)
{
    osip_authorization_t* header = nullptr;
    const QByteArray uri = requestUriOf(request);
    // Method and URI are read from the very request that will carry the credentials, because both
    // are part of the hash. The count is 1 since this is the first use of the nonce in this
    // challenge.
    if (!velk_sip_auth_digest_counted(challenge, core->own_address ? core->own_address : "",
                                      velk_sip_auth_password(core), request->sip_method, uri.constData(), 1,
                                      nullptr, &header))
        return false;
    osip_list_t* list = proxy ? &request->proxy_authorizations : &request->authorizations;
    // The clone may still carry the answer to an earlier challenge, as after a stale nonce. It is
    // dropped so that just one set of credentials of this kind goes out; those of the other kind
    // stay.
    osip_list_special_free(list, reinterpret_cast<void (*)(void*)>(osip_authorization_free));
    osip_list_add(list, header, -1);
    osip_message_force_update(request);
    return true;
}

} // namespace

bool velk_sip_auth_answer_challenge(velk* core, osip_transaction_t* transaction, osip_message_t* response)
{
    VELK_ASSUME(core != NULL, false);
    VELK_ASSUME(transaction != NULL && response != NULL, false);
    const int status = response->status_code;
    osip_message_t* request = transaction->orig_request;
    if ((status != 401 && status != 407) || !request || !MSG_IS_REQUEST(request))
        return false;
    const QByteArray callId = velk_sip_message_call_id(response);
    osip_www_authenticate_t* challenge = challengeOf(response);
    // Traced: at 0 any challenge is answered; at 1 only one that calls the nonce stale; at 2 none.
    // One request is therefore sent at most three times, counting the first.
    const int answered = answeredChallenges(transaction);
    if (!challenge) {
        velk_log(VELK_LOG_WARNING, "[sip]: auth: %d to %s without a challenge (Call-ID: %s)\n", status,
                 request->sip_method, callId.constData());
        return false;
    }
    // Credentials refused once are refused again; a stale nonce only needs a fresh one.
    if (answered > 1 || (answered == 1 && !velk_sip_auth_is_stale(challenge))) {
        velk_log(VELK_LOG_WARNING, "[sip]: auth: %s challenged again (%d): the credentials are refused (Call-ID: %s)\n",
                 request->sip_method, status, callId.constData());
        return false;
    }
    osip_message_t* next = nextRequest(core, request);
    if (!next || !addCredentials(core, next, challenge, status == 407)) {
        velk_log(VELK_LOG_ERROR, "[sip]: auth: Cannot answer the %d to %s (Call-ID: %s)\n", status,
                 request->sip_method, callId.constData());
        // The message has not been handed to the stack yet, so it is freed here. After
        // velk_sip_send it never is, whatever the result.
        if (next)
            osip_message_free(next);
        return false;
    }
    velk_log(VELK_LOG_INFO, "[sip]: auth: Answering the %d to %s (Call-ID: %s)\n", status, request->sip_method,
             callId.constData());
    // Has to start as null: that asks velk_sip_send for a new transaction and has it stored here.
    osip_transaction_t* sent = nullptr;
    if (!velk_sip_send(core, next, NICT, &sent) || !sent)
        return false;
    // Stored on the new transaction, because the next challenge will arrive on that one and not on
    // the one answered now.
    setAnsweredChallenges(sent, answered + 1);
    return true;
}
