// The answers a hostile proxy gives to what the engine asks, and what it sends within the
// dialogs that follow: the challenges of a registration (answered again as the engine answers
// them), the subscriptions' responses and NOTIFYs (Expires, Subscription-State, Event, bodies),
// and the publications' responses (SIP-ETag, Expires). The first byte picks the request; the
// rest is the first answer and, after a zero byte, the second. Each answer is a status line
// (or, for a NOTIFY, nothing), header lines and, after a blank line, a body; the headers that
// tie it to the request are the target's.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "sip_sink.h"
#include "velk_publication.h"
#include "velk_sip_reg.h"
#include "velk_subscription.h"

namespace {

const int kWaitMs = 2000;

/* The whole line of a header of the request, with its line end; empty when it has none. */
std::string headerLine(const std::string& message, const char* name)
{
    const std::string key = std::string("\r\n") + name + ":";
    size_t at = message.find(key);
    if (at == std::string::npos)
        return std::string();
    size_t end = message.find("\r\n", at + 2);
    return message.substr(at + 2, end == std::string::npos ? std::string::npos : end - at);
}

std::string headerValue(const std::string& message, const char* name)
{
    std::string line = headerLine(message, name);
    if (line.empty())
        return line;
    line = line.substr(strlen(name) + 1);
    while (!line.empty() && (line.front() == ' ' || line.back() == '\n' || line.back() == '\r'))
        line.front() == ' ' ? line.erase(0, 1) : line.erase(line.size() - 1);
    return line;
}

/* An answer of the input: its first line, its header lines (each ending in CR LF) and body. */
struct Part {
    std::string firstLine, headers, body;
};

Part splitPart(const std::string& text)
{
    Part part;
    size_t lineEnd = text.find("\r\n");
    part.firstLine = text.substr(0, lineEnd);
    if (lineEnd == std::string::npos)
        return part;
    size_t blank = text.find("\r\n\r\n", lineEnd);
    part.headers = text.substr(lineEnd + 2, blank == std::string::npos ? std::string::npos : blank - lineEnd);
    if (blank != std::string::npos)
        part.body = text.substr(blank + 4);
    return part;
}

std::string withBody(const std::string& head, const Part& part)
{
    return head + part.headers + "Content-Length: " + std::to_string(part.body.size()) + "\r\n\r\n" + part.body;
}

/* The response to the request, as its transaction expects it. */
std::string responseTo(const std::string& request, const Part& part)
{
    std::string to = headerLine(request, "To");
    if (!to.empty() && to.find(";tag=") == std::string::npos)
        to.insert(to.size() - 2, ";tag=fz1");
    return withBody("SIP/2.0 " + part.firstLine + "\r\n" + headerLine(request, "Via") + headerLine(request, "From") +
                        to + headerLine(request, "Call-ID") + headerLine(request, "CSeq"),
                    part);
}

/* A NOTIFY in the dialog that the SUBSCRIBE and its answer began. */
std::string notifyIn(const std::string& subscribe, const Part& part)
{
    return withBody("NOTIFY sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1:5999;branch=z9hG4bKfzn1\r\n"
                    "From: " + headerValue(subscribe, "To") + ";tag=fz1\r\nTo: " + headerValue(subscribe, "From") +
                        "\r\n" + headerLine(subscribe, "Call-ID") + "CSeq: 7 NOTIFY\r\nContact: <sip:poc@127.0.0.1>\r\n",
                    part);
}

/* On the events thread. */
void receiveNow(SipSinkCore& s, const std::string& text)
{
    std::string copy = text;
    velk_sip_receive(s.core, &copy[0], copy.size());
}

void receive(SipSinkCore& s, const std::string& text)
{
    s.onLoop([&] { receiveNow(s, text); });
}

/* Runs the trigger on the events thread and, when it began a client transaction, waits for the
 * request of that method that it sent; empty when it sent none. */
std::string requestFrom(SipSinkCore& s, const char* method, const std::function<void()>& trigger)
{
    int before = 0, after = 0;
    s.onLoop([&] {
        before = osip_list_size(&s.core->sip_stack->osip_nict_transactions);
        trigger();
    });
    s.onLoop([&] { after = osip_list_size(&s.core->sip_stack->osip_nict_transactions); }); // the sends ran
    return after > before ? s.waitForSent(method, kWaitMs) : std::string();
}

void forgetEverything(SipSinkCore& s)
{
    s.onLoop([&] {
        s.forgetDialogs();
        velk_sip_reg_subscription_free(s.core);
        velk_sip_presence_subscription_free(s.core);
        velk_publish_map_clean(s.core->publish_map);
        velk_sip_reg_free(s.core);
        velk_sip_reg_init(s.core);
    });
}

} // namespace

VELK_FUZZ_LEAK_CHECK_AT_EXIT_ONLY

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    SipSinkCore& s = SipSinkCore::shared();
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t zero = rest.find('\0');
    const Part first = splitPart(rest.substr(0, zero));
    const Part second = splitPart(zero == std::string::npos ? std::string() : rest.substr(zero + 1));
    s.keepSent(true);
    switch (data[0] % 4) {
    case 0: { // a registration, challenged or not, and its second round
        std::string request = requestFrom(s, "REGISTER", [&] { velk_sip_reg_register(s.core, nullptr, nullptr, nullptr); });
        if (request.empty())
            break;
        std::string again = requestFrom(s, "REGISTER", [&] { receiveNow(s, responseTo(request, first)); });
        if (!again.empty())
            receive(s, responseTo(again, second));
        break;
    }
    case 1:
    case 2: { // the reg and presence subscriptions, and a NOTIFY in the dialog
        std::string request = requestFrom(s, "SUBSCRIBE", [&] {
            if (data[0] % 4 == 1)
                velk_sip_subscribe_reg(s.core, "600");
            else
                velk_sip_subscribe_presence(s.core, false);
        });
        if (request.empty())
            break;
        receive(s, responseTo(request, first));
        receive(s, notifyIn(request, second));
        break;
    }
    default: { // a publication and its refresh, which names the entity tag it was given
        const char* pidf = "<?xml version='1.0'?><presence xmlns='urn:ietf:params:xml:ns:pidf' entity='sip:alice@poc.test'/>";
        std::string request = requestFrom(s, "PUBLISH", [&] {
            velk_sip_publish(s.core, VELK_PUBLISH_PRESENCE_STATUS, 600, pidf);
        });
        if (request.empty())
            break;
        receive(s, responseTo(request, first));
        std::string refresh = requestFrom(s, "PUBLISH", [&] {
            velk_sip_publish(s.core, VELK_PUBLISH_PRESENCE_STATUS, 600, pidf);
        });
        if (!refresh.empty())
            receive(s, responseTo(refresh, second));
        break;
    }
    }
    s.keepSent(false);
    forgetEverything(s);
    return 0;
}
