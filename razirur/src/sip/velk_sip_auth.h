#ifndef VELK_SIP_AUTH_H
#define VELK_SIP_AUTH_H

#include <cstdint>

#include <sys/time.h> // osip2 needs it before its own headers in C++
#include <osip2/osip.h>
#include <osipparser2/osip_parser.h>

#include <QByteArray>

struct velk;

/* HTTP Digest (MD5) answers to a WWW-Authenticate challenge. The password and the computed
 * response are never logged. */

/* The Digest response as 32 lowercase hexadecimal digits. With an empty `qop` the nonce
 * count and client nonce take no part. Realm and nonce come without their quotes. */
QByteArray velk_sip_auth_response(const char* user, const char* realm, const char* password,
                                  const char* method, const char* uri, const char* nonce,
                                  const char* nonce_count, const char* cnonce, const char* qop);

/* True when the challenge asks for qop and offers "auth"; false without qop options. Sets
 * *refused when qop options are offered but none contains "auth". */
bool velk_sip_auth_uses_qop(osip_www_authenticate_t* challenge, bool* refused);

/* A new Authorization header for the challenge with the given nonce count (used only with
 * qop) and client nonce (8 hexadecimal digits; a fresh one when none is given). 1 on success. */
int velk_sip_auth_digest_counted(osip_www_authenticate_t* challenge, const char* user, const char* password,
                                 const char* method, const char* uri, uint32_t nonce_count,
                                 const char* cnonce, osip_authorization_t** out);

/* The first answer to a challenge: nonce count 1 and a fresh client nonce. */
int velk_sip_auth_digest(velk* core, osip_www_authenticate_t* challenge, const char* user, const char* password,
                         const char* method, const char* uri, osip_authorization_t** out);

/* A fresh client nonce of 8 lowercase hexadecimal digits. */
QByteArray velk_sip_auth_new_cnonce();

/* The header's text with its response left out, for the log. */
QByteArray velk_sip_auth_describe(osip_authorization_t* header);

/* The challenge says the nonce answered was stale: the credentials were right. */
bool velk_sip_auth_is_stale(osip_www_authenticate_t* challenge);

/* The account's password, which every challenge is answered with. */
const char* velk_sip_auth_password(velk* core);

/* A request of a client transaction answered 401 or 407 (PUBLISH, SUBSCRIBE): sends it once
 * more, in a new transaction with the next CSeq, carrying credentials for that challenge (nonce
 * count 1, a fresh client nonce), and returns true. A request that already answered a challenge
 * is not sent again, unless the server called its nonce stale, once; nor is one whose challenge
 * cannot be answered. Then the result is false, the failure is logged, and the caller takes the
 * response as the failure it is. */
bool velk_sip_auth_answer_challenge(velk* core, osip_transaction_t* transaction, osip_message_t* response);

#endif
