/*
 * Keeps one SIP registration alive as a state machine. Calls, responses, the refresh timer and
 * transport failures become events; raiseEvent picks a target from the current state, and moveTo
 * stores it and runs its entry action, which sends a REGISTER or calls back. What has to last
 * between events sits in core->sip_reg, so velk_sip_reg_init must run before events have an
 * effect. Entry actions run synchronously and may raise a further event before they return, for
 * instance when a send fails. The last challenge is kept so that refreshes can answer it again,
 * and answers are matched by CSeq to the last REGISTER sent.
 */
#include "velk_sip_reg.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>

#include <osipparser2/osip_port.h>

#include "velk_core.h"
#include "velk_log.h"
#include "velk_settings.h"
#include "velk_sip.h"
#include "velk_sip_auth.h"
#include "velk_sip_message.h"
#include "velk_sip_service.h"
#include "velk_utils.h"

namespace {

// Outcomes of the targetFrom functions that are not states: raiseEvent drops the event on the
// first and enters VELK_SIP_REG_STATE_ERROR on the second.
const int TARGET_IGNORED = -1;
const int TARGET_ERROR = -2;
enum { DEFAULT_EXPIRY = 3600, REFRESH_MARGIN = 100 };

// Stand in until velk_sip_reg_register supplies callbacks, so the entry actions can call through
// the pointers without a null test.
void noRegistered(velk*) {}
void noUnregistered(velk*, int) {}
void noError(velk*, int, osip_message_t*) {}

void moveTo(velk* core, int state, int event, osip_message_t* message);
void raiseEvent(velk* core, int event, osip_message_t* message);

const char* callIdOrNone(const char* call_id)
{
    return call_id ? call_id : "(none)";
}

// The first WWW-Authenticate of the response, still owned by it; null without a response or a
// header. Whoever needs it beyond the response has to clone it, as adoptChallenge does.
osip_www_authenticate_t* challengeOf(osip_message_t* response)
{
    osip_www_authenticate_t* challenge = nullptr;
    if (!response || osip_message_get_www_authenticate(response, 0, &challenge) < 0)
        return nullptr;
    return challenge;
}

/* A 401 may be answered again when the REGISTER it answers carried credentials of an
 * earlier challenge (a registrar expires its nonces), or when the registrar calls our
 * nonce stale; never more than a few times in a row. */
bool mayAnswerChallengeAgain(velk_sip_reg_t* reg, osip_message_t* response)
{
    // The count goes up in adoptChallenge and returns to 0 only in enterRegistered, so it bounds
    // the 401s answered between two successful registrations.
    if (reg->challenges_in_row >= VELK_SIP_REG_MAX_CHALLENGES)
        return false;
    // Fresh credentials answered the newest challenge, so a second 401 normally means they are
    // wrong and repeating them is pointless; only a stale nonce justifies another try.
    return !reg->credentials_fresh || velk_sip_auth_is_stale(challengeOf(response));
}

// Maps the event that ended the registration to the reason given to the unregistered callback. An
// ordinary disconnect takes the default, and so does a 401 that is not answered again; a final
// response such as 403 shares the timeout reason.
int reasonFor(int event)
{
    switch (event) {
    case VELK_SIP_REG_EVENT_TERMINATE:
        return VELK_SIP_REG_REASON_TERMINATED;
    case VELK_SIP_REG_EVENT_CANCEL:
        return VELK_SIP_REG_REASON_CANCELED;
    case VELK_SIP_REG_EVENT_23456XX:
    case VELK_SIP_REG_EVENT_TRANSPORT_ERROR:
    case VELK_SIP_REG_EVENT_TRANSPORT_TIMEOUT:
        return VELK_SIP_REG_REASON_TIMEOUT;
    case VELK_SIP_REG_EVENT_CONNECTION_LOST:
        return VELK_SIP_REG_REASON_CONNECTION_LOST;
    default:
        return VELK_SIP_REG_REASON_DISCONNECTED;
    }
}

bool isFailureEvent(int event)
{
    return event == VELK_SIP_REG_EVENT_23456XX || event == VELK_SIP_REG_EVENT_TRANSPORT_ERROR ||
           event == VELK_SIP_REG_EVENT_TRANSPORT_TIMEOUT;
}

int targetFromUnregistered(int event)
{
    return event == VELK_SIP_REG_EVENT_REGISTER ? VELK_SIP_REG_STATE_REGISTERING : TARGET_IGNORED;
}

// Nothing is bound yet in this state, because it is entered from unregistered, where the flag is
// cleared. A disconnect therefore goes straight to unregistered without an un-REGISTER.
int targetFromRegistering(int event)
{
    switch (event) {
    case VELK_SIP_REG_EVENT_UNREGISTER:
    case VELK_SIP_REG_EVENT_TERMINATE:
    case VELK_SIP_REG_EVENT_CANCEL:
    case VELK_SIP_REG_EVENT_CONNECTION_LOST:
        return VELK_SIP_REG_STATE_UNREGISTERED;
    case VELK_SIP_REG_EVENT_200:
        return VELK_SIP_REG_STATE_REGISTERED;
    case VELK_SIP_REG_EVENT_401:
        return VELK_SIP_REG_STATE_AUTHORIZING;
    default:
        return isFailureEvent(event) ? TARGET_ERROR : TARGET_IGNORED;
    }
}

// Differs from registering in two events only, a disconnect during a refresh and a repeated 401;
// the rest is delegated. The 401 test runs before adoptChallenge, so it judges the credentials
// already sent, not the challenge just received.
int targetFromAuthorizing(velk_sip_reg_t* reg, int event, osip_message_t* message)
{
    // A refresh under way: the registrar still holds the binding, which a disconnect removes.
    if (event == VELK_SIP_REG_EVENT_UNREGISTER && reg->bound)
        return VELK_SIP_REG_STATE_UNREGISTERING;
    if (event == VELK_SIP_REG_EVENT_401)
        return mayAnswerChallengeAgain(reg, message) ? VELK_SIP_REG_STATE_AUTHORIZING : TARGET_ERROR;
    return targetFromRegistering(event);
}

// Unlike in the other states, an event not listed here is an error instead of being ignored: a
// cancel or a transport failure ends an established registration. A repeated REGISTER is ignored,
// though velk_sip_reg_register has by then already stored any new callbacks.
int targetFromRegistered(int event)
{
    switch (event) {
    case VELK_SIP_REG_EVENT_AUTHORIZE:
        return VELK_SIP_REG_STATE_AUTHORIZING;
    case VELK_SIP_REG_EVENT_UNREGISTER:
        return VELK_SIP_REG_STATE_UNREGISTERING;
    case VELK_SIP_REG_EVENT_TERMINATE:
    case VELK_SIP_REG_EVENT_CONNECTION_LOST:
        return VELK_SIP_REG_STATE_UNREGISTERED;
    case VELK_SIP_REG_EVENT_REGISTER:
        return TARGET_IGNORED;
    default:
        return TARGET_ERROR;
    }
}

// A 401 here leads back into the same state, and entering it again is what sends the un-REGISTER
// with new credentials. A cancel gives up waiting for the answer and reaches unregistered through
// the error state.
int targetFromUnregistering(velk_sip_reg_t* reg, int event, osip_message_t* message)
{
    switch (event) {
    case VELK_SIP_REG_EVENT_TERMINATE:
    case VELK_SIP_REG_EVENT_200:
    case VELK_SIP_REG_EVENT_CONNECTION_LOST:
        return VELK_SIP_REG_STATE_UNREGISTERED;
    case VELK_SIP_REG_EVENT_401:
        return mayAnswerChallengeAgain(reg, message) ? VELK_SIP_REG_STATE_UNREGISTERING : TARGET_ERROR;
    case VELK_SIP_REG_EVENT_CANCEL:
        return TARGET_ERROR;
    default:
        return isFailureEvent(event) ? TARGET_ERROR : TARGET_IGNORED;
    }
}

int targetOf(velk_sip_reg_t* reg, int event, osip_message_t* message)
{
    switch (reg->state) {
    case VELK_SIP_REG_STATE_UNREGISTERED:
        return targetFromUnregistered(event);
    case VELK_SIP_REG_STATE_REGISTERING:
        return targetFromRegistering(event);
    case VELK_SIP_REG_STATE_AUTHORIZING:
        return targetFromAuthorizing(reg, event, message);
    case VELK_SIP_REG_STATE_REGISTERED:
        return targetFromRegistered(event);
    case VELK_SIP_REG_STATE_UNREGISTERING:
        return targetFromUnregistering(reg, event, message);
    default:
        return TARGET_IGNORED;
    }
}

// newRegister uses this text as request URI and nextAuthorization as the URI in the digest. They
// have to agree, since the digest is computed over the URI.
const char* proxyUriText(velk* core)
{
    return core->net ? core->net->proxyUriString() : "";
}

/* Keeps the challenge of a 401; each REGISTER then answers it with the next nonce count. */
void adoptChallenge(velk_sip_reg_t* reg, osip_message_t* response)
{
    // Counted before the header is looked at, so a 401 without a usable challenge uses up an
    // attempt too.
    ++reg->challenges_in_row;
    osip_www_authenticate_t* challenge = challengeOf(response);
    if (!challenge) {
        // The earlier challenge, if there is one, stays in place, and nextAuthorization then
        // answers that one again.
        velk_log(VELK_LOG_INFO, "[sip]: reg: 401: No WWW-Authenticate header\n");
        return;
    }
    // The response outlives neither this event nor the refreshes to come, so the record keeps a
    // copy of its own.
    osip_www_authenticate_t* copy = nullptr;
    if (osip_www_authenticate_clone(challenge, &copy) != OSIP_SUCCESS) {
        velk_log(VELK_LOG_ERROR, "[sip]: reg: 401: Error generating Authorization header\n");
        return;
    }
    if (reg->challenge)
        osip_www_authenticate_free(reg->challenge);
    reg->challenge = copy;
    // Nonce counts belong to one nonce. The first answer to this challenge uses 1, and a later
    // refresh with the same challenge uses 2.
    reg->nonce_count = 0;
    const QByteArray cnonce = velk_sip_auth_new_cnonce();
    // Copies a fixed number of bytes, so the generated text must be at least one byte shorter than
    // the field. The same cnonce serves all answers to this challenge.
    memcpy(reg->cnonce, cnonce.constData(), sizeof(reg->cnonce) - 1);
    reg->cnonce[sizeof(reg->cnonce) - 1] = '\0';
    reg->credentials_fresh = true;
}

/* The Authorization for the next REGISTER: the kept challenge answered with the next nonce
 * count. When it cannot be answered the previous header (if any) goes again. */
osip_authorization_t* nextAuthorization(velk* core)
{
    // The returned header remains owned by the record and may be null. Callers hand it to a send
    // function, which clones it into the request.
    velk_sip_reg_t* reg = core->sip_reg;
    if (!reg->challenge)
        return reg->authorization;
    osip_authorization_t* header = nullptr;
    const int built = velk_sip_auth_digest_counted(reg->challenge, core->own_address ? core->own_address : "",
                                                   velk_sip_auth_password(core), "REGISTER", proxyUriText(core),
                                                   reg->nonce_count + 1, reg->cnonce, &header);
    if (!built || !header) {
        velk_log(VELK_LOG_ERROR, "[sip]: reg: 401: Error generating Authorization header\n");
        return reg->authorization;
    }
    // Advanced only once a header exists, so a failed attempt leaves no gap in the counts.
    ++reg->nonce_count;
    if (reg->authorization)
        osip_authorization_free(reg->authorization);
    reg->authorization = header;
    velk_log(VELK_LOG_DEBUG, "[sip]: reg: Generated authorization (%s)\n", velk_sip_auth_describe(header).constData());
    return header;
}

/* The decimal "expires" of one Contact; 0 when absent, -1 (logged) when unusable. */
long contactExpiry(osip_contact_t* contact)
{
    osip_generic_param_t* param = nullptr;
    if (osip_contact_param_get_byname(contact, const_cast<char*>("expires"), &param) != OSIP_SUCCESS || !param)
        return 0;
    const char* text = param->gvalue ? param->gvalue : "";
    char* end = nullptr;
    errno = 0;
    const long value = strtol(text, &end, 10);
    // Rejects trailing text, zero, negatives and overflow: "3600" gives 3600, while "3600s" and
    // "0" give -1. The upper bound stays two days below INT32_MAX, so the result fits the int that
    // velk_sip_reg_binding_expiry returns.
    if (errno != 0 || end == text || *end != '\0' || value < 1 || value > INT32_MAX - 2 * 86400) {
        velk_log(VELK_LOG_DEBUG, "[sip]: reg: Cannot parse expire parameter: %s \n", text);
        return -1;
    }
    return value;
}

// A null text equals an empty one, so a missing part of a URI matches only a missing or empty
// part.
bool sameText(const char* a, const char* b, bool ignoreCase)
{
    a = a ? a : "";
    b = b ? b : "";
    return ignoreCase ? strcasecmp(a, b) == 0 : strcmp(a, b) == 0;
}

// Looks for the bare UUID inside the parameter, which carries it wrapped in quotes and
// "<urn:uuid:...>". Both sides are lowered first because registrars may change the case of the hex
// digits.
bool hasInstance(osip_contact_t* contact, const char* instance)
{
    osip_generic_param_t* param = nullptr;
    if (velk_str_is_empty(instance) ||
        osip_contact_param_get_byname(contact, const_cast<char*>("+sip.instance"), &param) != OSIP_SUCCESS ||
        !param || !param->gvalue)
        return false;
    return QByteArray(param->gvalue).toLower().contains(QByteArray(instance).toLower());
}

// Compares scheme and host without case, user and port exactly; URI parameters play no part. A
// contact with an explicit port does not match one without.
bool hasUri(osip_contact_t* contact, osip_uri_t* ours)
{
    osip_uri_t* theirs = contact ? contact->url : nullptr;
    if (!ours || !theirs)
        return false;
    return sameText(theirs->scheme, ours->scheme, true) && sameText(theirs->username, ours->username, false) &&
           sameText(theirs->host, ours->host, true) && sameText(theirs->port, ours->port, false);
}

const char* storedInstanceSetting(velk* core)
{
    return core->settings ? velk_settings_get_string(core->settings.data(), VELK_SETTINGS_SIP_INSTANCE_ID) : nullptr;
}

/* The instance UUID without braces. Every REGISTER and every 200 to one needs it: the setting
 * is parsed again only when its text has changed since it was last read. */
QByteArray instanceText(velk* core)
{
    velk_sip_reg_t* reg = core->sip_reg;
    const char* stored = storedInstanceSetting(core);
    // The text comparison makes the cache notice a setting changed elsewhere, with no need for a
    // notification.
    if (reg && stored && reg->instance_setting && strcmp(stored, reg->instance_setting) == 0)
        return QByteArray(reg->instance_text);
    // May write a new identifier to the settings, which is why the pointer read above is not used
    // after this call.
    const QByteArray text = velk_sip_instance_id(core).toString(QUuid::WithoutBraces).toLatin1();
    // A fresh identifier has just been stored: the text read now is the one it came from.
    stored = storedInstanceSetting(core);
    // The strict comparison leaves room for the terminating NUL that the copy below takes along. A
    // longer text is returned but not cached.
    if (reg && stored && static_cast<size_t>(text.size()) < sizeof(reg->instance_text)) {
        osip_free(reg->instance_setting);
        reg->instance_setting = osip_strdup(stored);
        memcpy(reg->instance_text, text.constData(), static_cast<size_t>(text.size()) + 1);
    }
    return text;
}

// Relies on rememberSent having kept the Contact URI of the REGISTER that this response answers.
int expiryOf(velk* core, osip_message_t* response)
{
    return velk_sip_reg_binding_expiry(response, core->sip_reg->contact_uri, instanceText(core).constData());
}

void enterUnregistered(velk* core, int event)
{
    // Cleared before the callback, which already finds the state unregistered and no binding held.
    // Because the notification comes last, the callback can start a new registration from within.
    core->sip_reg->bound = false;
    velk_log(VELK_LOG_DEBUG, "[sip]: reg: Notifying about unregister ...\n");
    core->sip_reg->unregistered(core, reasonFor(event));
}

void enterRegistering(velk* core)
{
    // Sent without credentials and without an earlier Call-ID; the registrar is expected to answer
    // with a 401, which leads to authorizing.
    velk_log(VELK_LOG_DEBUG, "[sip]: reg: Sending initial REGISTER ...\n");
    if (!velk_sip_send_register(core, nullptr, nullptr))
        velk_log(VELK_LOG_ERROR, "[sip]: reg: Failed to send initial REGISTER!\n");
}

// Reached by a 401 and by a due refresh. A refresh has no new challenge and reuses the kept one,
// so its credentials count as not fresh and a 401 to it may be answered once more.
void enterAuthorizing(velk* core, int event, osip_message_t* message)
{
    velk_sip_reg_t* reg = core->sip_reg;
    if (event == VELK_SIP_REG_EVENT_401 && message)
        adoptChallenge(reg, message);
    else
        reg->credentials_fresh = false;
    osip_authorization_t* authorization = nextAuthorization(core);
    velk_log(VELK_LOG_DEBUG, "[sip]: reg: Sending REGISTER w/authorization ...\n");
    // The Call-ID of the earlier REGISTER is reused, because SIP asks a client to keep one Call-ID
    // for its registrations with a registrar.
    if (!velk_sip_send_register(core, reg->call_id, authorization))
        velk_log(VELK_LOG_ERROR, "[sip]: reg: Failed to send REGISTER w/authorization\n");
}

void enterRegistered(velk* core, osip_message_t* message)
{
    velk_sip_reg_t* reg = core->sip_reg;
    const int expiry = expiryOf(core, message);
    velk_log(VELK_LOG_DEBUG, "[sip]: reg: Register expires in %ju seconds\n", static_cast<uintmax_t>(expiry));
    // With a grant of 3600 seconds and the margin of 100 the refresh falls due 3500 seconds from
    // now.
    reg->refresh_time = velk_sip_refresh_time(velk_sip_clock_seconds(), expiry, REFRESH_MARGIN);
    // From here on the credentials belong to an earlier challenge, and the next run of 401s starts
    // counting at zero.
    reg->credentials_fresh = false;
    reg->challenges_in_row = 0;
    reg->bound = true;
    velk_log(VELK_LOG_DEBUG, "[sip]: reg: Notifying about register ...\n");
    // Called last, when refresh time and binding are recorded, so the callback sees the finished
    // state.
    reg->registered(core);
}

void enterUnregistering(velk* core, int event, osip_message_t* message)
{
    velk_sip_reg_t* reg = core->sip_reg;
    if (event == VELK_SIP_REG_EVENT_401 && message)
        adoptChallenge(reg, message);
    else
        reg->credentials_fresh = false;
    velk_log(VELK_LOG_DEBUG, "[sip]: reg: Sending un-REGISTER ...\n");
    if (!velk_sip_send_unregister(core, reg->call_id, nextAuthorization(core))) {
        velk_log(VELK_LOG_ERROR, "[sip]: reg: Failed to send un-REGISTER\n");
        // Waiting for an answer to a request that never left would hold the disconnect for ever.
        if (core->sip_reg->state == VELK_SIP_REG_STATE_UNREGISTERING)
            raiseEvent(core, VELK_SIP_REG_EVENT_TRANSPORT_ERROR, nullptr);
    }
}

// Reports the cause, then falls through to unregistered, so the error state lasts only as long as
// this function. Events raised by the error callback are refused meanwhile. The callback must not
// free the record, which moveTo uses right after.
void enterError(velk* core, int event, osip_message_t* message)
{
    velk_log(VELK_LOG_ERROR, "[sip]: reg: error: Error due to '%s' event\n", velk_sip_reg_event_name(event));
    int kind = -1;
    if (event == VELK_SIP_REG_EVENT_200 || event == VELK_SIP_REG_EVENT_401 || event == VELK_SIP_REG_EVENT_23456XX)
        kind = VELK_SIP_REG_ERROR_RESPONSE;
    else if (event == VELK_SIP_REG_EVENT_TRANSPORT_ERROR)
        kind = VELK_SIP_REG_ERROR_TRANSPORT;
    else if (event == VELK_SIP_REG_EVENT_TRANSPORT_TIMEOUT)
        kind = VELK_SIP_REG_ERROR_TIMEOUT;
    // Events that are neither a response nor a transport failure, such as a cancel, have no error
    // kind; they reach only the unregistered callback.
    if (kind < 0)
        velk_log(VELK_LOG_ERROR, "[sip_reg]: Unexpected event '%s' on transition to error state\n",
                 velk_sip_reg_event_name(event));
    else
        core->sip_reg->error(core, kind, message);
    // The original event is passed on so that reasonFor can still tell why the registration ended.
    moveTo(core, VELK_SIP_REG_STATE_UNREGISTERED, event, message);
}

void moveTo(velk* core, int state, int event, osip_message_t* message)
{
    velk_sip_reg_t* reg = core->sip_reg;
    velk_log(VELK_LOG_DEBUG, "[sip]: reg: State transition: %s -> %s\n", velk_sip_reg_state_name(reg->state),
             velk_sip_reg_state_name(state));
    // Stored before the entry action, since that action can raise events of its own, and those
    // have to be judged against the new state. By the time this function returns the state may
    // already be another one.
    reg->state = state;
    switch (state) {
    case VELK_SIP_REG_STATE_UNREGISTERED:
        enterUnregistered(core, event);
        break;
    case VELK_SIP_REG_STATE_REGISTERING:
        enterRegistering(core);
        break;
    case VELK_SIP_REG_STATE_AUTHORIZING:
        enterAuthorizing(core, event, message);
        break;
    case VELK_SIP_REG_STATE_REGISTERED:
        enterRegistered(core, message);
        break;
    case VELK_SIP_REG_STATE_UNREGISTERING:
        enterUnregistering(core, event, message);
        break;
    case VELK_SIP_REG_STATE_ERROR:
        enterError(core, event, message);
        break;
    default:
        velk_log(VELK_LOG_ERROR, "[sip]: reg: Unable to transition to '%s' state\n", velk_sip_reg_state_name(state));
        break;
    }
}

// The single way into the state machine. Without a core or a record the event is dropped, so the
// public functions can pass a null core. The message may be null and is only borrowed for the
// call.
void raiseEvent(velk* core, int event, osip_message_t* message)
{
    velk_sip_reg_t* reg = core ? core->sip_reg : nullptr;
    if (!reg)
        return;
    velk_log(VELK_LOG_DEBUG, "[sip]: reg: Processing '%s' event in '%s' state\n", velk_sip_reg_event_name(event),
             velk_sip_reg_state_name(reg->state));
    if (reg->state > VELK_SIP_REG_STATE_ERROR || reg->state < VELK_SIP_REG_STATE_NONE) {
        velk_log(VELK_LOG_ERROR, "[sip]: reg: Unknown state (%d)!\n", reg->state);
        return;
    }
    // The error state is left by enterError itself, not by an event, so whatever arrives during
    // the error callback is turned away.
    if (reg->state == VELK_SIP_REG_STATE_NONE || reg->state == VELK_SIP_REG_STATE_ERROR) {
        velk_log(VELK_LOG_ERROR, "[sip]: reg: Unable to process '%s' event in '%s' state\n",
                 velk_sip_reg_event_name(event), velk_sip_reg_state_name(reg->state));
        return;
    }
    const int target = targetOf(reg, event, message);
    if (target == TARGET_IGNORED) {
        velk_log(VELK_LOG_DEBUG, "[sip]: reg: %s: Ignored '%s' event\n", velk_sip_reg_state_name(reg->state),
                 velk_sip_reg_event_name(event));
        return;
    }
    if (target == TARGET_ERROR) {
        velk_log(VELK_LOG_ERROR, "[sip]: reg: Error in %s state (event '%s')\n", velk_sip_reg_state_name(reg->state),
                 velk_sip_reg_event_name(event));
        moveTo(core, VELK_SIP_REG_STATE_ERROR, event, message);
        return;
    }
    moveTo(core, target, event, message);
}

void addInstanceParameters(velk* core, osip_message_t* request)
{
    osip_contact_t* contact = nullptr;
    if (osip_message_get_contact(request, 0, &contact) < 0 || !contact)
        return;
    const QByteArray uuid = instanceText(core);
    // The contact takes over the duplicated strings and frees them with the message.
    osip_contact_param_add(contact, osip_strdup("expires"), osip_strdup("3600"));
    osip_contact_param_add(contact, osip_strdup("+sip.instance"),
                           osip_strdup(("\"<urn:uuid:" + uuid + ">\"").constData()));
    // osip2 may keep the printed form of a message; without this the parameters added directly to
    // the contact could be missing from what is sent.
    osip_message_force_update(request);
}

/* A REGISTER to the proxy with To set to the own address; null when it cannot be built. */
osip_message_t* newRegister(velk* core)
{
    const char* proxy = proxyUriText(core);
    osip_message_t* request = nullptr;
    if (velk_str_is_empty(proxy) || velk_str_is_empty(core->own_address) ||
        !velk_sip_new_request_message(core, &request, "REGISTER", proxy)) {
        velk_log(VELK_LOG_WARNING, "[sip] Failed to create REGISTER request!");
        return nullptr;
    }
    velk_sip_message_set_to(request, core->own_address, nullptr);
    return request;
}

/* What the answer to this REGISTER is matched by, and how our binding is found in it. */
void rememberSent(velk_sip_reg_t* reg, osip_message_t* request)
{
    // Runs before the request is handed over, as the stack owns it afterwards. The record
    // therefore copies what it needs.
    osip_free(reg->cseq);
    reg->cseq = request->cseq && request->cseq->number ? osip_strdup(request->cseq->number) : nullptr;
    osip_contact_t* contact = nullptr;
    char* uri = nullptr;
    if (osip_message_get_contact(request, 0, &contact) >= 0 && contact && contact->url &&
        osip_uri_to_str(contact->url, &uri) == OSIP_SUCCESS) {
        // The old URI is replaced only when the new one could be printed; the printed text then
        // belongs to the record.
        osip_free(reg->contact_uri);
        reg->contact_uri = uri;
    }
}

/* An answer to an earlier REGISTER than the last one sent (a refresh overtaken by the
 * un-REGISTER, say) says nothing about the request now under way. */
bool isStaleAnswer(velk_sip_reg_t* reg, osip_message_t* message)
{
    if (!reg || !reg->cseq || !message->cseq || !message->cseq->number)
        return false;
    return strtoul(message->cseq->number, nullptr, 10) != strtoul(reg->cseq, nullptr, 10);
}

// Adds a clone, because the message frees its headers while the record keeps the original for
// later. Position -1 appends and 0 puts it first.
bool addAuthorization(osip_message_t* request, osip_authorization_t* authorization, int position)
{
    osip_authorization_t* copy = nullptr;
    if (osip_authorization_clone(authorization, &copy) != OSIP_SUCCESS)
        return false;
    osip_list_add(&request->authorizations, copy, position);
    return true;
}

} // namespace

/* ---- record ---- */

void velk_sip_reg_init(velk* core)
{
    VELK_ASSUME_VOID(core != NULL);
    // Zeroed memory gives null texts, no binding, no refresh due and no challenge counted, so only
    // the callbacks and the state need setting.
    auto* reg = static_cast<velk_sip_reg_t*>(calloc(1, sizeof(velk_sip_reg_t)));
    if (!reg) {
        velk_log(VELK_LOG_ERROR, "[sip]: reg: Failed to allocate memory!\n");
        return;
    }
    reg->registered = noRegistered;
    reg->unregistered = noUnregistered;
    reg->error = noError;
    reg->state = VELK_SIP_REG_STATE_UNREGISTERED;
    core->sip_reg = reg;
}

void velk_sip_reg_free(velk* core)
{
    VELK_ASSUME_VOID(core != NULL);
    velk_sip_reg_t* reg = core->sip_reg;
    if (!reg)
        return;
    if (reg->authorization)
        osip_authorization_free(reg->authorization);
    if (reg->challenge)
        osip_www_authenticate_free(reg->challenge);
    osip_free(reg->call_id);
    osip_free(reg->cseq);
    osip_free(reg->contact_uri);
    osip_free(reg->instance_setting);
    free(reg);
    // The functions here test this pointer, so late events after the release are dropped.
    core->sip_reg = nullptr;
}

int velk_sip_reg_get_state(velk* core)
{
    return core && core->sip_reg ? core->sip_reg->state : VELK_SIP_REG_STATE_NONE;
}

bool velk_sip_reg_holds_binding(velk* core)
{
    return core && core->sip_reg && core->sip_reg->bound;
}

// Seconds granted to our binding. A matching contact decides even if its own expiry is missing or
// unusable, and the default of 3600 then applies. For instance, with contacts of 1800 and 600
// seconds, the result is 1800 if the first is ours and 600 if neither is recognised.
int velk_sip_reg_binding_expiry(osip_message_t* response, const char* contact_uri, const char* instance)
{
    osip_uri_t* ours = nullptr;
    if (!velk_str_is_empty(contact_uri) && (osip_uri_init(&ours) != OSIP_SUCCESS || osip_uri_parse(ours, contact_uri) != OSIP_SUCCESS)) {
        osip_uri_free(ours);
        ours = nullptr;
    }
    // Ours by instance first, then by URI; when neither is found the shortest grant is
    // taken, since refreshing early does no harm and late loses the registration.
    long byInstance = -2, byUri = -2, shortest = 0;
    osip_contact_t* contact = nullptr;
    for (int i = 0; response && osip_message_get_contact(response, i, &contact) >= 0 && contact; ++i) {
        const long expiry = contactExpiry(contact);
        if (byInstance == -2 && hasInstance(contact, instance))
            byInstance = expiry;
        else if (byUri == -2 && hasUri(contact, ours))
            byUri = expiry;
        // Only usable values compete, so a contact without an expiry does not pull the shortest
        // grant down to 0.
        if (expiry > 0 && (shortest == 0 || expiry < shortest))
            shortest = expiry;
    }
    osip_uri_free(ours);
    const long chosen = byInstance != -2 ? byInstance : byUri != -2 ? byUri : shortest;
    return chosen > 0 ? static_cast<int>(chosen) : DEFAULT_EXPIRY;
}

const char* velk_sip_reg_state_name(int state)
{
    // Indexed by the state value, so the order has to follow the state constants, with error as
    // the last one.
    static const char* const kNames[] = {"none", "unregistered", "registered", "registering",
                                         "authorizing", "unregistering", "error"};
    return state >= 0 && state <= VELK_SIP_REG_STATE_ERROR ? kNames[state] : "unknown";
}

const char* velk_sip_reg_event_name(int event)
{
    // Indexed by the event value in the same way; a new event needs its name at the matching
    // place.
    static const char* const kNames[] = {"none", "register", "authorize", "unregister", "terminate", "cancel",
                                         "200", "401", "23456xx", "transport error", "transport timeout"};
    return event >= 0 && event <= VELK_SIP_REG_EVENT_TRANSPORT_TIMEOUT ? kNames[event] : "unknown";
}

/* ---- operations ---- */

void velk_sip_reg_register(velk* core, velk_sip_reg_registered_cb registered,
                           velk_sip_reg_unregistered_cb unregistered, velk_sip_reg_error_cb error)
{
    if (!core || !core->sip_reg)
        return;
    // A null callback keeps the one already set. They are stored before the event is raised,
    // because a failing send can call them before this function returns.
    if (registered)
        core->sip_reg->registered = registered;
    if (unregistered)
        core->sip_reg->unregistered = unregistered;
    if (error)
        core->sip_reg->error = error;
    raiseEvent(core, VELK_SIP_REG_EVENT_REGISTER, nullptr);
}

void velk_sip_reg_unregister(velk* core)
{
    raiseEvent(core, VELK_SIP_REG_EVENT_UNREGISTER, nullptr);
}

void velk_sip_reg_cancel(velk* core)
{
    raiseEvent(core, VELK_SIP_REG_EVENT_CANCEL, nullptr);
}

void velk_sip_reg_terminate(velk* core)
{
    raiseEvent(core, VELK_SIP_REG_EVENT_TERMINATE, nullptr);
}

void velk_sip_reg_connection_lost(velk* core)
{
    raiseEvent(core, VELK_SIP_REG_EVENT_CONNECTION_LOST, nullptr);
}

// Turns a response to REGISTER into an event. Only 200 counts as success and only 401 as a
// challenge; other final answers, redirections included, go in as a failure.
void velk_sip_reg_response(velk* core, osip_message_t* response)
{
    VELK_ASSUME_VOID(response != NULL);
    const int status = response->status_code;
    if (isStaleAnswer(core ? core->sip_reg : nullptr, response)) {
        // The CSeq can be read without a test here, as isStaleAnswer is true only when it is
        // present.
        velk_log(VELK_LOG_DEBUG, "[sip]: reg: Ignoring %d to an earlier REGISTER (CSeq %s)\n", status,
                 response->cseq->number);
        return;
    }
    if (status < 200) {
        // 100 Trying and the like only say the registrar is at work.
        velk_log(VELK_LOG_DEBUG, "[sip]: reg: Waiting past provisional %d response\n", status);
        return;
    }
    if (status == 200)
        raiseEvent(core, VELK_SIP_REG_EVENT_200, response);
    else if (status == 401)
        raiseEvent(core, VELK_SIP_REG_EVENT_401, response);
    else
        raiseEvent(core, VELK_SIP_REG_EVENT_23456XX, response);
}

// The time passed in must come from velk_sip_clock_seconds, the clock on which refresh_time was
// computed.
void velk_sip_reg_check_refresh(velk* core, int32_t t)
{
    if (!core || !core->sip_reg)
        return;
    velk_sip_reg_t* reg = core->sip_reg;
    if (reg->refresh_time > 0 && t >= reg->refresh_time) {
        // Cleared first, so one grant triggers one refresh however often this is called; the next
        // 200 sets a new time.
        reg->refresh_time = 0;
        raiseEvent(core, VELK_SIP_REG_EVENT_AUTHORIZE, nullptr);
    }
}

// Refreshes ahead of time. It has an effect only while registered; in the other states the event
// is ignored and the pending time is dropped all the same.
void velk_sip_reg_refresh(velk* core)
{
    if (!core || !core->sip_reg)
        return;
    core->sip_reg->refresh_time = 0;
    raiseEvent(core, VELK_SIP_REG_EVENT_AUTHORIZE, nullptr);
}

void velk_sip_reg_transport_timeout(velk* core, osip_message_t* message)
{
    // Timeouts of other methods and of a REGISTER already superseded do not concern the
    // registration. The request's own CSeq is compared here.
    if (message && MSG_IS_REQUEST(message) && MSG_IS_REGISTER(message) && core &&
        !isStaleAnswer(core->sip_reg, message))
        raiseEvent(core, VELK_SIP_REG_EVENT_TRANSPORT_TIMEOUT, message);
}

void velk_sip_reg_transport_error(velk* core, osip_message_t* message)
{
    if (message && MSG_IS_REQUEST(message) && MSG_IS_REGISTER(message) && core &&
        !isStaleAnswer(core->sip_reg, message))
        raiseEvent(core, VELK_SIP_REG_EVENT_TRANSPORT_ERROR, message);
}

// For failures not tied to a request: with no message there is no CSeq to filter by, and the event
// applies to whatever state is current.
void velk_sip_reg_transport_failed(velk* core)
{
    raiseEvent(core, VELK_SIP_REG_EVENT_TRANSPORT_ERROR, nullptr);
}

void velk_sip_reg_update_call_id(velk* core, osip_message_t* request)
{
    if (!core || !core->sip_reg || !request)
        return;
    const QByteArray text = velk_sip_message_call_id(request);
    // As it went out (its Contact fitted to the socket); a retransmission of an older one aside.
    if (!isStaleAnswer(core->sip_reg, request))
        rememberSent(core->sip_reg, request);
    // Unchanged in the usual case, since later REGISTERs reuse the stored Call-ID; it changes with
    // an initial one.
    if (text.isEmpty() || velk_str_equal(text.constData(), core->sip_reg->call_id))
        return;
    osip_free(core->sip_reg->call_id);
    core->sip_reg->call_id = osip_strdup(text.constData());
    velk_log(VELK_LOG_DEBUG, "[sip]: reg: Updated Call-ID: %s\n", text.constData());
}

/* ---- requests ---- */

int velk_sip_send_register(velk* core, const char* call_id, osip_authorization_t* authorization)
{
    VELK_ASSUME(core != NULL, 0);
    osip_message_t* request = newRegister(core);
    if (!request)
        return 0;
    addInstanceParameters(core, request);
    if (call_id)
        (void)velk_sip_message_set_call_id(request, call_id);
    if (authorization)
        (void)addAuthorization(request, authorization, -1);
    velk_log(VELK_LOG_DEBUG, "[sip]: Sending REGISTER (call-id: %s, auth: %s) ...\n", callIdOrNone(call_id),
             authorization ? "yes" : "no");
    if (core->sip_reg)
        rememberSent(core->sip_reg, request);
    // The request belongs to the stack from here on, even when sending fails, so it is not freed.
    // A failure raises its event right here, and callers may find the state already unregistered
    // on return.
    if (!velk_sip_send(core, request, NICT, nullptr)) {
        raiseEvent(core, VELK_SIP_REG_EVENT_TRANSPORT_ERROR, nullptr);
        return 0;
    }
    return 1;
}

// Removes the binding by an Expires of 0. The contact gets no "expires" parameter here, because
// that would take precedence over the header. Unlike velk_sip_send_register it raises no event on
// failure but leaves that to enterUnregistering.
int velk_sip_send_unregister(velk* core, const char* call_id, osip_authorization_t* authorization)
{
    VELK_ASSUME(core != NULL, 0);
    velk_log(VELK_LOG_DEBUG, "[sip]: Sending un-REGISTER (call-id: %s) ...\n", callIdOrNone(call_id));
    osip_message_t* request = newRegister(core);
    if (!request)
        return 0;
    (void)osip_message_set_header(request, "Expires", "0");
    if (call_id)
        (void)velk_sip_message_set_call_id(request, call_id);
    if (authorization)
        (void)addAuthorization(request, authorization, 0);
    if (core->sip_reg)
        rememberSent(core->sip_reg, request);
    return velk_sip_send(core, request, NICT, nullptr);
}

/* ---- the core's error callback ---- */

void velk_sip_reg_error_callback(velk* core, int kind, osip_message_t* message)
{
    VELK_ASSUME_VOID(core != NULL);
    // Transport failures come without a message; the unregistered callback reports them.
    if (kind != VELK_SIP_REG_ERROR_RESPONSE)
        return;
    VELK_ASSUME_VOID(message != NULL);
    const int status = message->status_code;
    const char* method = message->cseq && message->cseq->method ? message->cseq->method : "";
    const QByteArray callId = velk_sip_message_call_id(message);
    if (status >= 400 && status <= 499) {
        velk_log(VELK_LOG_ERROR, "[sip]: Request failure! (status: %d, request: %s, call-id: %s)\n", status, method,
                 callId.constData());
    } else if (status >= 500 && status <= 599) {
        velk_log(VELK_LOG_ERROR, "[sip]: Server failure! (status: %d, request: %s, call-id: %s)\n", status, method,
                 callId.constData());
        // Server failures are logged only; the service hears of the others, so 403 reaches
        // registrationFailed and 503 does not.
        return;
    } else {
        velk_log(VELK_LOG_ERROR, "[sip]: Unexpected response! (status: %d, request: %s, call-id: %s)\n", status,
                 method, callId.constData());
    }
    if (core->sip_service)
        core->sip_service->registrationFailed(status);
}

/* ---- clock ---- */

int32_t velk_sip_clock_seconds()
{
    struct timespec now;
    // CLOCK_BOOTTIME goes on counting while the device is suspended and ignores changes of the
    // wall clock, so a refresh missed during sleep is found due on waking.
    clock_gettime(CLOCK_BOOTTIME, &now);
    // A day's offset keeps "now + expiry - margin" positive right after boot: 0 means "none due".
    return static_cast<int32_t>(now.tv_sec) + 86400;
}

// The margin is capped at half the grant so that short grants are not refreshed at once: with a
// margin of 100, a grant of 120 gives now + 60, while 3600 gives now + 3500. A negative expiry
// counts as 0.
int32_t velk_sip_refresh_time(int32_t now, long expiry, int32_t margin)
{
    const int64_t granted = expiry < 0 ? 0 : expiry;
    const int64_t ahead = granted - std::min<int64_t>(margin, granted / 2);
    // The sum is formed in 64 bits and capped, so it cannot wrap to a negative time.
    return static_cast<int32_t>(std::min<int64_t>(INT32_MAX, now + ahead));
}

/* ---- instance identifier ---- */

QUuid velk_sip_new_instance_id(VelkSettingsData* settings)
{
    const QUuid id = QUuid::createUuid();
    const QByteArray text = id.toString().toLatin1();
    if (settings)
        velk_settings_set_string(settings, VELK_SETTINGS_SIP_INSTANCE_ID, text.constData());
    velk_log(VELK_LOG_INFO, "[sip]: Instance ID set to %s\n", text.constData());
    return id;
}

QUuid velk_sip_instance_id(velk* core)
{
    if (!core || !core->settings)
        return velk_sip_new_instance_id(nullptr);
    const char* stored = velk_settings_get_string(core->settings.data(), VELK_SETTINGS_SIP_INSTANCE_ID);
    const QUuid id(QString::fromUtf8(stored ? stored : ""));
    // Text that does not parse as a UUID yields a null QUuid and is replaced by a new stored
    // identifier, so the next call reads that one back.
    return id.isNull() ? velk_sip_new_instance_id(core->settings.data()) : id;
}
