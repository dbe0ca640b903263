#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "velk_group.h"
#include "velk_list.h"
#include "velk_user.h"
#include "velk_user_factory.h"

namespace {

std::string uriOf(int i)
{
    return "sip:user" + std::to_string(i) + "@x";
}

TEST(VelkUserFactoryThreads, ConcurrentLookupsGetOneUserPerUri)
{
    VelkUserFactory factory;
    const int kThreads = 6, kUris = 200;
    std::vector<std::vector<VelkUserData*>> seen(kThreads, std::vector<VelkUserData*>(kUris));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kUris; ++i) {
                int u = (i * 7 + t * 13) % kUris; // each thread walks the URIs in its own order
                std::string name = t % 2 ? "" : "name" + std::to_string(u);
                VelkUser user = factory.user(uriOf(u).c_str(), name.c_str());
                seen[t][u] = static_cast<VelkUserData*>(user.data());
            }
        });
    for (auto& thread : threads)
        thread.join();
    for (int u = 0; u < kUris; ++u) {
        for (int t = 1; t < kThreads; ++t)
            ASSERT_EQ(seen[t][u], seen[0][u]) << uriOf(u);
        EXPECT_STREQ(factory.user(uriOf(u).c_str(), "").name(), ("name" + std::to_string(u)).c_str());
    }
}

/* The events thread keeps changing a user the application reads through its own copies. */
TEST(VelkUserThreads, FieldsChangedOnOneThreadReadSafelyOnOthers)
{
    VelkUser user("sip:a@x", "name0");
    std::atomic<bool> done{false};
    std::thread writer([&] {
        VelkUser mine = user;
        for (int i = 0; i < 3000; ++i) {
            mine.setName(("name" + std::to_string(i % 5)).c_str());
            mine.setPresence(VelkPresencePoc(i % 4));
            mine.setLocation(VelkPresenceLocation(i, i, i, i));
            mine.setAccessRule(1 + i % 3);
        }
        done = true;
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            VelkUser copy = user;
            VelkUser other("sip:b@x", "zzz");
            while (!done) {
                const char* name = copy.name();
                ASSERT_EQ(std::strncmp(name, "name", 4), 0);
                ASSERT_EQ(std::strlen(name), 5u);
                VelkPresenceLocation where = copy.location();
                ASSERT_TRUE(where.latitude == where.time || where.latitude == INT32_MIN);
                ASSERT_GE(copy.accessRule(), 1);
                (void)(copy < other);
                (void)(copy == other);
                (void)qHash(copy);
            }
        });
    writer.join();
    for (auto& reader : readers)
        reader.join();
}

TEST(VelkUserThreads, SortingWhileAnotherThreadChangesPresence)
{
    VelkList<VelkUser> list;
    for (int i = 0; i < 50; ++i)
        list.append(VelkUser(uriOf(i).c_str(), ("user" + std::to_string(i)).c_str()));
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int round = 0; !done; ++round)
            for (int i = 0; i < 50; ++i)
                list.at(i).setPresence(VelkPresencePoc((round + i) % 4));
    });
    for (int round = 0; round < 200; ++round)
        ASSERT_EQ(VelkList<VelkUser>::sortedUnique(list).size(), 50);
    done = true;
    writer.join();
}

TEST(VelkListThreads, ElementOperationsFromSeveralThreads)
{
    VelkList<VelkUser> list;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([list, t]() mutable {
            for (int i = 0; i < 200; ++i) {
                VelkUser user(uriOf(t * 1000 + i).c_str(), "u");
                list.append(user);
                if (i % 2)
                    list.removeOne(user);
                (void)list.size();
                for (const VelkUser& each : list.elements())
                    (void)each.uri();
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(list.size(), 4 * 100);
}

TEST(VelkGroupThreads, MembersReplacedWhileRead)
{
    VelkGroup group("sip:g@x", "G");
    std::atomic<bool> done{false};
    std::thread writer([&] {
        VelkGroup mine = group;
        for (int i = 0; i < 2000; ++i) {
            VelkList<VelkUser> members;
            members.append(VelkUser(uriOf(i).c_str(), "m"));
            mine.setMembers(members);
            mine.setFlag(VELK_GROUP_FLAG_AUTO_CONNECT, i % 2);
            mine.setType(i % 2);
        }
        done = true;
    });
    VelkGroup copy = group;
    while (!done) {
        VelkList<VelkUser> members = copy.members();
        ASSERT_LE(members.size(), 1);
        (void)copy.flag(VELK_GROUP_FLAG_AUTO_CONNECT);
        (void)copy.type();
    }
    writer.join();
    EXPECT_EQ(group.members().size(), 1);
}

} // namespace
