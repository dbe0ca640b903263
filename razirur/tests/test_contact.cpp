/*
 * Checks the contact handle: what a null handle does, how names are trimmed, what equality and
 * hashing look at, and how copies relate. Copying or assigning a handle shares one set of data, so
 * a change through one shows in the others, while constructing from strings makes separate data.
 * The same contact is also exercised through the velk_contact functions, which log a failed
 * assumption when given null. LogCapture objects are created before the calls whose log lines are
 * examined.
 */
#include <string>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "velk_contact.h"

namespace {

TEST(VelkContact, NullHandleReadsEmptyAndEqualsOnlyNull)
{
    VelkContact null;
    EXPECT_TRUE(null.isNull());
    EXPECT_STREQ(null.uri(), "");
    EXPECT_STREQ(null.name(), "");
    EXPECT_TRUE(null == VelkContact());
    // A contact built from empty strings has data of its own, so it differs from a null handle
    // although both read as empty.
    EXPECT_FALSE(null == VelkContact("", ""));
    EXPECT_TRUE(null != VelkContact("sip:a@x", "A"));
    // Setters and calls on a null handle are ignored; they don't create data, as the isNull check
    // afterwards shows.
    null.setName("ignored");
    null.setUri("sip:ignored@x");
    null.add(nullptr);
    null.call(nullptr);
    EXPECT_TRUE(null.isNull());
    EXPECT_EQ(qHash(null), 0u);
}

TEST(VelkContact, NameIsStoredWithoutSurroundingWhiteSpace)
{
    struct Case {
        const char* given;
        const char* stored;
    } cases[] = {
        {"  Alice\t", "Alice"},
        {"     ", ""},
        {"\n\v\f\r Bob Smith \r\n", "Bob Smith"},
        {"in  side", "in  side"},
        {"", ""},
        {nullptr, ""},
    };
    for (const Case& c : cases) {
        // The constructor and setName must trim alike, so each row goes through both. White space
        // inside a name is kept, and a null name is stored as empty.
        EXPECT_STREQ(VelkContact("sip:a@x", c.given).name(), c.stored) << (c.given ? c.given : "(null)");
        VelkContact later("sip:a@x");
        later.setName(c.given);
        EXPECT_STREQ(later.name(), c.stored);
    }
}

TEST(VelkContact, EqualityAndHashFollowTheUriBytesOnly)
{
    VelkContact alice("sip:alice@x", "Alice");
    VelkContact alias("sip:alice@x", "Someone else");
    VelkContact upper("sip:Alice@x", "Alice");
    EXPECT_TRUE(alice == alias);
    EXPECT_EQ(qHash(alice), qHash(alias));
    EXPECT_FALSE(alice == upper);
    EXPECT_TRUE(alice != upper);

    // The hash starts at 0 and takes 31 * hash + byte for each URI byte, wrapping as unsigned: "s"
    // gives 115, then "i" gives 31 * 115 + 105 = 3670. Reading bytes as unsigned char keeps values
    // above 127 from turning negative.
    uint expected = 0;
    for (unsigned char byte : std::string("sip:alice@x"))
        expected = 31 * expected + byte;
    EXPECT_EQ(qHash(alice), expected);
}

TEST(VelkContact, CopiesShareTheDataAndNewContactsDoNot)
{
    VelkContact original("sip:a@x", "A");
    VelkContact shared;
    shared = original;
    shared.setName("Changed");
    EXPECT_STREQ(original.name(), "Changed");
    original.setUri("sip:b@x");
    EXPECT_STREQ(shared.uri(), "sip:b@x");

    // Passing the texts rather than the handle makes new data, so renaming this one leaves
    // original alone.
    VelkContact separate(original.uri(), original.name());
    separate.setName("Separate");
    EXPECT_STREQ(original.name(), "Changed");
    EXPECT_TRUE(separate == original); // same URI, different data

    VelkContact& self = shared;
    shared = self; // must neither block nor drop the data
    EXPECT_STREQ(shared.name(), "Changed");
}

TEST(VelkContact, TextsHandedOutStayReadableAfterAChangeThroughAnotherHandle)
{
    VelkContact contact("sip:a@x", "First");
    VelkContact other = contact;
    // Both pointers are taken before the changes, so they refer to the old texts; contact.name()
    // at the end shows that the new name did arrive.
    const char* name = contact.name();
    const char* uri = contact.uri();
    other.setName("Second");
    other.setUri("sip:b@x");
    // Another thread may still be reading these; they must not have been freed.
    EXPECT_STREQ(name, "First");
    EXPECT_STREQ(uri, "sip:a@x");
    EXPECT_STREQ(contact.name(), "Second");
}

TEST(VelkContact, FunctionInterface)
{
    VelkContact* contact = velk_contact_new("sip:a@x", " A ");
    EXPECT_STREQ(velk_contact_get_uri(contact), "sip:a@x");
    EXPECT_STREQ(velk_contact_get_name(contact), "A");
    velk_contact_free(contact);
    velk_contact_free(nullptr);

    LogCapture log;
    EXPECT_EQ(velk_contact_get_uri(nullptr), nullptr);
    EXPECT_EQ(velk_contact_get_name(nullptr), nullptr);
    // The first message is found at index 0 and the next, searched from 1, at index 1: one log
    // line for each null call.
    EXPECT_EQ(log.find("Assumption 'contact != NULL' failed"), 0);
    EXPECT_EQ(log.find("Assumption 'contact != NULL' failed", 1), 1);
}

TEST(VelkContact, DumpWritesUriThenName)
{
    LogCapture log;
    VelkContact("sip:a@x", "A").dump(1);
    // Fatal on purpose, since the checks below index the first line.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, 1);
    EXPECT_EQ(log.lines()[0].text, "[contact]: Contact: sip:a@x <A>\n");
}

} // namespace
