/*
 * Checks the value rules of the group handle on plain in-memory objects, with no core or network
 * behind them. Groups are made from a URI and a name, changed through setters or the function
 * interface, and read back to see which changes are shared between handles and which are ignored.
 * Lists go through setMembers or sortedUnique, which order by name and drop equals. A LogCapture
 * has to exist before the call whose output is checked.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "velk_group.h"

namespace {

// Flattens the list in its stored order, so one comparison checks both the order and the absence
// of duplicates.
std::vector<std::string> names(const VelkList<VelkUser>& list)
{
    std::vector<std::string> out;
    for (const VelkUser& user : list.elements())
        out.push_back(user.name());
    return out;
}

TEST(VelkGroup, NullGroupReadsNeutralValues)
{
    VelkGroup null;
    EXPECT_EQ(null.type(), 2);
    for (int flag = 0; flag < VELK_GROUP_FLAG_COUNT; ++flag)
        EXPECT_FALSE(null.flag(flag));
    EXPECT_EQ(null.members().size(), 0);
    // Setters on a null group must do nothing: setType(1) leaves the type reading 2, and copying a
    // null group gives another null one.
    null.enableFlag(VELK_GROUP_FLAG_OWNED);
    null.setType(1);
    null.setMembers(VelkList<VelkUser>());
    EXPECT_FALSE(null.flag(VELK_GROUP_FLAG_OWNED));
    EXPECT_EQ(null.type(), 2);
    EXPECT_TRUE(VelkGroup::copyOf(null).isNull());
}

TEST(VelkGroup, TypeDependsOnHowTheGroupWasMade)
{
    EXPECT_EQ(VelkGroup("sip:g@x", "G").type(), VELK_GROUP_TYPE_NEW);
    EXPECT_EQ(VelkGroup(VelkContact("sip:g@x", "G")).type(), VELK_GROUP_TYPE_CHAT);
    // Same URI but different name and type: equality must look at neither of the latter two.
    VelkGroup chat("sip:g@x", "G");
    VelkGroup prearranged("sip:g@x", "Other");
    prearranged.setType(VELK_GROUP_TYPE_PREARRANGED);
    EXPECT_TRUE(chat == prearranged);
}

TEST(VelkGroup, FlagsOutsideTheFiveAreIgnored)
{
    VelkGroup group("sip:g@x", "G");
    group.setFlag(VELK_GROUP_FLAG_DEFAULT, true);
    // Valid flags run from 0 to VELK_GROUP_FLAG_COUNT - 1, so -1 and the count itself are the
    // nearest values outside on either side.
    group.enableFlag(-1);
    group.enableFlag(VELK_GROUP_FLAG_COUNT);
    EXPECT_FALSE(group.flag(-1));
    EXPECT_FALSE(group.flag(VELK_GROUP_FLAG_COUNT));
    EXPECT_TRUE(velk_group_get_flag(&group, VELK_GROUP_FLAG_DEFAULT));
    group.disableFlag(VELK_GROUP_FLAG_DEFAULT);
    EXPECT_FALSE(group.flag(VELK_GROUP_FLAG_DEFAULT));

    VelkGroup other("sip:h@x", "H");
    group.enableFlag(VELK_GROUP_FLAG_PERMANENT);
    other.enableFlag(VELK_GROUP_FLAG_OWNED);
    other.copyFlags(group);
    EXPECT_TRUE(other.flag(VELK_GROUP_FLAG_PERMANENT));
    EXPECT_FALSE(other.flag(VELK_GROUP_FLAG_OWNED));
    // Copying from a null group clears the flags, since each of them reads false there.
    other.copyFlags(VelkGroup());
    EXPECT_FALSE(other.flag(VELK_GROUP_FLAG_PERMANENT));
}

TEST(VelkGroup, MembersAreSortedAndUnique)
{
    VelkGroup group("sip:g@x", "G");
    VelkList<VelkUser> list;
    VelkUser bob("sip:bob@x", "bob");
    list.append(bob);
    list.append(VelkUser("sip:alice@x", "alice"));
    list.append(bob);
    list.append(VelkUser("sip:alice2@x", "ALICE")); // equal to alice in the user order
    // Of two members that compare equal the one appended later stays, which is why ALICE and not
    // alice is expected.
    group.setMembers(list);
    EXPECT_EQ(names(group.members()), (std::vector<std::string>{"ALICE", "bob"}));
}

TEST(VelkGroup, SetMembersSharesTheListAndCopyOfDoesNot)
{
    VelkGroup group("sip:g@x", "G");
    group.setType(VELK_GROUP_TYPE_PREARRANGED);
    group.enableFlag(VELK_GROUP_FLAG_KEY_PARTICIPANT);
    VelkList<VelkUser> list;
    // The list is still empty here. The append below reaches the group because setMembers keeps
    // the same underlying list.
    group.setMembers(list);
    VelkUser alice("sip:alice@x", "alice");
    list.append(alice);
    EXPECT_EQ(group.members().size(), 1);

    VelkGroup copy = VelkGroup::copyOf(group);
    EXPECT_EQ(copy.type(), VELK_GROUP_TYPE_PREARRANGED);
    EXPECT_TRUE(copy.flag(VELK_GROUP_FLAG_KEY_PARTICIPANT));
    VelkList<VelkUser> copiedMembers = copy.members();
    EXPECT_EQ(copiedMembers.size(), 1);
    list.append(VelkUser("sip:bob@x", "bob"));
    EXPECT_EQ(copy.members().size(), 1);
    copy.enableFlag(VELK_GROUP_FLAG_OWNED);
    EXPECT_FALSE(group.flag(VELK_GROUP_FLAG_OWNED));
    // The users themselves stay shared with the copied group.
    alice.setName("Alice Smith");
    EXPECT_STREQ(copy.members().at(0).name(), "Alice Smith");
}

TEST(VelkGroup, SortedUniqueOrdersGroupsByNameIgnoringCase)
{
    VelkList<VelkGroup> list;
    list.append(VelkGroup("sip:b@x", "beta"));
    list.append(VelkGroup("sip:a@x", "Alpha"));
    list.append(VelkGroup("sip:a2@x", "alpha"));
    VelkList<VelkGroup> sorted = VelkList<VelkGroup>::sortedUnique(list);
    ASSERT_EQ(sorted.size(), 2);
    // Alpha and alpha collapse to one entry and the later one wins, so the URI left is sip:a2@x.
    EXPECT_STREQ(sorted.at(0).uri(), "sip:a2@x");
    EXPECT_STREQ(sorted.at(1).name(), "beta");
    EXPECT_TRUE(VelkGroup("sip:a@x", "Alpha") < VelkGroup("sip:b@x", "beta"));
    EXPECT_FALSE(VelkGroup("sip:a@x", "ALPHA") < VelkGroup("sip:b@x", "alpha"));
}

TEST(VelkGroup, DumpShowsTheFlagsAtTheGivenLevel)
{
    VelkGroup group("sip:g@x", "G");
    group.enableFlag(VELK_GROUP_FLAG_AUTO_CONNECT);
    group.enableFlag(VELK_GROUP_FLAG_PERMANENT);
    LogCapture log;
    group.dump(3);
    std::vector<std::string> expected = {
        "[group]: ====== Group Info ======\n", "[contact]: Contact: sip:g@x <G>\n", "[group]: Group type: 2\n",
        "[group]: Auto Connect: YES\n",        "[group]: Default: NO\n",           "[group]: Permanent: YES\n",
        "[group]: Owned: NO\n",                "[group]: Key Participant: NO\n",   "[group]: =======================\n",
    };
    EXPECT_EQ(log.texts(), expected);
    for (const LogCapture::Line& line : log.lines())
        EXPECT_EQ(line.level, 3);
}

TEST(VelkGroup, EditsLogTheirDebugLine)
{
    VelkGroup group("sip:g@x", "G");
    LogCapture log;
    // A null first argument still has to yield the log line, built from the group's own name and
    // URI.
    group.add(nullptr);
    group.update(nullptr);
    group.remove(nullptr);
    group.replaceWith(nullptr, VelkGroup("sip:h@x", "H"));
    EXPECT_EQ(log.texts(), (std::vector<std::string>{
                               "[VelkGroup]: Adding new group: G<sip:g@x>\n",
                               "[VelkGroup]: Update group: G<sip:g@x>\n",
                               "[VelkGroup]: Removing group: G<sip:g@x>\n",
                               "[VelkGroup]: Replace group: G<sip:g@x> with group H<sip:h@x>\n",
                           }));
}

TEST(VelkGroup, FunctionInterface)
{
    VelkGroup* group = velk_group_new("sip:g@x", "G");
    EXPECT_EQ(velk_group_get_type(group), 2);
    velk_group_set_type(group, VELK_GROUP_TYPE_CHAT);
    EXPECT_EQ(velk_group_get_type(group), 0);
    VelkContact* contact = velk_group_as_contact(group);
    EXPECT_STREQ(velk_contact_get_uri(contact), "sip:g@x");
    // The contact came from the group and is not freed on its own, so its last use is before this
    // call. The next line requires that null is accepted.
    velk_group_free(group);
    velk_group_free(nullptr);
}

} // namespace
