// Contact, group and access-rule edits of a real core against the XCAP test server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "log_capture.h"
#include "test_xdm_support.h"
#include "velk.h"
#include "velk_core.h"
#include "velk_event.h"
#include "velk_xdm_cache.h"
#include "velk_xdm_edits.h"
#include "velk_xdm_groups.h"
#include "velk_xdm_rules.h"
#include "velk_xdm_service.h"
#include "velk_settings.h"
#include "velk_xml_xdm.h"

namespace {

// The application usages these tests touch: the buddy list, the list of groups one was invited to,
// the access rules, and the documents of owned groups.
const char kBuddies[] = "resource-lists";
const char kUsage[] = "org.openmobilealliance.group-usage-list";
const char kRules[] = "org.openmobilealliance.poc-rules";
const char kGroups[] = "org.openmobilealliance.poc-groups";

// What edit() learned from the contacts event. After a success the error stays at -1, and the
// address is that of the contact the event names.
struct Outcome {
    bool changed = false;
    int kind = 0;
    int error = -1;
    std::string uri;
};

// Fixture with a server and a core of its own for each test. Most tests post an edit through
// edit(), which waits for the event and the synchronization run after it, and then compare three
// views: the requests the server logged, the documents it now holds, and what the client reports.
class XdmEdits : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(server.start(&error)) << error;
        // The recorder is one object for the whole process, so events of an earlier test have to
        // go before this core can add its own.
        XdmRecorder::instance().clear();
        core.create(server.root());
        // The first run fills the cache with clean copies. Tests that expect If-Match on the first
        // write rely on it.
        ASSERT_EQ(core.synchronize(), 0);
    }

    /* Runs an edit the way the value classes post it and waits for its event and its run. */
    Outcome edit(std::function<void()> post)
    {
        // Both counts are taken before the edit is posted: its event and run may come before the
        // waits begin, and would then be missed.
        size_t events = XdmRecorder::instance().events().size();
        size_t runs = XdmRecorder::instance().runResults().size();
        post();
        EXPECT_TRUE(XdmRecorder::instance().waitForEvents(events + 1));
        EXPECT_TRUE(XdmRecorder::instance().waitForRuns(runs + 1));
        // An empty job on the loop: it returns once the loop has got round to it, so whatever the
        // loop was still doing when the run was reported is finished.
        core.onLoop([] {});
        // The using declaration keeps the base's other visit() overloads visible. Without it, the
        // two overrides below would hide them.
        struct Reader : NoopEventVisitor {
            using NoopEventVisitor::visit;
            Outcome outcome;
            void visit(const VelkContactsChangedEvent& e) override { outcome = {true, e.kind(), -1, e.contact().uri()}; }
            void visit(const VelkContactsErrorEvent& e) override
            {
                outcome = {false, e.kind(), e.error(), e.contact().uri()};
            }
        } reader;
        // Goes through the events from the start, and a later one overwrites the outcome of an
        // earlier one. What remains is the last contacts event, the one for this edit.
        for (const VelkEvent& event : XdmRecorder::instance().events())
            event.accept(reader);
        Outcome outcome = reader.outcome;
        return outcome;
    }

    std::vector<XcapServer::Request> requestsSince(size_t from)
    {
        std::vector<XcapServer::Request> all = server.log();
        // The start is capped at the length of the log, so a position past its end gives an empty
        // list and not an invalid range.
        return std::vector<XcapServer::Request>(all.begin() + static_cast<long>(std::min(from, all.size())), all.end());
    }

    /* How many of the requests since `from` have this method and contain this path part. */
    int countSince(size_t from, const std::string& method, const std::string& part)
    {
        int n = 0;
        // The comparison is worked out first and added as 0 or 1.
        for (const XcapServer::Request& r : requestsSince(from))
            n += r.method == method && r.path.find(part) != std::string::npos;
        return n;
    }

    /* An owned group "Team" of these members, made on the server through an edit. */
    VelkGroup ownedTeam(const VelkList<VelkUser>& members)
    {
        // The address is left empty because adding an owned group makes one and sets it on this
        // object, which the lambda holds by reference. On failure a default group is returned, and
        // callers test it with isNull().
        VelkGroup team("", "Team");
        team.enableFlag(VELK_GROUP_FLAG_OWNED);
        team.setMembers(members);
        return edit([&] { team.add(core.core()); }).changed ? team : VelkGroup();
    }

    // Reads the server's own copy, so a check does not depend on the client's cache. A document
    // that does not exist comes back as an empty string.
    std::string serverDoc(const char* auid, const char* doc)
    {
        return server.document(auid, XcapServer::user(), doc);
    }

    // Declared before the core and so destroyed after it: the core shuts down while its server is
    // still there.
    XcapServer server;
    XdmCore core{"edits"};
};

TEST_F(XdmEdits, AddedUserWithAcceptRuleLandsInBuddyListAccessRulesAndLocalUsers)
{
    // The ampersand has to be escaped on its way into the XML and come back unchanged in the name
    // checked below.
    VelkUser bob("sip:bob@xdm.test", "Bob & Co");
    bob.setAccessRule(VELK_ACCESS_RULE_ACCEPTED);
    size_t from = server.log().size();
    Outcome outcome = edit([&] { bob.add(core.core()); });
    EXPECT_TRUE(outcome.changed);
    EXPECT_EQ(outcome.kind, VELK_XDMC_CHANGE_ADDED);

    std::vector<XcapServer::Request> sent = requestsSince(from);
    // At least two, because the requests of the run that follows the edit are in the log as well.
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0].method, "PUT");
    EXPECT_NE(sent[0].path.find("/index/~~/resource-lists/list%5B%40name%3D%27oma_pocbuddylist%27%5D/entry%5B%40uri%3D%27"
                                "sip%3Abob%40xdm.test%27%5D"),
              std::string::npos)
        << sent[0].path;
    EXPECT_TRUE(sent[0].hasIfMatch) << "the cached buddy list was clean";
    // The entry goes first and the rule second. The next test depends on this order: a refused
    // rule finds the user already added.
    EXPECT_EQ(sent[1].method, "PUT");
    EXPECT_NE(sent[1].path.find("/pocrules"), std::string::npos);

    VelkList<VelkUser> users = velk_get_local_users(core.core());
    ASSERT_EQ(users.size(), 1);
    EXPECT_STREQ(users.at(0).name(), "Bob & Co");
    ASSERT_EQ(velk_get_accepted_users(core.core()).size(), 1) << "the run fetched the new rules";
    EXPECT_STREQ(velk_get_accepted_users(core.core()).at(0).uri(), "sip:bob@xdm.test");
    EXPECT_EQ(velk_find_user(core.core(), "sip:bob@xdm.test").accessRule(), VELK_ACCESS_RULE_ACCEPTED);
}

TEST_F(XdmEdits, RefusedAccessRuleReportsAnErrorButTheUserIsAdded)
{
    VelkUser bob("sip:bob@xdm.test", "Bob");
    bob.setAccessRule(VELK_ACCESS_RULE_BLOCKED);
    // Refuses the next PUT of the rules. The buddy list is another usage, so writing the entry
    // still works.
    server.fail("PUT", kRules, 409);
    Outcome outcome = edit([&] { bob.add(core.core()); });
    // One event covers both writes. It keeps the kind of the edit, added, and reports an error
    // because the second half failed, so an error does not mean that nothing was changed.
    EXPECT_FALSE(outcome.changed);
    EXPECT_EQ(outcome.kind, VELK_XDMC_CHANGE_ADDED);
    EXPECT_EQ(outcome.error, VELK_XDMC_EDIT_FAILED);
    EXPECT_EQ(velk_get_local_users(core.core()).size(), 1);
    EXPECT_EQ(velk_get_blocked_users(core.core()).size(), 0) << "the server kept its rules";
}

TEST_F(XdmEdits, AddingAnExistingUserSendsNothingButStillSynchronizes)
{
    VelkUser bob("sip:bob@xdm.test", "Bob");
    ASSERT_TRUE(edit([&] { bob.add(core.core()); }).changed);
    size_t from = server.log().size();
    // Same address, other name: the address decides whether a user exists, so this is refused and
    // does not act as a rename.
    Outcome again = edit([&] { VelkUser("sip:bob@xdm.test", "Bobby").add(core.core()); });
    EXPECT_FALSE(again.changed);
    EXPECT_EQ(again.error, VELK_XDMC_EDIT_EXISTS);
    for (const XcapServer::Request& r : requestsSince(from))
        EXPECT_EQ(r.method, "GET") << r.path;
    // One read of the directory stands for one run: a refused edit starts a run just as a
    // successful one does.
    EXPECT_EQ(countSince(from, "GET", "/org.openmobilealliance.xcap-directory/"), 1) << "the run it started";
}

TEST_F(XdmEdits, RenamingAUserReplacesItsEntryWithoutDeletingIt)
{
    VelkUser bob("sip:bob@xdm.test", "Bob");
    ASSERT_TRUE(edit([&] { bob.add(core.core()); }).changed);
    VelkUser local = velk_find_user(core.core(), "sip:bob@xdm.test");
    // The address stays the same, so the PUT goes to the same entry and replaces it in one step.
    local.setName("Robert");
    size_t from = server.log().size();
    Outcome outcome = edit([&] { local.update(core.core()); });
    EXPECT_TRUE(outcome.changed);
    EXPECT_EQ(outcome.kind, VELK_XDMC_CHANGE_UPDATED);
    for (const XcapServer::Request& r : requestsSince(from))
        EXPECT_NE(r.method, "DELETE") << "a refused write then would lose the contact";
    EXPECT_EQ(countSince(from, "PUT", "/resource-lists/users/"), 1) << "the entry was written over";
    EXPECT_NE(serverDoc(kBuddies, "index").find("Robert"), std::string::npos);
    EXPECT_STREQ(velk_find_user(core.core(), "sip:bob@xdm.test").name(), "Robert");
    EXPECT_EQ(velk_get_local_users(core.core()).size(), 1);
}

TEST_F(XdmEdits, ReplacingAUserWithAnotherUriSwapsTheEntriesAndRefusedWritesLoseNothing)
{
    VelkUser bob("sip:bob@xdm.test", "Bob");
    ASSERT_TRUE(edit([&] { bob.add(core.core()); }).changed);
    VelkUser carol("sip:carol@xdm.test", "Carol");
    // Good for one PUT: the first attempt uses it up, and the same edit goes through when it is
    // repeated below.
    server.fail("PUT", kBuddies, 500);
    Outcome refused = edit([&] { bob.replaceWith(core.core(), carol); });
    EXPECT_FALSE(refused.changed);
    EXPECT_EQ(refused.kind, VELK_XDMC_CHANGE_REPLACED);
    // The old entry may not be given up before the new one is accepted, or a refusal here would
    // leave the user with neither.
    EXPECT_NE(serverDoc(kBuddies, "index").find("sip:bob@xdm.test"), std::string::npos) << "bob is still there";
    EXPECT_EQ(velk_get_local_users(core.core()).size(), 1);

    Outcome outcome = edit([&] { bob.replaceWith(core.core(), carol); });
    EXPECT_TRUE(outcome.changed);
    EXPECT_EQ(outcome.kind, VELK_XDMC_CHANGE_REPLACED);
    EXPECT_EQ(outcome.uri, "sip:bob@xdm.test") << "the event names the old user";
    VelkList<VelkUser> users = velk_get_local_users(core.core());
    ASSERT_EQ(users.size(), 1);
    EXPECT_STREQ(users.at(0).uri(), "sip:carol@xdm.test");
}

TEST_F(XdmEdits, RemovingUsersAndBlockingRules)
{
    VelkUser bob("sip:bob@xdm.test", "Bob");
    bob.setAccessRule(VELK_ACCESS_RULE_ACCEPTED);
    ASSERT_TRUE(edit([&] { bob.add(core.core()); }).changed);

    // Blocking the only accepted user sends a document with a reject rule alone.
    int result = -1;
    // Called directly on the loop, so the result comes back as a return value and there is no
    // event or run to wait for.
    core.onLoop([&] { result = velk_xdmc_set_contact_access(core.core(), bob, VELK_ACCESS_RULE_BLOCKED); });
    EXPECT_EQ(result, 0);
    std::string rules = serverDoc(kRules, "pocrules");
    // With nobody left to accept, the accept rule is left out altogether and not written with an
    // empty list.
    EXPECT_EQ(rules.find("id='accept'"), std::string::npos) << rules;
    EXPECT_NE(rules.find("<rule id='reject'><conditions><identity><one id='sip:bob@xdm.test'/>"), std::string::npos);

    Outcome removed = edit([&] { velk_find_user(core.core(), "sip:bob@xdm.test").remove(core.core()); });
    EXPECT_TRUE(removed.changed);
    EXPECT_EQ(removed.kind, VELK_XDMC_CHANGE_REMOVED);
    EXPECT_EQ(velk_get_local_users(core.core()).size(), 0);
    // Removing the user takes the reject rule along, and what is left on the server is exactly the
    // client's empty rules document.
    EXPECT_EQ(serverDoc(kRules, "pocrules"), velk_xdmc_pocrules_empty_document().toStdString());
    EXPECT_EQ(serverDoc(kBuddies, "index").find("bob"), std::string::npos);

    // An address that is not in the list fails with the removed kind, so a caller can tell which
    // edit the error belongs to.
    Outcome missing = edit([&] { VelkUser("sip:nobody@xdm.test", "").remove(core.core()); });
    EXPECT_FALSE(missing.changed);
    EXPECT_EQ(missing.kind, VELK_XDMC_CHANGE_REMOVED);
    EXPECT_EQ(missing.error, VELK_XDMC_EDIT_FAILED);
}

TEST_F(XdmEdits, UrisWithQuotesAndAmpersandsStayInsideTheirAttributes)
{
    // The apostrophe is the dangerous character here: the client writes attributes in single
    // quotes, and a bare one would end the address early. The ampersand and the angle brackets
    // test the escaping of text.
    VelkUser odd("sip:o'neil&x@xdm.test", "O'Neil <admin>");
    odd.setAccessRule(VELK_ACCESS_RULE_BLOCKED);
    ASSERT_TRUE(edit([&] { odd.add(core.core()); }).changed);
    // The rules on the server hold the escaped form, while the client's lists below give the
    // address back as it was typed.
    EXPECT_NE(serverDoc(kRules, "pocrules").find("&#39;"), std::string::npos);
    ASSERT_EQ(velk_get_blocked_users(core.core()).size(), 1);
    EXPECT_STREQ(velk_get_blocked_users(core.core()).at(0).uri(), "sip:o'neil&x@xdm.test");
    VelkUser local = velk_find_user(core.core(), "sip:o'neil&x@xdm.test");
    ASSERT_FALSE(local.isNull());
    EXPECT_STREQ(local.name(), "O'Neil <admin>");
}

TEST_F(XdmEdits, PreconditionFailureResendsElementEditsAndRemakesWholeDocumentsOnTheServersCopy)
{
    VelkUser bob("sip:bob@xdm.test", "Bob");
    ASSERT_TRUE(edit([&] { bob.add(core.core()); }).changed);
    // Another client changes both documents: our cached ETags are stale now.
    std::string other = serverDoc(kBuddies, "index");
    // Writing the same text again is enough to make the client's tag stale. For the rules, the new
    // text also has a user the client does not know of.
    server.putDocument(kBuddies, XcapServer::user(), "index", other);
    server.putDocument(kRules, XcapServer::user(), "pocrules",
                       "<ruleset xmlns='urn:ietf:params:xml:ns:common-policy'><rule id='accept'><conditions><identity>"
                       "<one id='sip:dave@xdm.test'/></identity></conditions></rule></ruleset>");

    size_t from = server.log().size();
    VelkUser carol("sip:carol@xdm.test", "Carol");
    carol.setAccessRule(VELK_ACCESS_RULE_ACCEPTED);
    int added = -1, access = -1;
    // Both calls run in one job on the loop, so the exact count of requests below is that of these
    // two edits.
    core.onLoop([&] {
        added = velk_xdmc_contact_add(core.core(), carol);
        access = velk_xdmc_set_contact_access(core.core(), carol, VELK_ACCESS_RULE_ACCEPTED);
    });
    EXPECT_EQ(added, 0) << "the element edit went again without the precondition";
    EXPECT_EQ(access, 0) << "the rule was set again on the server's document";
    std::vector<XcapServer::Request> sent = requestsSince(from);
    // Two ways of recovering from 412. The entry is PUT with If-Match, refused, and PUT again
    // without it. The rules are PUT, refused, read with GET, and PUT with the tag just read. The
    // entry can do without the condition because it touches nobody else's part, while a rules
    // document sent that way would wipe out dave.
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_TRUE(sent[0].hasIfMatch);
    EXPECT_EQ(sent[0].status, 412);
    EXPECT_FALSE(sent[1].hasIfMatch);
    // 201 because the entry is new on the server. The rules below get 200, since that document was
    // there already.
    EXPECT_EQ(sent[1].status, 201);
    EXPECT_EQ(sent[2].status, 412);
    EXPECT_EQ(sent[3].method, "GET");
    EXPECT_EQ(sent[4].method, "PUT");
    EXPECT_TRUE(sent[4].hasIfMatch);
    EXPECT_EQ(sent[4].status, 200);
    std::string rules = serverDoc(kRules, "pocrules");
    // Both users are in the document: the edit was applied to the text just read, not to the
    // client's old copy.
    EXPECT_NE(rules.find("sip:dave@xdm.test"), std::string::npos) << rules;
    EXPECT_NE(rules.find("sip:carol@xdm.test"), std::string::npos) << rules;
    // No clean tag means that the entry is dirty, so the client does not take its cached rules for
    // the server's.
    EXPECT_TRUE(velk_xdmc_control_get_clean_etag(core.core(), kRules, "pocrules").isNull()) << "fetched next run";

    // A document changed once more between the read and the write fails the edit.
    server.fail("PUT", kRules, 412, 2);
    core.onLoop([&] { access = velk_xdmc_set_contact_access(core.core(), carol, VELK_ACCESS_RULE_BLOCKED); });
    EXPECT_EQ(access, 1);
    // The accept rule is still there, so nothing of the refused block reached the server.
    EXPECT_NE(serverDoc(kRules, "pocrules").find("id='accept'"), std::string::npos);
}

TEST_F(XdmEdits, RulesWhoseCachedCopyIsDirtyAreEditedOnTheServersCopy)
{
    // Another client's rule arrives while our fetch of it fails: our copy is dirty.
    std::string theirs = "<ruleset xmlns='urn:ietf:params:xml:ns:common-policy'><rule id='accept'><conditions>"
                         "<identity><one id='sip:dave@xdm.test'/></identity></conditions></rule></ruleset>";
    server.putDocument(kRules, XcapServer::user(), "pocrules", theirs);
    server.fail("GET", kRules, 500);
    // The run reports the failed fetch with 1 and leaves the rules entry dirty, which the next
    // line makes sure of.
    ASSERT_EQ(core.synchronize(), 1);
    ASSERT_TRUE(velk_xdmc_control_get_clean_etag(core.core(), kRules, "pocrules").isNull());

    VelkUser carol("sip:carol@xdm.test", "Carol");
    size_t from = server.log().size();
    int access = -1;
    core.onLoop([&] { access = velk_xdmc_set_contact_access(core.core(), carol, VELK_ACCESS_RULE_BLOCKED); });
    EXPECT_EQ(access, 0);
    std::string rules = serverDoc(kRules, "pocrules");
    EXPECT_NE(rules.find("sip:dave@xdm.test"), std::string::npos) << rules;
    EXPECT_NE(rules.find("<rule id='reject'><conditions><identity><one id='sip:carol@xdm.test'/>"), std::string::npos);
    std::vector<XcapServer::Request> sent = requestsSince(from);
    // One GET and one PUT: a copy known to be out of date is not tried first, so no request is
    // spent on a sure 412.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].method, "GET");
    // The condition is the tag of the copy just read, so a change slipping in between would still
    // be noticed.
    EXPECT_TRUE(sent[1].hasIfMatch);
}

TEST_F(XdmEdits, ARulesDocumentTheServerLacksIsCreatedOnlyWhereNoneIs)
{
    // The document is deleted through the test server's control address, so the client does not
    // hear of it. Marking the entry dirty then makes the edit ask the server instead of using the
    // cached copy.
    server.control("DELETE", "/_control/doc?auid=org.openmobilealliance.poc-rules&tree=sip%3Aalice%40xdm.test&doc=pocrules");
    core.onLoop([&] { velk_xdmc_control_set_dirty(core.core(), kRules, "pocrules", true); });
    size_t from = server.log().size();
    int access = -1;
    core.onLoop([&] { access = velk_xdmc_set_contact_access(core.core(), VelkUser("sip:x@xdm.test", "X"), 1); });
    EXPECT_EQ(access, 0);
    std::vector<XcapServer::Request> sent = requestsSince(from);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].status, 404);
    // If-None-Match with a star lets the PUT succeed only while no document exists, so rules
    // another client creates after the 404 are not overwritten.
    EXPECT_EQ(sent[1].ifNoneMatch, "*");
    EXPECT_NE(serverDoc(kRules, "pocrules").find("sip:x@xdm.test"), std::string::npos);
}

TEST_F(XdmEdits, ARuleGoesWithItsUserWhenReplacedOrRemoved)
{
    VelkUser bob("sip:bob@xdm.test", "Bob");
    bob.setAccessRule(VELK_ACCESS_RULE_ACCEPTED);
    ASSERT_TRUE(edit([&] { bob.add(core.core()); }).changed);
    VelkUser carol("sip:carol@xdm.test", "Carol");
    carol.setAccessRule(VELK_ACCESS_RULE_ACCEPTED);
    // The replacement brings a rule of its own, so the edit has to take bob's out and put carol's
    // in. Leaving bob's would keep accepting someone who is no longer a contact.
    ASSERT_TRUE(edit([&] { velk_find_user(core.core(), "sip:bob@xdm.test").replaceWith(core.core(), carol); }).changed);
    std::string rules = serverDoc(kRules, "pocrules");
    EXPECT_EQ(rules.find("sip:bob@xdm.test"), std::string::npos) << rules;
    EXPECT_NE(rules.find("sip:carol@xdm.test"), std::string::npos) << rules;
    ASSERT_EQ(velk_get_accepted_users(core.core()).size(), 1);
    EXPECT_STREQ(velk_get_accepted_users(core.core()).at(0).uri(), "sip:carol@xdm.test");

    // Another client adds a rule meanwhile: removing carol takes hers only.
    server.putDocument(kRules, XcapServer::user(), "pocrules",
                       "<ruleset xmlns='urn:ietf:params:xml:ns:common-policy'><rule id='accept'><conditions><identity>"
                       "<one id='sip:carol@xdm.test'/><one id='sip:dave@xdm.test'/></identity></conditions></rule>"
                       "</ruleset>");
    // The client's cached rules list carol alone. Writing them back without her would delete dave,
    // which is what the check on dave guards against.
    Outcome removed = edit([&] { velk_find_user(core.core(), "sip:carol@xdm.test").remove(core.core()); });
    EXPECT_TRUE(removed.changed);
    rules = serverDoc(kRules, "pocrules");
    EXPECT_EQ(rules.find("sip:carol@xdm.test"), std::string::npos) << rules;
    EXPECT_NE(rules.find("sip:dave@xdm.test"), std::string::npos) << rules;
    for (const VelkUser& accepted : velk_get_accepted_users(core.core()).elements())
        EXPECT_STRNE(accepted.uri(), "sip:carol@xdm.test");
}

TEST_F(XdmEdits, AContactStaysWhileItsRuleCannotGo)
{
    VelkUser bob("sip:bob@xdm.test", "Bob");
    bob.setAccessRule(VELK_ACCESS_RULE_ACCEPTED);
    ASSERT_TRUE(edit([&] { bob.add(core.core()); }).changed);

    // The refusal hits the rules and not the buddy list, yet the contact has to stay: the entry
    // may go only once its rule is gone.
    server.fail("PUT", kRules, 500);
    Outcome removed = edit([&] { velk_find_user(core.core(), "sip:bob@xdm.test").remove(core.core()); });
    EXPECT_FALSE(removed.changed);
    EXPECT_NE(serverDoc(kBuddies, "index").find("sip:bob@xdm.test"), std::string::npos) << "still a contact";
    EXPECT_FALSE(velk_find_user(core.core(), "sip:bob@xdm.test").isNull());

    VelkUser carol("sip:carol@xdm.test", "Carol");
    // The failure above was used up by the first edit, so the second one needs its own.
    server.fail("PUT", kRules, 500);
    Outcome replaced = edit([&] { velk_find_user(core.core(), "sip:bob@xdm.test").replaceWith(core.core(), carol); });
    EXPECT_FALSE(replaced.changed);
    EXPECT_NE(serverDoc(kBuddies, "index").find("sip:bob@xdm.test"), std::string::npos) << "bob keeps his entry";
    // The client agrees with the server after the failed edit: bob is still accepted and still a
    // user.
    ASSERT_EQ(velk_get_accepted_users(core.core()).size(), 1);
    EXPECT_STREQ(velk_get_accepted_users(core.core()).at(0).uri(), "sip:bob@xdm.test");
    EXPECT_FALSE(velk_find_user(core.core(), "sip:bob@xdm.test").isNull());
}

TEST_F(XdmEdits, OwnedGroupEditIsMadeOnAnotherClientsChangeOfItsDocument)
{
    VelkList<VelkUser> members;
    // The group starts with bob alone. That is the copy the client works from when the server's
    // one changes below.
    members.append(velk_get_user(core.core(), "sip:bob@xdm.test", "Bob"));
    VelkGroup team = ownedTeam(members);
    ASSERT_FALSE(team.isNull());
    VelkGroup local = velk_find_group(core.core(), team.uri());
    ASSERT_FALSE(local.isNull());

    // Another client adds carol to the group's document.
    std::string document = serverDoc(kGroups, "Team.xml");
    // The new entry goes in just before the list's end tag, so it comes after bob.
    size_t list = document.find("</list>");
    ASSERT_NE(list, std::string::npos) << document;
    document.insert(list, "<entry uri='sip:carol@xdm.test'><rl:display-name>Carol</rl:display-name></entry>");
    server.putDocument(kGroups, XcapServer::user(), "Team.xml", document);

    // We rename it, drop bob and add dave, from our stale copy.
    VelkGroup edited = VelkGroup::copyOf(local);
    edited.setName("Team two");
    VelkList<VelkUser> ours;
    ours.append(velk_get_user(core.core(), "sip:dave@xdm.test", "Dave"));
    edited.setMembers(ours);
    size_t from = server.log().size();
    EXPECT_TRUE(edit([&] { local.replaceWith(core.core(), edited); }).changed);
    // The members are merged by difference. The client went from bob to dave, so it drops bob and
    // adds dave. The server had bob and carol, and ends up with carol and dave.
    EXPECT_EQ(countSince(from, "PUT", "/Team.xml"), 2) << "refused once, then sent on the server's copy";
    std::string now = serverDoc(kGroups, "Team.xml");
    EXPECT_NE(now.find("Team two"), std::string::npos) << now;
    EXPECT_NE(now.find("sip:carol@xdm.test"), std::string::npos) << now;
    EXPECT_NE(now.find("sip:dave@xdm.test"), std::string::npos) << now;
    EXPECT_EQ(now.find("sip:bob@xdm.test"), std::string::npos) << now;
    EXPECT_EQ(velk_find_group(core.core(), team.uri()).members().size(), 2);

    // An update of the local group in place, over another change of the server's copy.
    server.putDocument(kGroups, XcapServer::user(), "Team.xml", serverDoc(kGroups, "Team.xml"));
    VelkGroup inPlace = velk_find_group(core.core(), team.uri());
    // No copy this time: the group taken from the client is changed directly and sent with
    // update(), and carol has to survive that as well.
    inPlace.setName("Team three");
    EXPECT_TRUE(edit([&] { inPlace.update(core.core()); }).changed);
    now = serverDoc(kGroups, "Team.xml");
    EXPECT_NE(now.find("Team three"), std::string::npos) << now;
    EXPECT_NE(now.find("sip:carol@xdm.test"), std::string::npos) << now;
}

// A run's fetch that the server answered from before an edit of ours keeps nothing: the old copy
// put back would be what the next edit is made against, and that edit would undo the first.
TEST_F(XdmEdits, AnAnswerReadBeforeAnEditDoesNotPutTheOldCopyBack)
{
    VelkList<VelkUser> members;
    members.append(velk_get_user(core.core(), "sip:bob@xdm.test", "Bob"));
    VelkGroup team = ownedTeam(members);
    ASSERT_FALSE(team.isNull());

    // Another client writes the document again, so the next run fetches it; the server reads
    // it for that fetch at once and answers only after our edit below has been written.
    server.putDocument(kGroups, XcapServer::user(), "Team.xml", serverDoc(kGroups, "Team.xml"));
    server.answerStale(kGroups, 20);
    // Counted before the run starts, as two runs will follow: the held one and the one the edit
    // causes.
    const size_t runs = XdmRecorder::instance().runResults().size();
    // Started without waiting for its end, since the test has to act while the run is in the
    // middle of its fetch.
    velk_get_xdm_service(core.core())->synchronize();
    // Waits up to 2000 times 10 ms, about 20 seconds, for the server to take hold of the GET.
    // Editing sooner would let the fetch read the new text, and the test would prove nothing.
    for (int i = 0; i < 2000 && server.heldGets() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(server.heldGets(), 1);

    VelkGroup withCarol = VelkGroup::copyOf(velk_find_group(core.core(), team.uri()));
    // The same list still holds bob, so the edited group has two members.
    members.append(velk_get_user(core.core(), "sip:carol@xdm.test", "Carol"));
    withCarol.setMembers(members);
    // The held run ends first: the edit's own run, which would fetch the document again, is
    // three requests behind it.
    ASSERT_TRUE(edit([&] { withCarol.update(core.core()); }).changed);
    // The held answer has been delivered by now. It has one member, so a count of two below shows
    // that the late answer was dropped.
    EXPECT_EQ(server.heldGets(), 0);
    EXPECT_EQ(velk_find_group(core.core(), team.uri()).members().size(), 2) << "the old copy came back";
    ASSERT_TRUE(XdmRecorder::instance().waitForRuns(runs + 2)) << "the held run and the edit's own";
    core.onLoop([] {});

    // bob leaves, edited from the copy the client holds: carol stays on the server.
    VelkGroup withoutBob = VelkGroup::copyOf(velk_find_group(core.core(), team.uri()));
    // Built from the group the client holds now. Had the old copy come back, this list would be
    // empty, and the edit would have no carol to keep.
    VelkList<VelkUser> carolOnly;
    for (const VelkUser& user : withoutBob.members().elements())
        if (qstrcmp(user.uri(), "sip:bob@xdm.test") != 0)
            carolOnly.append(user);
    withoutBob.setMembers(carolOnly);
    ASSERT_TRUE(edit([&] { withoutBob.update(core.core()); }).changed);
    const std::string now = serverDoc(kGroups, "Team.xml");
    EXPECT_NE(now.find("sip:carol@xdm.test"), std::string::npos) << now;
    EXPECT_EQ(now.find("sip:bob@xdm.test"), std::string::npos) << now;
}

TEST_F(XdmEdits, InvitedGroupsAreUsageEntriesWithTheirPocUsage)
{
    // An address given from outside and no owned flag: such a group is kept as an entry in the
    // usage list, and no group document is written for it.
    VelkGroup team("sip:team@xdm.test", "Team <1>");
    team.setType(VELK_GROUP_TYPE_PREARRANGED);
    team.enableFlag(VELK_GROUP_FLAG_AUTO_CONNECT);
    Outcome added = edit([&] { team.add(core.core()); });
    EXPECT_TRUE(added.changed);
    std::string usage = serverDoc(kUsage, "index");
    EXPECT_NE(usage.find("prearranged"), std::string::npos) << usage;
    // Name, type and flag are read back through the client after its run, so they have been
    // through the server's document and the XML in both directions.
    VelkGroup local = velk_find_group(core.core(), "sip:team@xdm.test");
    ASSERT_FALSE(local.isNull());
    EXPECT_STREQ(local.name(), "Team <1>");
    EXPECT_EQ(local.type(), VELK_GROUP_TYPE_PREARRANGED);
    EXPECT_TRUE(local.flag(VELK_GROUP_FLAG_AUTO_CONNECT));

    VelkGroup chat("sip:chat@xdm.test", "Chat");
    chat.setType(VELK_GROUP_TYPE_CHAT);
    // The new group has another address, so the old entry has to go: one group is left, and it is
    // the chat.
    Outcome replaced = edit([&] { local.replaceWith(core.core(), chat); });
    EXPECT_TRUE(replaced.changed);
    EXPECT_EQ(replaced.kind, VELK_XDMC_CHANGE_REPLACED);
    ASSERT_EQ(velk_get_local_groups(core.core()).size(), 1);
    EXPECT_EQ(velk_find_group(core.core(), "sip:chat@xdm.test").type(), VELK_GROUP_TYPE_CHAT);

    Outcome removed = edit([&] { velk_find_group(core.core(), "sip:chat@xdm.test").remove(core.core()); });
    EXPECT_TRUE(removed.changed);
    EXPECT_EQ(velk_get_local_groups(core.core()).size(), 0);
    // The group is already gone, and removing it again is an error, not a silent success.
    Outcome again = edit([&] { chat.remove(core.core()); });
    EXPECT_EQ(again.error, VELK_XDMC_EDIT_FAILED);
}

TEST_F(XdmEdits, OwnedGroupsGetTheirOwnDocumentAndNeverTakeOverAnother)
{
    VelkGroup team("", "Team A");
    team.enableFlag(VELK_GROUP_FLAG_OWNED);
    team.enableFlag(VELK_GROUP_FLAG_KEY_PARTICIPANT);
    team.setType(VELK_GROUP_TYPE_PREARRANGED);
    // An empty member list is still written as a list element, which the check on the document
    // below looks for.
    team.setMembers(VelkList<VelkUser>());
    Outcome created = edit([&] { team.add(core.core()); });
    EXPECT_TRUE(created.changed);
    // The address is made of the encoded name, an underscore and the owner's user part. The space
    // in "Team A" becomes 2, which gives Team2A, and the document takes the same name with .xml.
    EXPECT_STREQ(team.uri(), "sip:Team2A_alice@xdm.test") << "set on the caller's group";
    std::string document = serverDoc(kGroups, "Team2A.xml");
    EXPECT_NE(document.find("<list></list>"), std::string::npos) << document;
    // A prearranged group is written with this element set to false, and the type read back by the
    // client below is prearranged again.
    EXPECT_NE(document.find("<allow-initiate-conference>false</allow-initiate-conference>"), std::string::npos);
    EXPECT_NE(document.find("<is-key-participant>true</is-key-participant>"), std::string::npos);
    VelkGroup local = velk_find_group(core.core(), "sip:Team2A_alice@xdm.test");
    ASSERT_FALSE(local.isNull());
    EXPECT_TRUE(local.flag(VELK_GROUP_FLAG_OWNED));
    EXPECT_EQ(local.type(), VELK_GROUP_TYPE_PREARRANGED);

    // "Team2A" encodes like "Team A": it gets a name of its own.
    VelkGroup twin("", "Team2A");
    twin.enableFlag(VELK_GROUP_FLAG_OWNED);
    EXPECT_TRUE(edit([&] { twin.add(core.core()); }).changed);
    // The number goes between the encoded name and the user part. The first group's document must
    // be untouched, which the next line checks.
    EXPECT_STREQ(twin.uri(), "sip:Team2A_2_alice@xdm.test");
    EXPECT_NE(serverDoc(kGroups, "Team2A.xml").find("Team A"), std::string::npos);
    EXPECT_EQ(velk_get_local_groups(core.core()).size(), 2);

    // An owned group makes its own address, so one that comes with an address is refused before
    // anything is written.
    VelkGroup withUri("sip:x@xdm.test", "X");
    withUri.enableFlag(VELK_GROUP_FLAG_OWNED);
    size_t from = server.log().size();
    Outcome refused = edit([&] { withUri.add(core.core()); });
    EXPECT_EQ(refused.error, VELK_XDMC_EDIT_FAILED);
    for (const XcapServer::Request& r : requestsSince(from))
        EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(countSince(from, "GET", "/org.openmobilealliance.xcap-directory/"), 1) << "the run it started";

    // Editing sends If-Match with the cached ETag; removing deletes document and cache.
    VelkGroup renamed = VelkGroup::copyOf(local);
    renamed.setName("Team A+");
    from = server.log().size();
    EXPECT_TRUE(edit([&] { local.replaceWith(core.core(), renamed); }).changed);
    std::vector<XcapServer::Request> sent = requestsSince(from);
    // The edit's own request is the first in the log, and the requests of the run come after it.
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].method, "PUT");
    EXPECT_TRUE(sent[0].hasIfMatch);
    EXPECT_NE(serverDoc(kGroups, "Team2A.xml").find("Team A+"), std::string::npos);

    EXPECT_TRUE(edit([&] { velk_find_group(core.core(), "sip:Team2A_alice@xdm.test").remove(core.core()); }).changed);
    EXPECT_EQ(serverDoc(kGroups, "Team2A.xml"), "");
    // The cached file has to go with the document, or it would outlive the group it describes.
    EXPECT_FALSE(fileExists(core.cacheDir() + "/org.openmobilealliance.poc-groups/Team2A.xml"));
    // The twin is left, so removing one group does not touch the other whose name encodes alike.
    EXPECT_EQ(velk_get_local_groups(core.core()).size(), 1);
}

// Every member's client shows the names the document gives; the owner's own client may call
// the owner what it likes ("Me" in the program), the document names it as the others know it.
TEST_F(XdmEdits, AnOwnedGroupsDocumentNamesItsOwnerByTheOwnersOwnName)
{
    const struct Case {
        const char* nickname;
        const char* written;
    } cases[] = {
        {"Alice Liddell", "Alice Liddell"},
        {"", "alice"}, // no nickname: the user part of the address
        {"<Al & 'Ice'>", "&lt;Al &amp; &#39;Ice&#39;&gt;"},
    };
    // Gives each round a group name of its own, Crew1 to Crew3, because the rounds share one
    // server and an equal name would get a numbered address.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nickname);
        // Set before the group is added, because the owner's name is taken from this setting when
        // the document is written.
        velk_settings_set_string(core.core()->settings.data(), VELK_SETTINGS_POC_USER_NICKNAME, c.nickname);
        const std::string name = "Crew" + std::to_string(++n);
        VelkGroup crew("", name.c_str());
        crew.enableFlag(VELK_GROUP_FLAG_OWNED);
        VelkList<VelkUser> members;
        // The owner is among the members under the name its own client shows. That name must not
        // reach the document, while bob's is written as given.
        members.append(VelkUser("sip:alice@xdm.test", "Me"));
        members.append(velk_get_user(core.core(), "sip:bob@xdm.test", "Bob"));
        crew.setMembers(members);
        ASSERT_TRUE(edit([&] { crew.add(core.core()); }).changed);
        const std::string owner =
            std::string("<entry uri='sip:alice@xdm.test'><rl:display-name>") + c.written + "</rl:display-name></entry>";
        std::string document = serverDoc(kGroups, (name + ".xml").c_str());
        EXPECT_NE(document.find(owner), std::string::npos) << document;
        EXPECT_NE(document.find("<rl:display-name>Bob</rl:display-name>"), std::string::npos) << document;
        // The angle brackets around the name keep the search from matching other text that happens
        // to contain these letters.
        EXPECT_EQ(document.find(">Me<"), std::string::npos) << document;

        // An edit writes the document again, over the server's copy: the owner keeps its name.
        VelkGroup local = velk_find_group(core.core(), crew.uri());
        ASSERT_FALSE(local.isNull());
        VelkGroup renamed = VelkGroup::copyOf(local);
        renamed.setName((name + " two").c_str());
        // The same list again, "Me" included, so the second write has to replace the owner's name
        // just as the first did.
        renamed.setMembers(members);
        ASSERT_TRUE(edit([&] { local.replaceWith(core.core(), renamed); }).changed);
        document = serverDoc(kGroups, (name + ".xml").c_str());
        EXPECT_NE(document.find(name + " two"), std::string::npos) << document;
        EXPECT_NE(document.find(owner), std::string::npos) << document;
        EXPECT_EQ(document.find(">Me<"), std::string::npos) << document;
    }
}

TEST_F(XdmEdits, AnotherCoreOnTheSameAccountSeesEveryEditAtItsNextRun)
{
    // A second client with a cache folder of its own on the same server and account. It gets no
    // edit from this test directly, so what it knows must have come from the server.
    XdmCore other{"edits_other"};
    other.create(server.root());
    ASSERT_EQ(other.synchronize(), 0);
    velk* mine = core.core();
    velk* theirs = other.core();

    VelkUser bob("sip:bob@xdm.test", "Bob");
    bob.setAccessRule(VELK_ACCESS_RULE_ACCEPTED);
    ASSERT_TRUE(edit([&] { bob.add(mine); }).changed);
    VelkGroup crew("", "Crew");
    crew.enableFlag(VELK_GROUP_FLAG_OWNED);
    VelkList<VelkUser> members;
    members.append(velk_get_user(mine, "sip:carol@xdm.test", "Carol"));
    crew.setMembers(members);
    ASSERT_TRUE(edit([&] { crew.add(mine); }).changed);
    // Kept as a string of its own, because the address is needed after the group has been removed.
    std::string crewUri = crew.uri();

    // The other core's run is over before the next edit() takes its counts, so it cannot be
    // mistaken for the run that edit waits for.
    ASSERT_EQ(other.synchronize(), 0);
    VelkUser seen = velk_find_user(theirs, "sip:bob@xdm.test");
    ASSERT_FALSE(seen.isNull());
    EXPECT_STREQ(seen.name(), "Bob");
    EXPECT_EQ(seen.accessRule(), VELK_ACCESS_RULE_ACCEPTED);
    VelkGroup seenCrew = velk_find_group(theirs, crewUri.c_str());
    ASSERT_FALSE(seenCrew.isNull());
    EXPECT_STREQ(seenCrew.name(), "Crew");
    ASSERT_EQ(seenCrew.members().size(), 1);
    EXPECT_STREQ(seenCrew.members().at(0).uri(), "sip:carol@xdm.test");
    // The group's document is also in the other core's own cache, which the last check of this
    // test needs to see disappear.
    EXPECT_TRUE(fileExists(other.cacheDir() + "/org.openmobilealliance.poc-groups/Crew.xml"));

    VelkUser renamed = velk_find_user(mine, "sip:bob@xdm.test");
    renamed.setName("Robert");
    // Name and rule change in one update, so the edit touches both the buddy list and the rules
    // document.
    renamed.setAccessRule(VELK_ACCESS_RULE_BLOCKED);
    ASSERT_TRUE(edit([&] { renamed.update(mine); }).changed);
    VelkGroup local = velk_find_group(mine, crewUri.c_str());
    VelkGroup grown = VelkGroup::copyOf(local);
    grown.setName("Crew two");
    // A clone, so that adding dave does not also change the member list of the group the edit is
    // compared with.
    VelkList<VelkUser> more = VelkList<VelkUser>::clone(local.members());
    more.append(velk_get_user(mine, "sip:dave@xdm.test", "Dave"));
    grown.setMembers(more);
    ASSERT_TRUE(edit([&] { local.replaceWith(mine, grown); }).changed);

    ASSERT_EQ(other.synchronize(), 0);
    EXPECT_STREQ(velk_find_user(theirs, "sip:bob@xdm.test").name(), "Robert");
    EXPECT_EQ(velk_find_user(theirs, "sip:bob@xdm.test").accessRule(), VELK_ACCESS_RULE_BLOCKED);
    // The user moved from one list to the other: blocking also has to take away the accept rule
    // the other client saw before.
    EXPECT_EQ(velk_get_accepted_users(theirs).size(), 0);
    EXPECT_EQ(velk_get_blocked_users(theirs).size(), 1);
    EXPECT_STREQ(velk_find_group(theirs, crewUri.c_str()).name(), "Crew two");
    EXPECT_EQ(velk_find_group(theirs, crewUri.c_str()).members().size(), 2);

    ASSERT_TRUE(edit([&] { velk_find_user(mine, "sip:bob@xdm.test").remove(mine); }).changed);
    ASSERT_TRUE(edit([&] { velk_find_group(mine, crewUri.c_str()).remove(mine); }).changed);

    ASSERT_EQ(other.synchronize(), 0);
    EXPECT_TRUE(velk_find_user(theirs, "sip:bob@xdm.test").isNull());
    EXPECT_EQ(velk_get_local_users(theirs).size(), 0);
    EXPECT_TRUE(velk_find_group(theirs, crewUri.c_str()).isNull());
    // The rule went with the contact, so the other client does not go on blocking someone who is
    // no longer in its list.
    EXPECT_EQ(velk_get_blocked_users(theirs).size(), 0);
    // The directory no longer lists the document, and the run removes the cached copy along with
    // the group.
    EXPECT_FALSE(fileExists(other.cacheDir() + "/org.openmobilealliance.poc-groups/Crew.xml"));
}

// A plain TEST, because the encoding needs neither a server nor a core.
TEST(XdmGroupNames, AsciiNamesAndTheirEncoding)
{
    // The replaced characters fit the last decimal digit of their code: space is 32 and gives 2,
    // the dot is 46 and gives 6, the hyphen is 45 and gives 5. The two bytes of the accented
    // letter count as negative, -61 and -87, so they give the characters one and seven places
    // below 0, a slash and a closing bracket. Changing this would give existing groups other
    // addresses.
    struct Case {
        const char* name;
        const char* ascii;
    } cases[] = {
        {"Team A", "Team2A"}, {"a&b+c", "a&b+c"}, {"caf\xc3\xa9", "caf/)"}, {"x.y-z", "x6y5z"}, {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(velk_xdmc_group_ascii_name(c.name).toStdString(), c.ascii) << c.name;
}

} // namespace
