// Enumeration texts, the SIP host extraction, the short date and the elapsed-time text.
#include <gtest/gtest.h>

#include <ctime>

#include <QDateTime>
#include <QLabel>
#include <QLocale>

#include "qstring_print.h"
#include "string_table.h"
#include "utils.h"

namespace {

class Texts : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(StringTable::main().loadFile(PTT_TEST_FIXTURES "/strings.json"));
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }
};

TEST_F(Texts, EnumerationKeysAreNameUnderscoreValue)
{
    EXPECT_EQ(Utils::enumToString("VelkCallType", 2), "Private call");
    // Without an entry the key itself shows.
    EXPECT_EQ(Utils::enumToString("VelkCallEndedReason", 13), "VelkCallEndedReason_13");
    EXPECT_EQ(Utils::enumToString("VelkGroupType", -1), "VelkGroupType_-1");
}

TEST(SipHost, ExtractionTable)
{
    const struct {
        const char* address;
        const char* host;
    } cases[] = {
        {"poc.test", "poc.test"},
        {"sip:poc.test", "poc.test"},
        {"sip:alice@poc.test", "poc.test"},
        {"sip:alice@poc.test:5060", "poc.test"},
        {"alice@10.0.0.1:5061", "10.0.0.1"},
        {"poc.test:5060", "poc.test"},
        {"  sip:poc.test  ", "poc.test"},
        // The host the engine connects to, as its URI parser reads it: parameters and an IPv6
        // literal's colons are no port.
        {"sip:127.0.0.1;transport=tcp", "127.0.0.1"},
        {"sip:alice@127.0.0.1:5062;transport=tcp;lr", "127.0.0.1"},
        {"sip:poc.test;transport=udp", "poc.test"},
        {"sip:[::1]:5060", "::1"},
        {"sip:alice@[2001:db8::5]", "2001:db8::5"},
        {"[::1]:5060", "::1"},
        {"sips:poc.test:5061", "poc.test"},
        // The scheme in capitals is the scheme all the same.
        {"SIP:poc.test", "poc.test"},
        {"SIP:alice@poc.test:5060", "poc.test"},
        {"sip:alice@my host", ""},
        {"sip:alice@poc/test", ""},
        {"sip:alice@pöc.test", ""},
        {"sip:a@b@poc.test", ""}, // only the first user part goes: "b@poc.test" keeps an "@"
        {"sip:poc-1.test_x~", "poc-1.test_x~"},
        {"sip:", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Utils::hostnameFromSIPAddress(QString::fromUtf8(c.address)), c.host) << c.address;
}

TEST(SipHost, HelpersLeaveTextsWithoutTheirPartAlone)
{
    EXPECT_EQ(Utils::stringURIRemoveSIPPrefix("Sip:x"), "Sip:x");
    EXPECT_EQ(Utils::stringURIRemoveSIPPrefix("xsip:y"), "xsip:y");
    EXPECT_EQ(Utils::stringURIRemoveUsername("poc.test"), "poc.test");
    EXPECT_EQ(Utils::stringURIRemoveUsername("@poc.test"), "poc.test");
    EXPECT_EQ(Utils::stringURIRemovePort("poc.test"), "poc.test");
    EXPECT_EQ(Utils::stringURIRemovePort("poc.test:1:2"), "poc.test");
    EXPECT_TRUE(Utils::stringURICheckHostValidChars("[::1]%25!$&'()*+,;="));
    for (const char* bad : {" ", "a/b", "a?b", "a#b", "a@b", "a\"b", "a<b", "a\tb"})
        EXPECT_FALSE(Utils::stringURICheckHostValidChars(bad)) << bad;
}

TEST_F(Texts, ShortDates)
{
    const struct {
        const char* text;
        const char* shortDate;
    } cases[] = {
        {"Mar 7, 14:05:09", "Mar 7"},
        {"Dec 31, 23:59:59", "Dec 31"},
        {"Mar 7, 9:05:09", "Mar 7"}, // message dates carry no leading zero on the hour
        {"Mar 7, 09:05:09", "Mar 7"},
        {"Mar 7, 24:00:00", ""},
        {"Mar 7,14:05:09", ""},
        {"Mar 7, 14:05:09 extra", ""},
        {"Jan 1, 00:00:00", "Jan 1"},
        {"Feb 29, 10:00:00", "Feb 29"}, // the text has no year: a leap day is still a date
        {"Mar 7", ""},
        {"Mar 7, 14:05", ""},
        {"2024-03-07 14:05:09", ""},
        {"Foo 7, 14:05:09", ""},
        {"Feb 30, 10:00:00", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Utils::shortDateFromDateString(c.text), c.shortDate) << c.text;
}

TEST_F(Texts, ShortDatesInAnHourSkippedByAClockChange)
{
    // 2:30 on March 26 did not exist in 2000 in Berlin; in other years it did.
    const QByteArray saved = qgetenv("TZ");
    qputenv("TZ", "Europe/Berlin");
    tzset();
    EXPECT_EQ(Utils::shortDateFromDateString("Mar 26, 2:30:00"), "Mar 26");
    if (saved.isEmpty())
        qunsetenv("TZ");
    else
        qputenv("TZ", saved);
    tzset();
}

TEST(ElapsedTime, HoursMinutesSeconds)
{
    const qint64 start = 1700000000;
    const struct {
        qint64 elapsed;
        const char* text;
    } cases[] = {
        {0, "0:00:00"}, {59, "0:00:59"}, {3725, "1:02:05"}, {90000, "25:00:00"}, {-5, "0:00:00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Utils::elapsedTimeText(start, start + c.elapsed), c.text) << c.elapsed;

    QLabel label;
    Utils::loadElapsedTimeUILabel(&label, QDateTime::currentSecsSinceEpoch() - 3725);
    // The clock may tick between the two reads.
    EXPECT_TRUE(label.text() == "1:02:05" || label.text() == "1:02:06") << label.text().toStdString();
}

} // namespace
