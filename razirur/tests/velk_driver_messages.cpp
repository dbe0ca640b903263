/*
 * Turns text commands into messaging, presence, location and call requests on the engine, and
 * turns engine events back into single lines of text. Commands take their arguments from a stream
 * and answer through the reply callback, while the event functions return a string that is empty
 * when there is nothing to print. Received and stored messages go through the same visitor, so
 * both show the same kind, sender and content. No state is kept here between calls; a send is tied
 * to its later outcome only by the call id printed in both lines.
 */
#include "velk_driver_messages.h"

#include <sstream>

#include "velk.h"
#include "velk_call_setup.h"
#include "velk_core.h"
#include "velk_event.h"
#include "velk_im_core.h"
#include "velk_presence.h"
#include "velk_presence_location.h"
#include "velk_presence_poc.h"
#include "velk_session.h"
#include "velk_settings.h"

namespace {

/* One line per message: line ends and backslashes are written as escapes. */
std::string escaped(const std::string& text)
{
    std::string out;
    for (char c : text) {
        // The backslash itself must be escaped, or a typed backslash followed by n would read the
        // same as a real line end. A line end becomes \n, while those two typed characters become
        // \\n.
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

/* Kind, sender and content of a message, as the "received" and "stored" lines give them. */
class Describer : public VelkMessageVisitor {
public:
    void visit(const VelkTextMessage& message) override { describe(message, "text", message.text()); }
    void visit(const VelkGroupAdvert& message) override
    {
        const VelkGroup group = message.group();
        describe(message, "advert", std::string(group.uri()) + " " + group.name());
    }
    void visit(const VelkCallbackRequest& message) override { describe(message, "callback", ""); }
    void visit(const VelkMediaMessage& message) override
    {
        describe(message, "media", std::string(message.mimeType()) + " " + message.remoteUrl());
    }

    // Filled by whichever visit overload accept() reaches; empty until then.
    std::string line;

private:
    void describe(const VelkMessage& message, const char* kind, const std::string& content)
    {
        // Only the content is escaped. The space before it is written even when it is empty, so a
        // callback line ends in a space after the sender.
        line = std::string(kind) + " " + message.sender().uri() + " " + escaped(content);
    }
};

std::string describe(const VelkMessage& message)
{
    Describer describer;
    message.accept(describer);
    return describer.line;
}

std::string sendAndReply(velk* core, const VelkMessage& message)
{
    // The message is sent before its call id is read, from the same object, so the reply names the
    // id that a later "sent" or "failed" line is matched against.
    VelkIm::im(core)->send(message);
    return std::string("value call-id ") + message.callId();
}

std::string restOfLine(std::istream& in)
{
    // Leading blanks are skipped but inner and trailing ones are kept, so texts, paths and names
    // may contain spaces. With nothing left to read the result is empty, which callers use to
    // detect a missing argument.
    std::string rest;
    std::getline(in >> std::ws, rest);
    return rest;
}

void conversation(velk* core, const std::string& uri, const std::function<void(const std::string&)>& reply)
{
    const VelkList<VelkMessage> messages = VelkIm::im(core)->userMessages(uri.c_str());
    for (int i = 0; i < messages.size(); ++i)
        reply("stored " + std::to_string(messages.at(i).flags()) + " " + describe(messages.at(i)));
    reply("ok");
}

} // namespace

std::string velk_driver_presence_line(int code, intptr_t a, intptr_t b)
{
    // The code is tested first because a and b are treated as pointers to a user and a presence
    // only for this event.
    if (code != VELK_EVENT_USER_PRESENCE || !a || !b)
        return std::string();
    const auto* user = reinterpret_cast<const VelkUser*>(a);
    const auto* presence = reinterpret_cast<const VelkPresencePoc*>(b);
    return std::string("presence ") + user->uri() + " " + std::to_string(presence->toStatus());
}

std::string velk_driver_message_line(int code, const VelkMessage& message)
{
    switch (code) {
    case VELK_EVENT_MESSAGE_RECEIVED:
        return "received " + describe(message);
    case VELK_EVENT_MESSAGE_SENT:
        return std::string("sent ") + message.callId();
    case VELK_EVENT_MESSAGE_ERROR:
        return std::string("failed ") + message.callId();
    default:
        return std::string();
    }
}

bool velk_driver_message_command(velk* core, const std::string& command, std::istream& in,
                                 const std::function<void(const std::string&)>& reply)
{
    std::string uri;
    if (command == "send-text") {
        in >> uri;
        const std::string text = restOfLine(in);
        reply(sendAndReply(core, VelkTextMessage(VelkContact(uri.c_str(), ""), text.c_str())));
    } else if (command == "send-media") {
        std::string mime;
        in >> uri >> mime;
        const std::string path = restOfLine(in);
        // The path is read last, so an empty one also covers a missing URI or MIME type. The
        // result is still true: the command was recognised, only its arguments were rejected.
        if (path.empty()) {
            reply("error send-media needs URI MIME PATH");
            return true;
        }
        reply(sendAndReply(core, VelkMediaMessage(VelkContact(uri.c_str(), ""), path.c_str(), mime.c_str())));
    } else if (command == "send-callback") {
        in >> uri;
        reply(sendAndReply(core, VelkCallbackRequest(VelkContact(uri.c_str(), ""))));
    } else if (command == "send-advert") {
        std::string groupUri;
        in >> uri >> groupUri;
        const std::string name = restOfLine(in);
        // Only the group URI is required; without a name the advert goes out with an empty one.
        if (groupUri.empty()) {
            reply("error send-advert needs URI GROUP_URI");
            return true;
        }
        reply(sendAndReply(core, VelkGroupAdvert(VelkContact(uri.c_str(), ""), VelkGroup(groupUri.c_str(), name.c_str()))));
    } else if (command == "conversation") {
        in >> uri;
        conversation(core, uri, reply);
    } else if (command == "presence") {
        int code = 0;
        in >> code;
        // Missing or non-numeric input leaves 0 in code, so this range check rejects it as well.
        if (code < 1 || code > 3) {
            reply("error presence needs 1, 2 or 3");
            return true;
        }
        velk_settings_set_int(static_cast<VelkCore*>(core)->settings.data(), VELK_SETTINGS_PRESENCE_STATUS, code);
        reply("ok");
    } else if (command == "location") {
        int latitude = 0, longitude = 0, radius = 0;
        // The stream state is tested rather than the values, since 0 is a valid coordinate. All
        // three numbers must parse.
        if (!(in >> latitude >> longitude >> radius)) {
            reply("error location needs LAT LON RADIUS");
            return true;
        }
        // The fix is stamped with the current time in seconds, narrowed to 32 bits.
        const VelkPresenceLocation fix(latitude, longitude, radius, static_cast<int32_t>(time(nullptr)));
        velk_presence_update_location(core, &fix);
        reply("ok");
    } else if (command == "call-user") {
        in >> uri;
        if (uri.empty()) {
            reply("error call-user needs a URI");
            return true;
        }
        // An ad hoc call takes a list of users; a single entry makes it one-to-one. The "ok" below
        // does not report whether the call was answered.
        VelkList<VelkUser> users;
        users.append(VelkUser(uri.c_str(), ""));
        velk_sessions_call_adhoc_async(velk_get_sessions(core), users);
        reply("ok");
    } else {
        // Nothing has been read from the stream or replied here, so the caller can still offer the
        // command to another handler.
        return false;
    }
    return true;
}
