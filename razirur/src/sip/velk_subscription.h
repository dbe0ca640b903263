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
    osip_dialog_t* presence_dialog = nullptr;
    /* The Call-ID and From tag of the presence SUBSCRIBE awaiting its first 200, so that a
     * NOTIFY overtaking that 200 is still recognised. */
    char* presence_pending_call_id = nullptr;
    char* presence_pending_tag = nullptr;
};

/* Registers the package's handlers (after velk_presence_init made the subscriptions); a
 * later registration of the same name replaces the earlier one. */
void velk_sip_register_subscription_package(velk* core, const VelkSubscriptionPackage& package);

/* 1 when the request was sent (or nothing had to be sent), 0 when building or sending failed. */
int velk_sip_subscribe_reg(velk* core, const char* expires);
int velk_sip_subscribe_presence(velk* core, bool unsubscribe);
/* Unsubscribes and, when that returned 1, subscribes again. */
int velk_sip_resubscribe_presence(velk* core);
/* The directory client's local-list changes (also in the function interface); each renews
 * the presence list subscription and gives its result. */
int velk_add_local_user(velk* velk, const VelkUser& user);
int velk_remove_local_user(velk* velk, const VelkUser& user);
int velk_replace_local_user(velk* velk, const VelkUser& oldUser, const VelkUser& newUser);
/* Frees the presence dialog; code 16 with 0, 0 when there was one. */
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
