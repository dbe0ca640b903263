#ifndef VELK_DRIVER_ECHO_H
#define VELK_DRIVER_ECHO_H

#include <functional>
#include <istream>
#include <string>

struct velk;

/* The answering participant of a demonstration: after each talkburst of someone else ends,
 * the driver takes the floor, says a recorded phrase and releases.
 *   echo-talkbursts WAV    answer from now on with the WAV (8 kHz mono 16-bit); it becomes the
 *                          capture source, as capture-wav would make it
 *   echo-talkbursts off    stop answering
 * A listener sees someone else's floor taken once that voice plays: the active call's playback
 * must be pulled (playback-wav or playback-discard) for answers to come.
 * Each answer prints "echo talk", then "echo released" once the phrase is said, or
 * "echo floor-refused" when the floor did not come.
 * Returns false for a command that is not one of these. */
bool velk_driver_echo_command(velk* core, const std::string& command, std::istream& arguments,
                              const std::function<void(const std::string&)>& reply);

/* Follows the floor; call from the notification callback with every code. */
void velk_driver_echo_event(int code);

/* Ends the answering thread; before the core is freed. */
void velk_driver_echo_shutdown();

#endif
