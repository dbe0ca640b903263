/*
 * Checks three helpers of SIP call setup as plain functions, without a core or a network: reading
 * the seconds of a Session-Expires value, mapping a session parameter to a call type, and building
 * the multipart body of an ad-hoc INVITE.
 */
#include <string>

#include <gtest/gtest.h>

#include "velk_sip_call.h"

namespace {

TEST(SipCallHeaders, SessionExpiresTakesLeadingDigitsOnly)
{
    // A leading blank is skipped and reading stops at the first non-digit. A sign, a number too
    // large to hold, empty text and null all give 0.
    struct Case {
        const char* value;
        int seconds;
    } cases[] = {
        {"3600;refresher=uac", 3600}, {"1800", 1800}, {" 90", 90}, {"0", 0}, {"refresher=uac", 0},
        {"", 0}, {"-5", 0}, {"99999999999999999999", 0}, {nullptr, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(velk_sip_session_expires_seconds(c.value), c.seconds) << (c.value ? c.value : "(null)");
}

TEST(SipCallHeaders, ContactSessionParameterNamesTheCallType)
{
    // The whole text must match, case included: "Adhoc" and "1-1 " with a trailing blank give -1,
    // as do empty and null.
    struct Case {
        const char* value;
        int type;
    } cases[] = {
        {"adhoc", 3}, {"prearranged", 1}, {"1-1", 2}, {"1-many-1", 4},
        {"Adhoc", -1}, {"1-1 ", -1}, {"", -1}, {nullptr, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(velk_sip_call_type_for_session(c.value), c.type) << (c.value ? c.value : "(null)");
}

TEST(SipCallBodies, AdhocBodyIsTheSevenPiecesInOrder)
{
    const std::string sdp = "v=0\r\n";
    const std::string list = "<resource-lists/>";
    const QByteArray body = velk_sip_adhoc_body(sdp.c_str(), list.c_str());
    const std::string expected = "--MessageBoundary\r\n"
                                 "Content-Type: application/sdp\r\n\r\n" + sdp +
                                 "\r\n--MessageBoundary\r\n"
                                 "Content-Type: application/resource-lists+xml\r\n\r\n" + list +
                                 "\r\n--MessageBoundary--\r\n";
    EXPECT_EQ(body.toStdString(), expected);
    // The fixed pieces add up to 144 bytes. With 5 bytes of SDP and 17 of list the body has 166,
    // so a lost or doubled line end shows here.
    EXPECT_EQ(static_cast<size_t>(body.size()), 19 + 33 + sdp.size() + 21 + 48 + list.size() + 23);
}

} // namespace
