#ifndef VELK_DRIVER_MESSAGES_H
#define VELK_DRIVER_MESSAGES_H

#include <cstdint>
#include <functional>
#include <istream>
#include <string>

struct velk;
class VelkMessage;

/* The message, presence and user-call commands of the engine test driver:
 *   send-text URI TEXT                 a text to a user
 *   send-media URI MIME PATH           a file, uploaded to the content server first
 *   send-callback URI                  a callback request
 *   send-advert URI GROUP_URI [NAME]   the advertisement of a group
 *   conversation URI                   "stored FLAGS KIND SENDER TEXT" for each stored message
 *                                      of that user (read, so no longer unread), then "ok"
 *   presence CODE                      the presence status: 1 offline, 2 do-not-disturb, 3 online
 *   location LAT LON RADIUS            a location fix (latitude and longitude in the engine's
 *                                      units), published as the presence rules allow
 *   call-user URI                      a one-to-one call
 * A send answers "value call-id CALLID". Message events add a line after their "event" line:
 *   "received KIND SENDER TEXT"  KIND text, media, callback or advert; TEXT the text, for
 *                                media "MIME URL", for an advert "GROUP_URI NAME", for a
 *                                callback empty; a line end or backslash in it is escaped
 *   "sent CALLID", "failed CALLID"
 * Returns false for a command that is not one of these; `reply` gets one line per command. */
bool velk_driver_message_command(velk* core, const std::string& command, std::istream& arguments,
                                 const std::function<void(const std::string&)>& reply);

/* The line that follows the "code=18" line of another user's presence, "presence URI STATUS"
 * (STATUS 0 unknown, 1 offline, 2 do-not-disturb, 3 online); empty for any other code. */
std::string velk_driver_presence_line(int code, intptr_t a, intptr_t b);

/* The line that follows the "event" line of a message event; empty for a pending message. */
std::string velk_driver_message_line(int code, const VelkMessage& message);

#endif
