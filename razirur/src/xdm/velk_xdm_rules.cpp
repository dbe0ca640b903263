/*
 * Converts between the core's accepted and blocked user lists and the poc-rules XML document, and
 * writes changes of them to the server. Reading goes from the cached document through the parser
 * into the two lists. Writing goes the other way: a change edits the lists first, then the whole
 * document is built from them and sent. If the server's copy has to be merged in, the lists are
 * rebuilt from that copy and the same change is made again before the document is built anew.
 */
#include "velk_xdm_rules.h"

#include <cinttypes>

#include "velk_record.h"
#include "velk_core.h"
#include "velk_log.h"
#include "velk_utils.h"
#include "velk_xdm_cache.h"
#include "velk_xdm_request.h"
#include "velk_xdm_sync.h"
#include "velk_xdm_text.h"
#include "velk_xml_xdm.h"

// The extern declarations in the header give these two const arrays external linkage; without that
// include they would be local to this file.
const char VELK_XDMC_AUID_POC_RULES[] = "org.openmobilealliance.poc-rules";
const char VELK_XDMC_POC_RULES_DOCUMENT[] = "pocrules";

namespace {

const char kMime[] = "application/auth-policy+xml";
// Leaves the ruleset element open, so each user of it must append kRulesetClose. The poc prefix
// that rule() writes is bound here.
const char kRulesetOpen[] = "<?xml version='1.0' standalone='yes'?><ruleset xmlns='urn:ietf:params:xml:ns:common-policy' "
                            "xmlns:cr='urn:oma:xml:xdm:common-policy' xmlns:poc='urn:oma:xml:poc:poc-rules'>";
const char kRulesetClose[] = "</ruleset>";

// Gives an empty array for an empty list, which rule() takes as the sign to write no rule. The URI
// is escaped because it lands inside a quoted attribute.
QByteArray identities(const VelkList<VelkUser>& users)
{
    QByteArray xml;
    for (const VelkUser& user : users.elements())
        xml += "<one id='" + velk_xdmc_escape(user.uri()) + "'/>";
    return xml;
}

QByteArray rule(const char* id, const char* action, const QByteArray& ids)
{
    if (ids.isEmpty())
        return QByteArray();
    return QByteArray("<rule id='") + id + "'><conditions><identity>" + ids +
        "</identity></conditions><actions><poc:allow-invite>" + action + "</poc:allow-invite></actions></rule>";
}

// Matches by URI alone, so an entry goes even if its other data differs from the given user. Only
// the first match is removed, and the loop ends there because the list has just changed.
void removeByUri(VelkList<VelkUser>& list, const VelkUser& user)
{
    for (const VelkUser& member : list.elements()) {
        if (qstrcmp(member.uri(), user.uri()) == 0) {
            list.removeOne(member);
            return;
        }
    }
}

} // namespace

void velk_xdmc_pocrules_clear(velk* core)
{
    VELK_ASSUME_VOID(core != NULL);
    core->accepted_users.clear();
    core->blocked_users.clear();
}

namespace {

/* Both lists from a poc-rules text; empty for a null text or one that does not parse. */
bool loadRulesText(velk* core, const QByteArray& text)
{
    velk_xdmc_pocrules_clear(core);
    if (text.isNull())
        return true;
    // Parsed into local lists, so the core's lists stay empty, not half filled, when the text does
    // not parse.
    VelkList<VelkUser> accepted, blocked;
    if (!velk_xml_parse_poc_rules(text.constData(), accepted, blocked, velk_get_user_factory(core)))
        return false;
    core->accepted_users.assign(accepted);
    core->blocked_users.assign(blocked);
    return true;
}

} // namespace

int velk_xdmc_pocrules_load(velk* core)
{
    // The result is 0 on every path, so a caller cannot tell a missing document from an empty one
    // by it.
    VELK_ASSUME(core != NULL, 0);
    velk_xdmc_pocrules_clear(core);
    QByteArray text;
    if (velk_xdmc_load_document(core, VELK_XDMC_AUID_POC_RULES, VELK_XDMC_POC_RULES_DOCUMENT, &text) != 0)
        return 0;
    velk_log(VELK_LOG_DEBUG, "[xdmc]: Got:\n%s\n", text.constData());
    loadRulesText(core, text);
    return 0;
}

// Loads within this call, then hands the result to the closure.
void velk_xdmc_pocrules_load_async(VelkXdmcClosure* closure)
{
    VELK_ASSUME_VOID(closure != NULL);
    closure->call(velk_xdmc_pocrules_load(closure->core));
}

int velk_xdmc_get_contact_accesses(velk* core, VelkList<VelkUser>& accepted, VelkList<VelkUser>& blocked)
{
    VELK_ASSUME(core != NULL, 1);
    QByteArray text;
    int result = 1;
    if (velk_xdmc_load_document(core, VELK_XDMC_AUID_POC_RULES, VELK_XDMC_POC_RULES_DOCUMENT, &text) == 0 &&
        velk_xml_parse_poc_rules(text.constData(), accepted, blocked, velk_get_user_factory(core)))
        result = 0;
    velk_log(VELK_LOG_DEBUG, "[xdmc]: Returning from xdmc_get_contact_accesses\n");
    return result;
}

// Removing from both lists first keeps a user from being on both or twice on one. A blocked user
// given the accepted rule moves over; a rule that is neither value leaves the user on no list.
int velk_xdmc_pocrules_set_rule(velk* core, const VelkUser& user, int rule)
{
    VELK_ASSUME(core != NULL, 0);
    removeByUri(core->accepted_users, user);
    removeByUri(core->blocked_users, user);
    if (rule == VELK_ACCESS_RULE_ACCEPTED)
        core->accepted_users.append(user);
    else if (rule == VELK_ACCESS_RULE_BLOCKED)
        core->blocked_users.append(user);
    return 0;
}

QByteArray velk_xdmc_pocrules_empty_document()
{
    return QByteArray(kRulesetOpen) + kRulesetClose;
}

QByteArray velk_xdmc_pocrules_document(velk* core)
{
    VELK_ASSUME(core != NULL, QByteArray());
    velk_log(VELK_LOG_DEBUG, "[velk_xdmc_pocrules]: get document\n");
    QByteArray accepted = identities(core->accepted_users);
    QByteArray rejected = identities(core->blocked_users);
    velk_log(VELK_LOG_DEBUG, "[velk_xdmc_pocrules]: accept_xml: %s\n", accepted.constData());
    velk_log(VELK_LOG_DEBUG, "[velk_xdmc_pocrules]: reject_xml: %s\n", rejected.constData());
    // With both lists empty this equals velk_xdmc_pocrules_empty_document(); with only blocked
    // users it holds the reject rule alone.
    QByteArray document =
        kRulesetOpen + rule("accept", "accept", accepted) + rule("reject", "reject", rejected) + kRulesetClose;
    velk_log(VELK_LOG_DEBUG, "[velk_xdmc_pocrules]: Document[%ju]: %s\n", static_cast<uintmax_t>(document.size()),
             document.constData());
    return document;
}

int velk_xdmc_set_contact_access(velk* core, const VelkUser& user, int rule)
{
    return velk_xdmc_set_contact_accesses(core, {{user, rule}});
}

// Changes apply in order, so for one URI accepted and then blocked ends as blocked.
int velk_xdmc_set_contact_accesses(velk* core, const QList<QPair<VelkUser, int>>& changes)
{
    VELK_ASSUME(core != NULL, VELK_XDMC_ERROR);
    // Holds its own copy of the changes, since it runs once now and again for each rebase.
    auto apply = [core, changes] {
        for (const QPair<VelkUser, int>& change : changes)
            velk_xdmc_pocrules_set_rule(core, change.first, change.second);
    };
    for (const QPair<VelkUser, int>& change : changes)
        velk_log(VELK_LOG_DEBUG, "[xdmc]: Set User Access: %s - %d\n", change.first.uri(), change.second);
    velk_xdmc_pocrules_print(core);
    apply();
    velk_xdmc_pocrules_print(core);
    // The build step reads the core's lists when it is called, so after a rebase it yields the
    // server's rules plus these changes. A null current text counts as empty rules, and the
    // changes are then the whole content.
    velk_xdmc_whole_write write{VELK_XDMC_AUID_POC_RULES, VELK_XDMC_POC_RULES_DOCUMENT, kMime,
                                [core] { return velk_xdmc_pocrules_document(core); },
                                [core, apply](const QByteArray& current) {
                                    if (!loadRulesText(core, current))
                                        return false;
                                    apply();
                                    return true;
                                }};
    velk_xdmc_response_s* response = velk_xdmc_write_document(
        core, write, velk_xdmc_control_get_clean_etag(core, VELK_XDMC_AUID_POC_RULES, VELK_XDMC_POC_RULES_DOCUMENT));
    // Copied out first, as the response is freed on the next line.
    int result = response->result;
    velk_xdmc_response_destroy(response);
    if (result == VELK_XDMC_OK) {
        // The cached copy is now older than the server's. Once dirty it offers no clean ETag, so
        // the next write reads the server's copy first.
        velk_xdmc_control_set_dirty(core, VELK_XDMC_AUID_POC_RULES, VELK_XDMC_POC_RULES_DOCUMENT, true);
        velk_log(VELK_LOG_DEBUG, "[xdmc]: Access set\n");
    } else {
        velk_log(VELK_LOG_DEBUG, "[xdmc]: Access set failed\n");
    }
    return result;
}

void velk_xdmc_pocrules_print(velk* core)
{
    VELK_ASSUME_VOID(core != NULL);
    QList<VelkUser> accepted = core->accepted_users.elements();
    QList<VelkUser> blocked = core->blocked_users.elements();
    velk_log(VELK_LOG_DEBUG, "[velk_xdmc_pocrules]: Accepted size: %d\n", accepted.size());
    for (const VelkUser& user : accepted)
        velk_log(VELK_LOG_DEBUG, "[velk_xdmc_pocrules]: Accepted: %s\n", user.uri());
    velk_log(VELK_LOG_DEBUG, "[velk_xdmc_pocrules]: Blocked size: %d\n", blocked.size());
    for (const VelkUser& user : blocked)
        velk_log(VELK_LOG_DEBUG, "[velk_xdmc_pocrules]: Blocked: %s\n", user.uri());
}
