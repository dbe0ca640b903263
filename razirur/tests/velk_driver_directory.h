#ifndef VELK_DRIVER_DIRECTORY_H
#define VELK_DRIVER_DIRECTORY_H

#include <functional>
#include <string>

struct velk;

/* The directory command of the engine test driver:
 *   directory    the local contact list as the last synchronisation left it: one line
 *                "user RULE URI NAME" per user (RULE 1 accepted, 2 blocked, 3 neither) and
 *                "group TYPE URI NAME" per group, then "ok"
 * (after "xdm-sync" and its "code=29" line the list is what the directory server holds).
 * Returns false for any other command. */
bool velk_driver_directory_command(velk* core, const std::string& command,
                                   const std::function<void(const std::string&)>& reply);

#endif
