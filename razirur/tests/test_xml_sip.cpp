/*
 * Tests the parsers for bodies that arrive over SIP: registration state, conference participants,
 * presence, group advertisements and presence of a whole resource list. Presence parsers take a
 * VelkUserFactory, which interns users by URI, so a handle taken before the parse shows what the
 * parse stored. The list parser ties the others together: an RLMI root names resources, and their
 * content ids lead to presence documents in other body parts. The last test runs the parsers over
 * hostile bodies and expects the failure result of each.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <libxml/globals.h>

#include "log_capture.h"
#include "test_xml_support.h"
#include "velk_group.h"
#include "velk_user.h"
#include "velk_user_factory.h"
#include "velk_xml_sip.h"

namespace {

// Turns null into "(null)", so the tables can name a missing string and tell it from an empty one.
std::string str(const xmlChar* text)
{
    return text ? reinterpret_cast<const char*>(text) : "(null)";
}

/* ---- reginfo ---- */

TEST(VelkXmlReginfo, ReadsFirstRegistrationStateAndFirstContactEvent)
{
    // The result follows the state alone: without an event it is still 1, with the event null.
    // Without a state, or in the wrong namespace, it is 0 and both outputs are null.
    const struct {
        const char* fixture;
        int result;
        const char* state;
        const char* event;
        const char* log;
    } cases[] = {
        {"reginfo-active.xml", 1, "active", "registered", nullptr},
        {"reginfo-no-event.xml", 1, "terminated", "(null)", "[xml]: Cannot get event from reginfo\n"},
        {"reginfo-no-state.xml", 0, "(null)", "(null)", "[xml]: Cannot get state from reginfo\n"},
        {"reginfo-wrong-namespace.xml", 0, "(null)", "(null)", "[xml]: Cannot get state from reginfo\n"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        // The outputs start as non-null junk to show that the parser sets both on every path tried
        // here. Left untouched, they would read "garbage" and the xmlFree calls below would be
        // given string literals.
        xmlChar* state = BAD_CAST "garbage";
        xmlChar* event = BAD_CAST "garbage";
        EXPECT_EQ(velk_xml_parse_reginfo(xmlFixture(c.fixture).c_str(), &state, &event), c.result) << c.fixture;
        EXPECT_EQ(str(state), c.state) << c.fixture;
        EXPECT_EQ(str(event), c.event) << c.fixture;
        if (c.log) {
            EXPECT_TRUE(log.contains(c.log)) << c.fixture;
        }
        // The strings belong to the caller and come from libxml2, so they go back through xmlFree.
        xmlFree(state);
        xmlFree(event);
    }
}

/* ---- conference-info ---- */

struct Participant {
    // A participant copied into standard strings for comparison. The status numbers are those
    // named in the StatusNames test: 0 connected, 1 disconnected, 2 on-hold, 3 unknown.
    std::string uri;
    std::string name;
    int status;
};

std::vector<Participant> participantsOf(const VelkConferenceInfo& info)
{
    std::vector<Participant> out;
    for (const VelkParticipantInfo& p : info.participants().elements())
        out.push_back({p.uri.toStdString(), p.name.toStdString(), p.status});
    return out;
}

TEST(VelkXmlConference, PartialBodyGivesParticipantsInBodyOrder)
{
    LogCapture log;
    VelkConferenceInfo info(xmlFixture("conference-partial.xml").c_str());
    ASSERT_TRUE(info.isValid());
    EXPECT_TRUE(info.isPartial());
    EXPECT_EQ(info.version(), 7);
    std::vector<Participant> got = participantsOf(info);
    // Users that cannot be read are left out and the others kept: dave and the user without an
    // entity have no row, just a log line. A deleted user does stay, as disconnected, so that the
    // receiver of a partial body learns of the departure.
    const Participant expected[] = {
        {"sip:alice@poc.test", "Alice A.", 0},
        {"sip:bob@poc.test", "Bob", 1},     // deleted, whatever the endpoint says
        {"sip:carol@poc.test", "", 2},      // no display text
        {"sip:erin@poc.test", "Erin", 3},   // unknown endpoint status
        {"sip:frank@poc.test", "Frank", 3}, // unknown user state
        {"sip:gina@poc.test", "Gina", 1},
    };
    // The sizes must match before the loop, which uses the index of one list for both.
    ASSERT_EQ(got.size(), std::size(expected));
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].uri, expected[i].uri) << i;
        EXPECT_EQ(got[i].name, expected[i].name) << i;
        EXPECT_EQ(got[i].status, expected[i].status) << i;
    }
    EXPECT_TRUE(log.contains("[xml]: Error parsing status\n"));  // dave
    EXPECT_TRUE(log.contains("[xml]: Error parsing user\n"));    // no entity
    // Both unknown values end as status 3 but are logged from different places: an endpoint status
    // under [velk], a user state under [xml].
    EXPECT_TRUE(log.contains("[velk]: Unhandled user status alerting\n"));
    EXPECT_TRUE(log.contains("[xml]: Unhandled state: strange\n"));
    EXPECT_TRUE(log.contains("[xml]: Extracted participant info: uri=sip:bob@poc.test, name=Bob, status=disconnected\n"));
}

TEST(VelkXmlConference, BodiesWithoutUsersOrVersion)
{
    // A body without users is valid and gives an empty list, so an empty list alone does not mean
    // that parsing failed; isValid() tells the two apart. A missing version likewise reads as 0 in
    // a valid result.
    VelkConferenceInfo noUsers(xmlFixture("conference-no-users.xml").c_str());
    EXPECT_TRUE(noUsers.isValid());
    EXPECT_FALSE(noUsers.isPartial());
    EXPECT_EQ(noUsers.version(), 12);
    EXPECT_TRUE(noUsers.participants().isEmpty());

    VelkConferenceInfo noVersion(xmlFixture("conference-no-version.xml").c_str());
    EXPECT_TRUE(noVersion.isValid());
    EXPECT_EQ(noVersion.version(), 0);
}

TEST(VelkXmlConference, ParticipantsAreACopy)
{
    VelkConferenceInfo info(xmlFixture("conference-partial.xml").c_str());
    // The clear empties what this call returned; the next call must still give the six
    // participants.
    info.participants().clear();
    EXPECT_EQ(info.participants().size(), 6);
}

TEST(VelkXmlConference, MalformedOrForeignBodiesAreInvalid)
{
    LogCapture log;
    // Three ways to fail: markup that is not closed, which also logs the body, well-formed markup
    // in another namespace, and no body at all.
    VelkConferenceInfo broken("<conference-info xmlns='urn:ietf:params:xml:ns:conference-info'>");
    EXPECT_FALSE(broken.isValid());
    EXPECT_TRUE(log.contains("[xml]: Error: unable to parse conference\n"));
    EXPECT_TRUE(log.contains("[xml]: Was: <conference-info"));

    VelkConferenceInfo foreign("<conference-info xmlns='urn:example:other'><users/></conference-info>");
    EXPECT_FALSE(foreign.isValid());
    VelkConferenceInfo none(nullptr);
    EXPECT_FALSE(none.isValid());
}

TEST(VelkXmlConference, StatusNames)
{
    // The position in the array is the status number. Numbers outside 0 to 3 read as "invalid",
    // tried here on both sides with 4 and -1.
    const char* names[] = {"connected", "disconnected", "on-hold", "unknown", "invalid"};
    for (int status = 0; status < 5; ++status)
        EXPECT_STREQ(velk_participant_status_name(status), names[status]);
    EXPECT_STREQ(velk_participant_status_name(-1), "invalid");
}

/* ---- PIDF ---- */

TEST(VelkXmlPidf, FullBodyStoresPresenceAndLocationInTheInternedUser)
{
    VelkUserFactory factory;
    // Taken before the parse on purpose: the parser must find this same user by URI and write into
    // it, so the new presence and location are read through this older handle.
    VelkUser earlier = factory.user("sip:bob@poc.test", "Bob");
    VelkUser user;
    velk_xml_parse_pidf(user, xmlFixture("pidf-full.xml").c_str(), &factory);
    ASSERT_FALSE(user.isNull());
    EXPECT_STREQ(user.uri(), "sip:bob@poc.test");
    VelkPresencePoc presence = earlier.presence(); // shared with the handle taken before
    EXPECT_EQ(presence.willingness, 1);
    EXPECT_EQ(presence.basic, 0);
    EXPECT_EQ(presence.barring, 1);
    EXPECT_TRUE(presence.isDoNotDisturb());
    VelkPresenceLocation location = earlier.location();
    // Coordinates are integers in millionths of a degree, so 48.5 is stored as 48500000 and -33.75
    // as -33750000.
    EXPECT_EQ(location.latitude, 48500000);
    EXPECT_EQ(location.longitude, -33750000);
    EXPECT_EQ(location.radius, 25);
    EXPECT_EQ(location.time, 0);
}

TEST(VelkXmlPidf, StatusOnlyBodyKeepsTheStoredLocation)
{
    VelkUserFactory factory;
    VelkUser carol = factory.user("sip:carol@poc.test", "");
    // The location is stored first, with a time of 77 to recognise it by. A body without a
    // position must replace the presence and leave this as it is.
    carol.setLocation(VelkPresenceLocation(1000000, 2000000, 5, 77));
    VelkUser user;
    velk_xml_parse_pidf(user, xmlFixture("pidf-status-only.xml").c_str(), &factory);
    ASSERT_FALSE(user.isNull());
    EXPECT_EQ(carol.presence(), VelkPresencePoc(2, 1, 2));
    EXPECT_TRUE(carol.presence().isOffline());
    EXPECT_EQ(carol.location().latitude, 1000000);
    EXPECT_EQ(carol.location().time, 77);
}

TEST(VelkXmlPidf, PositionWithoutRadiusTruncatesTowardZero)
{
    VelkUserFactory factory;
    VelkUser user;
    velk_xml_parse_pidf(user, xmlFixture("pidf-position-no-radius.xml").c_str(), &factory);
    ASSERT_FALSE(user.isNull());
    // Digits past the sixth decimal are dropped toward zero: -0.0000019 would become -1, where
    // rounding down would give -2. A missing radius reads as 0 and does not cost the position.
    EXPECT_EQ(user.location().latitude, -1);
    EXPECT_EQ(user.location().longitude, 0);
    EXPECT_EQ(user.location().radius, 0);
    EXPECT_TRUE(user.presence().isUnknown()) << "no presence in the body";
}

TEST(VelkXmlPidf, PositionTexts)
{
    // A bad position and a bad radius are treated differently. A position that does not parse or
    // fit stores nothing, while a radius that is no number or too large becomes 0 and the position
    // is kept. A negative radius does parse, and then makes the location as a whole invalid.
    const struct {
        const char* pos;
        const char* radius;
        bool stored;
        int latitude;
        int longitude;
        int storedRadius;
    } cases[] = {
        {"48.5,-33.75", "10", true, 48500000, -33750000, 10},
        {" \t1.25,\n 2.5", "0", true, 1250000, 2500000, 0},
        {"48.5 -33.75", "10", false, 0, 0, 0},     // no comma
        {"north,east", "10", false, 0, 0, 0},
        {"1e300,0", "10", false, 0, 0, 0},          // does not fit
        {"nan,0", "10", false, 0, 0, 0},
        {"95,0", "10", false, 0, 0, 0},             // parsed, but no valid location
        {"10,20", "wide", true, 10000000, 20000000, 0},
        {"10,20", "-5", false, 0, 0, 0},            // negative radius makes it invalid
        {"10,20", "99999999999999", true, 10000000, 20000000, 0},
    };
    for (const auto& c : cases) {
        std::string body = std::string("<presence xmlns='urn:ietf:params:xml:ns:pidf' "
            "xmlns:pdm='urn:ietf:params:xml:ns:pidf:data-model' xmlns:gp='urn:ietf:params:xml:ns:pidf:geopriv10' "
            "xmlns:gml='urn:opengis:specification:gml:schema-xsd:feature:v3.0' "
            "xmlns:gs='urn:ietf:params:xml:schema:pidf:geopriv10:geoShape' entity='sip:x@poc.test'>"
            "<pdm:person><gp:geopriv><gp:location-info><gs:Circle><gml:pos>") + c.pos + "</gml:pos><gs:radius>" +
            c.radius + "</gs:radius></gs:Circle></gp:location-info></gp:geopriv></pdm:person></presence>";
        // Each case needs its own factory. The user's URI is the same throughout and a stored
        // location survives a body without one, so a position from an earlier case would still be
        // there when a later one is expected to store nothing.
        VelkUserFactory factory;
        VelkUser user;
        velk_xml_parse_pidf(user, body.c_str(), &factory);
        // A refused location does not fail the body: the user is still returned.
        ASSERT_FALSE(user.isNull()) << c.pos;
        EXPECT_EQ(user.location().isValid(), c.stored) << c.pos << " / " << c.radius;
        // The numbers in rows marked false are mere fillers and are not compared.
        if (c.stored) {
            EXPECT_EQ(user.location().latitude, c.latitude) << c.pos;
            EXPECT_EQ(user.location().longitude, c.longitude) << c.pos;
            EXPECT_EQ(user.location().radius, c.storedRadius) << c.radius;
        }
    }
}

TEST(VelkXmlPidf, NoPresentityOrNoPresenceGivesANullUser)
{
    VelkUserFactory factory;
    // The output starts as a real user, so the test shows that a failed parse resets it to null
    // and does not leave the caller with the user of an earlier body.
    VelkUser user = factory.user("sip:stale@poc.test", "");
    LogCapture log;
    velk_xml_parse_pidf(user, xmlFixture("pidf-no-entity.xml").c_str(), &factory);
    EXPECT_TRUE(user.isNull());
    EXPECT_TRUE(log.contains("[xml]: Pres: Getting contact uri: NULL\n"));

    velk_xml_parse_pidf(user, "<presence xmlns='urn:example:other' entity='sip:a@b'/>", &factory);
    EXPECT_TRUE(user.isNull());
    EXPECT_TRUE(log.contains("[xml]: Impossible to parse\n"));
    velk_xml_parse_pidf(user, nullptr, &factory);
    EXPECT_TRUE(user.isNull());
}

/* ---- group advertisement ---- */

TEST(VelkXmlGroupAdvertisement, ReadsTypeNameAndUri)
{
    // The returned group is the caller's to delete. Its name comes back with the entity decoded to
    // a plain ampersand.
    std::unique_ptr<VelkGroup> group(velk_xml_parse_group_advertisement(xmlFixture("group-advertisement.xml").c_str()));
    ASSERT_TRUE(group);
    EXPECT_STREQ(group->uri(), "sip:fire@poc.test");
    EXPECT_STREQ(group->name(), "Fire & Rescue");
    EXPECT_EQ(group->type(), 0);
}

TEST(VelkXmlGroupAdvertisement, TypeWords)
{
    // Just the exact word "dialed-in" gives 0, letter case included; another word gives 1. No
    // attribute gives 0 as well, but with a log line, which is how the last row differs from the
    // first.
    const struct {
        const char* attribute; // null: none
        int type;
    } cases[] = {{"dialed-in", 0}, {"dialed-out", 1}, {"anything", 1}, {"Dialed-In", 1}, {nullptr, 0}};
    for (const auto& c : cases) {
        LogCapture log;
        std::string body = "<group-advertisement xmlns='urn:oma:xml:poc:group-advertisement'><group";
        // The test for null must come before the append, because building a std::string from a
        // null pointer is undefined.
        if (c.attribute)
            body += std::string(" type='") + c.attribute + "'";
        body += "><uri>sip:g@poc.test</uri></group></group-advertisement>";
        std::unique_ptr<VelkGroup> group(velk_xml_parse_group_advertisement(body.c_str()));
        ASSERT_TRUE(group) << body;
        EXPECT_EQ(group->type(), c.type) << body;
        EXPECT_STREQ(group->name(), "");
        EXPECT_EQ(log.contains("[xml]: Cannot get group type\n"), c.attribute == nullptr);
    }
}

TEST(VelkXmlGroupAdvertisement, WithoutUriOrGroupThereIsNoGroup)
{
    LogCapture log;
    // The URI is what a group cannot do without. The log line shows that the name had been read by
    // then, and still no group is returned.
    EXPECT_EQ(velk_xml_parse_group_advertisement(xmlFixture("group-advertisement-no-uri.xml").c_str()), nullptr);
    EXPECT_TRUE(log.contains("[xmp]: Got name: Lost\n"));
    const char* empty = "<group-advertisement xmlns='urn:oma:xml:poc:group-advertisement'/>";
    EXPECT_EQ(velk_xml_parse_group_advertisement(empty), nullptr);
    EXPECT_TRUE(log.contains("[xml]: Impossible to parse: <group-advertisement"));
    EXPECT_EQ(velk_xml_parse_group_advertisement(nullptr), nullptr);
}

/* ---- presence of a resource list ---- */

const char kRlmi[] =
    "<?xml version='1.0'?><list xmlns='urn:ietf:params:xml:ns:rlmi' uri='sip:poccontacts_alice@poc.test' "
    "version='7' fullState='true'>"
    "<resource uri='sip:bob@poc.test'><instance id='1' state='active' cid='bob@rls'/></resource>"
    "<resource uri='sip:carol@poc.test'><instance id='2' state='terminated' reason='noresource'/></resource>"
    "<resource uri='sip:dave@poc.test'><instance id='3' state='pending'/></resource>"
    "<resource uri='sip:erin@poc.test'><instance id='4' state='active' cid='missing@rls'/></resource>"
    "<resource uri='sip:frank@poc.test'><instance id='5' state='active' cid='text@rls'/></resource>"
    "<resource uri='sip:gina@poc.test'><instance id='6' state='terminated'/><instance id='7' state='active'/>"
    "</resource></list>";

// The values go into the text as they are, between single quotes, so they must hold no quote or
// markup.
std::string pidfOf(const std::string& entity, const std::string& basic)
{
    return "<?xml version='1.0'?><presence xmlns='urn:ietf:params:xml:ns:pidf' entity='" + entity +
           "'><tuple id='t'><status><basic>" + basic + "</basic></status></tuple></presence>";
}

// Content ids link the parts to the list above. Bob's leads to a PIDF part; frank's leads to a
// part with PIDF text but the type text/plain; erin's, missing@rls, matches no part.
std::vector<VelkBodyPart> listParts()
{
    return {
        {"application/rlmi+xml", "list@rls", kRlmi},
        {"application/pidf+xml", "bob@rls", QByteArray::fromStdString(pidfOf("sip:bob@poc.test", "open"))},
        {"text/plain", "text@rls", QByteArray::fromStdString(pidfOf("sip:frank@poc.test", "open"))},
    };
}

std::vector<std::string> urisOf(const std::vector<VelkUser>& users)
{
    std::vector<std::string> uris;
    for (const VelkUser& user : users)
        uris.push_back(user.uri());
    return uris;
}

TEST(VelkXmlRlmi, ReadsTheListAndEachResourcesInstances)
{
    const VelkResourceList list = velk_xml_parse_rlmi(kRlmi);
    ASSERT_TRUE(list.valid);
    EXPECT_EQ(list.uri, "sip:poccontacts_alice@poc.test");
    EXPECT_EQ(list.version, 7);
    EXPECT_TRUE(list.fullState);
    ASSERT_EQ(list.resources.size(), 6u);
    EXPECT_EQ(list.resources[0].uri, "sip:bob@poc.test");
    EXPECT_EQ(list.resources[0].cids, std::vector<QByteArray>{"bob@rls"});
    EXPECT_EQ(list.resources[2].states, std::vector<QByteArray>{"pending"});
    // Dave's instance has no cid, yet an empty one is kept for it, so states and cids still line
    // up by position.
    EXPECT_EQ(list.resources[2].cids, std::vector<QByteArray>{""});
    // A resource counts as ended when its instances are terminated, as carol's one is. One live
    // instance is enough to keep it, and so is having no instances, as checked further down.
    const bool terminated[] = {false, true, false, false, false, false}; // gina has one live instance
    for (size_t i = 0; i < list.resources.size(); ++i)
        EXPECT_EQ(list.resources[i].isTerminated(), terminated[i]) << list.resources[i].uri.constData();
    EXPECT_EQ(list.resources[5].states.size(), 2u);

    const VelkResourceList partial = velk_xml_parse_rlmi(
        "<list xmlns='urn:ietf:params:xml:ns:rlmi' uri='sip:l@d' version='8' fullState='false'/>");
    EXPECT_TRUE(partial.valid);
    EXPECT_FALSE(partial.fullState);
    EXPECT_TRUE(partial.resources.empty());
    // kamailio's rls module, before it knows anything of its resources (it crashes here on the
    // presence server's first NOTIFY to it, so this is all it ever sent): resources without
    // instances, neither watched nor ended.
    const VelkResourceList unknown = velk_xml_parse_rlmi(
        "<?xml version=\"1.0\"?>\n<list uri=\"sip:poccontacts_alice@poc.test\" "
        "xmlns=\"urn:ietf:params:xml:ns:rlmi\" version=\"1\" fullState=\"true\">\n"
        "  <resource uri=\"sip:bob@poc.test\"/>\n  <resource uri=\"sip:carol@poc.test\"/>\n</list>\n");
    ASSERT_TRUE(unknown.valid);
    ASSERT_EQ(unknown.resources.size(), 2u);
    EXPECT_TRUE(unknown.resources[1].states.empty());
    EXPECT_FALSE(unknown.resources[1].isTerminated());
    // Both are well-formed, so it is the root's namespace and name that decide, not whether the
    // text parses.
    EXPECT_FALSE(velk_xml_parse_rlmi("<list xmlns='urn:example:other' version='1'/>").valid);
    EXPECT_FALSE(velk_xml_parse_rlmi(pidfOf("sip:bob@poc.test", "open").c_str()).valid);
}

/* Each presence document is read as a single one is; a terminated resource goes offline; a
 * pending one, an instance whose part is missing or not PIDF change nothing. */
TEST(VelkXmlPresenceList, DocumentsOfTheListAndItsTerminatedResources)
{
    VelkUserFactory factory;
    VelkUser carol = factory.user("sip:carol@poc.test", "");
    // Carol and dave get a presence beforehand so that a change can be seen: carol must go from
    // online to offline, dave must keep do-not-disturb because his instance is merely pending.
    carol.setPresence(VelkPresencePoc(VelkPresencePoc::ONLINE));
    VelkUser dave = factory.user("sip:dave@poc.test", "");
    dave.setPresence(VelkPresencePoc(VelkPresencePoc::DO_NOT_DISTURB));
    const std::vector<VelkUser> users = velk_xml_parse_presence_list(listParts(), "list@rls", &factory);
    // The result names the users whose presence was set, in the order of the list: bob through his
    // document, carol through her terminated instance. Gina has a live instance without a cid, so
    // she is not among them.
    EXPECT_EQ(urisOf(users), (std::vector<std::string>{"sip:bob@poc.test", "sip:carol@poc.test"}));
    EXPECT_EQ(factory.user("sip:bob@poc.test", "").presence().toStatus(), VelkPresencePoc::ONLINE);
    EXPECT_EQ(carol.presence().toStatus(), VelkPresencePoc::OFFLINE);
    EXPECT_EQ(dave.presence().toStatus(), VelkPresencePoc::DO_NOT_DISTURB);
    // Asking the same factory returns the user the parser would have written to, so UNKNOWN shows
    // that nothing was stored for erin, nor for frank below.
    EXPECT_EQ(factory.user("sip:erin@poc.test", "").presence().toStatus(), VelkPresencePoc::UNKNOWN);
    EXPECT_EQ(factory.user("sip:frank@poc.test", "").presence().toStatus(), VelkPresencePoc::UNKNOWN);
}

/* The root is the part the start parameter names, else the first; it must be RLMI. */
TEST(VelkXmlPresenceList, RootPart)
{
    std::vector<VelkBodyPart> reversed = listParts();
    // Puts the PIDF part first, so the list is found only if the start value is used; with a start
    // that matches nothing, the first part is taken and is no RLMI.
    std::swap(reversed[0], reversed[1]);
    // Where the root is found, the 2 users are bob and carol. In the last row the text is a proper
    // list but its part is declared as application/xml, and the declared type decides.
    const struct {
        const char* name;
        std::vector<VelkBodyPart> parts;
        QByteArray start;
        size_t users;
    } cases[] = {
        {"first part, no start", listParts(), "", 2},
        {"start names a later part", reversed, "list@rls", 2},
        {"start names no part: the first, a PIDF", reversed, "nothing@rls", 0},
        {"no parts", {}, "", 0},
        {"an RLMI part of another type", {{"application/xml", "list@rls", kRlmi}}, "list@rls", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh factory for each case, so no presence is carried over from the one before.
        VelkUserFactory factory;
        EXPECT_EQ(velk_xml_parse_presence_list(c.parts, c.start, &factory).size(), c.users);
    }
}

/* ---- every parser against hostile bodies ---- */

TEST(VelkXmlSipBodies, HostileBodiesGiveEachParsersFailureResult)
{
    VelkUserFactory factory;
    for (const HostileDocument& hostile : hostileDocuments()) {
        const char* body = hostile.text.c_str(); // parsers take NUL-terminated bodies
        // Both outputs start as null here; that a failing parse overwrites junk is covered by the
        // reginfo test above.
        xmlChar* state = nullptr;
        xmlChar* event = nullptr;
        EXPECT_EQ(velk_xml_parse_reginfo(body, &state, &event), 0) << hostile.name;
        EXPECT_EQ(state, nullptr);
        EXPECT_FALSE(VelkConferenceInfo(body).isValid()) << hostile.name;
        VelkUser user;
        velk_xml_parse_pidf(user, body, &factory);
        EXPECT_TRUE(user.isNull()) << hostile.name;
        EXPECT_EQ(velk_xml_parse_group_advertisement(body), nullptr) << hostile.name;
        EXPECT_FALSE(velk_xml_parse_rlmi(body).valid) << hostile.name;
        // The type is the right one and the empty start selects this first part, so the empty
        // result comes from the text being refused and not from a part that was passed over.
        const std::vector<VelkBodyPart> parts = {{"application/rlmi+xml", "", hostile.text.c_str()}};
        EXPECT_TRUE(velk_xml_parse_presence_list(parts, "", &factory).empty()) << hostile.name;
    }
}

} // namespace
