#ifndef VELK_DRIVER_CALLS_H
#define VELK_DRIVER_CALLS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <string>

struct velk;

/* The call commands of the engine test driver:
 *   call-group URI [NAME]      a group call
 *   call-adhoc URI [URI ...]   an ad-hoc call (one URI: a one-to-one call)
 *   answer CODE                the last incoming call: 0 accept, 1 busy, 2 no answer
 *   hangup                     the active call, else the last call placed or received
 *   talk / release             the floor of the active call
 *   capture-wav PATH           capture audio from a WAV (8 kHz mono 16-bit), at real-time pace,
 *                              from its first sample again
 *   capture-wait MS            answers "ok" once a talkburst has taken the whole WAV, or an error
 *                              after MS
 *   playback-wav PATH          pull the active call's playback into a WAV until playback-stop
 *   playback-discard           pull it as a listener's speaker would, keeping nothing
 *   playback-stop
 *   participants               "value participants URI ...": the active call's conference
 *                              participants other than the user
 *   jitter-delay MS            the jitter buffer's delay for calls set up from now on
 * Timing lines for measurements, in microseconds of the monotonic clock (shared by the
 * processes of one machine):
 *   "capture-start T INDEX SIZE"  a talkburst took its first block at T: samples INDEX to
 *                                 INDEX+SIZE, which the microphone had recorded by then
 *   "playback-start T"            the playback file's block k is pulled at T + 20 ms * (k + 1)
 * Returns false for a command that is not one of these; `reply` gets one line per command. */
bool velk_driver_call_command(velk* core, const std::string& command, std::istream& arguments,
                              const std::function<void(const std::string&)>& reply);

/* Where the timing lines go; set once before the core starts. */
void velk_driver_calls_set_printer(const std::function<void(const std::string&)>& print);

/* Remembers the calls that events announce (codes 4 and 5); call from the notification callback. */
void velk_driver_call_event(int code, intptr_t a);

/* The capture source as capture-wav sets it: the samples of a WAV, from the first again. False
 * with a reason for a file that is not 8 kHz mono 16-bit PCM. */
bool velk_driver_capture_load(const std::string& path, std::string* error);
/* How many samples the capture source holds. */
size_t velk_driver_capture_samples();
/* From the first sample again, as a new talkburst. */
void velk_driver_capture_rewind();
/* Waits until a pull found the source said to its end, at most `ms`, or until `give_up` (asked
 * again after each velk_driver_capture_wake) holds; true when the source is drained. */
bool velk_driver_capture_wait_drained(int ms, const std::function<bool()>& give_up);
void velk_driver_capture_wake();

/* The audio-capture callback: feeds the capture WAV, 800 samples per 100 ms of wall time. */
int velk_driver_capture(int state, int samples, int16_t* buffer);

/* Stops the playback thread and closes the files; before the core is freed. */
void velk_driver_calls_shutdown();

#endif
