#ifndef VELK_XDM_PTTSETTINGS_H
#define VELK_XDM_PTTSETTINGS_H

struct velk;
struct VelkXdmcClosure;

/* The provider's PoC settings document ("resource-lists" / "pttsettings"): values for some
 * settings, and flags that lock settings against the user. */
extern const char VELK_XDMC_PTTSETTINGS_DOCUMENT[];

void velk_xdmc_pttsettings_load_async(VelkXdmcClosure* closure);
/* Applies the cached document once per ETag. */
void velk_xdmc_pttsettings_apply(velk* core);
/* Makes the cached document's blocked flags the core's map; nothing without a document. */
void velk_xdmc_pttsettings_load_blocked(velk* core);
/* Whether the provider may set this setting: never the identity, credentials, server
 * addresses, paths or the engine's own bookkeeping. */
bool velk_xdmc_pttsettings_may_set(int key);

#endif
