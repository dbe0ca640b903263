#ifndef VELK_SUBSCRIPTION_H
#define VELK_SUBSCRIPTION_H

#include <cstdint>
#include <vector>

#include <QByteArray>

#include <sys/time.h> // osip2 needs it before its own headers in C++
#include <osip2/osip.h>
#include <osip2/osip_dialog.h>

struct velk;
class VelkUser;

/* A package that a layer above serves (the session layer's "conference"): its NOTIFYs and
 * the responses to its SUBSCRIBEs, with the expiry granted (or the request's). */
struct VelkSubscriptionPackage {
    const char* name;
    void (*notify)(velk* core, osip_transaction_t* transaction, osip_message_t* notify);
    void (*response)(velk* core, osip_message_t* response, int expires);
};

/* The reg and presence subscriptions of a core; events thread. The conference subscription
 * of a call comes with the session layer's call record, and its package is registered. */
struct VelkSubscriptions {
    std::vector<VelkSubscriptionPackage> packages;
    osip_dialog_t* reg_dialog = nullptr;
    /* The presence list subscription that the engine follows. */
    osip_dialog_t* presence_dialog = nullptr;
    /* The Call-ID and From tag of the initial presence SUBSCRIBE awaiting its answer, so that a
     * NOTIFY overtaking that answer is still recognised. One is sent at a time: a second would
     * leave the server holding one subscription and the engine following the other. What is
     * asked for meanwhile waits for the answer: a renewal of the list (it changed), or another
     * try should this one fail. */
    char* presence_pending_call_id = nullptr;
    char* presence_pending_tag = nullptr;
    bool presence_pending_renew = false;
    bool presence_pending_again = false;
    /* The subscription last withdrawn with Expires 0, kept until its answer and its last
     * NOTIFY have come, so that both are still taken as its own. */
    osip_dialog_t* presence_ending = nullptr;
    bool presence_ending_answered = false;
    bool presence_ending_notified = false;
};

/* Makes the subscriptions' state of a core (before any package is registered) and hears of
 * the SUBSCRIBEs that got no answer. */
void velk_sip_subscriptions_init(velk* core);

/* Registers the package's handlers (after velk_presence_init made the subscriptions); a
 * later registration of the same name replaces the earlier one. */
void velk_sip_register_subscription_package(velk* core, const VelkSubscriptionPackage& package);

/* 1 when the request was sent (or nothing had to be sent), 0 when building or sending failed. */
int velk_sip_subscribe_reg(velk* core, const char* expires);
int velk_sip_subscribe_presence(velk* core, bool unsubscribe);
/* Unsubscribes and, when that returned 1, subscribes again; while the initial SUBSCRIBE is
 * unanswered, renews once it is answered. */
int velk_sip_resubscribe_presence(velk* core);
/* The directory client's local-list changes (also in the function interface); each renews
 * the presence list subscription and gives its result. */
int velk_add_local_user(velk* velk, const VelkUser& user);
int velk_remove_local_user(velk* velk, const VelkUser& user);
int velk_replace_local_user(velk* velk, const VelkUser& oldUser, const VelkUser& newUser);
/* Ends the presence subscription locally, whatever of it is under way; code 16 with 0, 0 when
 * there was a dialog. */
void velk_sip_presence_subscription_free(velk* core);
/* Drops the reg dialog and its refresh time (the registration ended). */
void velk_sip_reg_subscription_free(velk* core);
/* Both subscriptions' state, when the core goes. */
void velk_sip_subscriptions_free(velk* core);

/* "sip:poccontacts_USER@DOMAIN;pres-list=oma_pocbuddylist" for the own address. */
QByteArray velk_sip_presence_list_uri(const char* own_address);

/* Refreshes whatever falls due before `t`. */
void velk_sip_subscriptions_refresh_due(velk* core, int32_t t);

void velk_sip_handler_response_subscribe(int type, osip_transaction_t* transaction, osip_message_t* response);
void velk_sip_handler_request_notify(int type, osip_transaction_t* transaction, osip_message_t* request);

/* The clock the refresh times are taken from, in seconds; tests may replace it. */
typedef int32_t (*velk_subscription_clock_t)();
void velk_subscription_set_clock(velk_subscription_clock_t clock);

#endif
