/*
 * Answers the directory command from the engine's local contact lists, users first and then
 * groups, with one reply line per entry.
 */
#include "velk_driver_directory.h"

#include "velk.h"

bool velk_driver_directory_command(velk* core, const std::string& command,
                                   const std::function<void(const std::string&)>& reply)
{
    if (command != "directory")
        return false;
    const VelkList<VelkUser> users = velk_get_local_users(core);
    for (int i = 0; i < users.size(); ++i) {
        const VelkUser user = users.at(i);
        reply("user " + std::to_string(user.accessRule()) + " " + user.uri() + " " + user.name());
    }
    const VelkList<VelkGroup> groups = velk_get_local_groups(core);
    for (int i = 0; i < groups.size(); ++i) {
        const VelkGroup group = groups.at(i);
        reply("group " + std::to_string(int(group.type())) + " " + group.uri() + " " + group.name());
    }
    // Closes the listing, so that a reader knows where it ends even when both lists are empty.
    reply("ok");
    return true;
}
