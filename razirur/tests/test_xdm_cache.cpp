// The document cache and its control file, on disk, through a real core.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include <fstream>
#include <string>

#include <QDir>
#include <QStringList>

#include "file_size_limit.h"
#include "lambda_runnable.h"
#include "log_capture.h"
#include "test_xdm_support.h"
#include "velk.h"
#include "velk_core.h"
#include "velk_settings.h"
#include "velk_xdm_cache.h"
#include "velk_xdm_global.h"

namespace {

// Fixture for cache tests that need no server. A test calls the cache functions inside
// core.onLoop(), checks the files on disk from the test thread, and stands in for a program
// restart by calling core.create() again, which reads the control file back in.
class XdmCache : public ::testing::Test {
protected:
    // Port 1 on the loopback address stands for a server that is not there: what these tests check
    // comes from the disk alone.
    void SetUp() override { core.create("http://127.0.0.1:1/xcap-root"); }

    std::string controlFile() { return core.cacheDir() + "/xdmc_control.velk"; }
    // Binary mode keeps zero bytes and line ends as given. The stream is a temporary, so the file
    // is closed and complete when the call returns, ready for the next core.create().
    void writeControl(const std::string& text)
    {
        std::ofstream(controlFile(), std::ios::binary) << text;
    }
    velk* c() { return core.core(); }

    XdmCore core{"cache"};
};

TEST_F(XdmCache, StoredDocumentIsTheTextAndOneZeroByte)
{
    // -1 is neither of the results checked here, 0 for stored and 1 for refused, so a call that
    // did not run cannot pass for a success.
    int stored = -1;
    core.onLoop([&] { stored = velk_xdmc_store_document(c(), "resource-lists", "index", "\"e1\"", "0123456789", ""); });
    EXPECT_EQ(stored, 0);
    std::string file = readWhole(core.cacheDir() + "/resource-lists/index");
    // Ten characters and the closing zero byte make 11. Loading takes the zero byte off again, so
    // the text read below has ten characters.
    EXPECT_EQ(file.size(), 11u);
    EXPECT_EQ(file.back(), '\0');
    QByteArray text;
    core.onLoop([&] { EXPECT_EQ(velk_xdmc_load_document(c(), "resource-lists", "index", &text), 0); });
    EXPECT_EQ(text.toStdString(), "0123456789");
    core.onLoop([&] {
        EXPECT_EQ(velk_xdmc_control_get_clean_etag(c(), "resource-lists", "index").toStdString(), "\"e1\"");
        EXPECT_EQ(velk_xdmc_store_document(c(), "resource-lists", "other", nullptr, "x", ""), 1) << "no ETag";
        EXPECT_EQ(velk_xdmc_load_document(c(), "resource-lists", "missing", &text), 1);
    });
}

TEST_F(XdmCache, DirectoryEntriesBecomeDirtyWhenTheirTagChangesOrTheirFileIsGone)
{
    core.onLoop([&] {
        velk_xdmc_store_document(c(), "resource-lists", "index", "\"e1\"", "<a/>", "");
        // The three outcomes of a directory listing: the same tag as the stored copy stays clean,
        // another tag makes the entry dirty, and a document without a stored copy starts out
        // dirty.
        struct Case {
            const char* document;
            const char* etag;
            bool dirty;
        } cases[] = {{"index", "\"e1\"", false}, {"index", "\"e2\"", true}, {"never-cached", "\"x\"", true}};
        for (const Case& k : cases) {
            // Puts the entry back to tag "e1" and clean, so that a case does not start from the
            // "e2" the one before it left behind.
            velk_xdmc_store_document(c(), "resource-lists", "index", "\"e1\"", "<a/>", "");
            velk_xdmc_control_add(c(), "resource-lists", k.document, k.etag, true, "");
            EXPECT_EQ(velk_xdmc_control_find(c(), "resource-lists", k.document)->dirty, k.dirty) << k.document << k.etag;
        }
        // The file goes behind the cache's back, and the dirty flag is then cleared by hand, so
        // the flag found afterwards can come only from the add noticing that the file is missing.
        remove((core.cacheDir() + "/resource-lists/index").c_str());
        velk_xdmc_control_set_dirty(c(), "resource-lists", "index", false);
        velk_xdmc_control_add(c(), "resource-lists", "index", "\"e1\"", true, "");
        EXPECT_TRUE(velk_xdmc_control_find(c(), "resource-lists", "index")->dirty) << "same tag, file gone";

        // A new tag whose fetch failed: the next directory lists the same tag, and the copy
        // on disk, of the old one, is still no copy of it.
        velk_xdmc_store_document(c(), "resource-lists", "index", "\"e1\"", "<a/>", "");
        // The first add makes the entry dirty with tag "e2". The second finds an equal tag, which
        // must not be enough to call the entry clean, since the file still holds the text of "e1".
        velk_xdmc_control_add(c(), "resource-lists", "index", "\"e2\"", true, "");
        velk_xdmc_control_add(c(), "resource-lists", "index", "\"e2\"", true, "");
        EXPECT_TRUE(velk_xdmc_control_find(c(), "resource-lists", "index")->dirty) << "same tag, never fetched";
    });
}

TEST_F(XdmCache, ControlFileHoldsListedEntriesOnlyAndReloadsThemUnlisted)
{
    core.onLoop([&] {
        velk_xdmc_control_add(c(), "resource-lists", "index", "\"a\"", true, "");
        velk_xdmc_control_add(c(), "org.openmobilealliance.poc-groups", "g.xml", "\"b\"", true, "sip:g@d");
        // The false marks this entry as not listed by a directory, which is why the file below has
        // two lines for three entries.
        velk_xdmc_control_add(c(), "rls-services", "index", "\"c\"", false, "");
        // Nothing was stored, so the entry is dirty after the add. Clearing it by hand gives the
        // file one line with 0 and one with 1 in the fourth field.
        velk_xdmc_control_set_dirty(c(), "resource-lists", "index", false);
        EXPECT_EQ(velk_xdmc_control_save(c()), 0);
    });
    // A line holds the application usage, document name, tag, state and path, divided by bars. The
    // path may be empty, but its bar is still written.
    EXPECT_EQ(readWhole(controlFile()),
              "resource-lists|index|\"a\"|0|\norg.openmobilealliance.poc-groups|g.xml|\"b\"|1|sip:g@d\n");
    // The new core fills its entries from the file just checked.
    core.create("http://127.0.0.1:1/xcap-root");
    core.onLoop([&] {
        std::vector<velk_xdmc_control_entry>& entries = velk_xdmc_control_entries(c());
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_FALSE(entries[0].listed);
        EXPECT_FALSE(entries[0].dirty);
        EXPECT_TRUE(entries[1].dirty);
        EXPECT_EQ(entries[1].path.toStdString(), "sip:g@d");
        // The lookup goes the other way round here: from the group's address in the path field to
        // the name of its document.
        EXPECT_EQ(velk_xdmc_control_find_by_path(c(), "org.openmobilealliance.poc-groups", "sip:g@d").toStdString(),
                  "g.xml");
    });
}

TEST_F(XdmCache, UnusableControlLinesAreSkipped)
{
    // A field of 600 characters is more than the reader takes, so its line is dropped as a whole
    // and not cut short.
    std::string longField(600, 'x');
    // Eight lines, of which the first and the last are good. Between them come too few fields, a
    // state that is no number, an empty usage, an overlong one, one that climbs out of the folder,
    // and one with a zero byte. The length 28 is given because a plain literal would end at that
    // zero byte. The last line lacks the bar before the path, which counts as an empty path.
    writeControl("resource-lists|index|\"a\"|0|\n"
                 "too|few\n"
                 "a|b|c|notanumber|\n"
                 "|index|\"x\"|1|\n" +
                 longField + "|index|\"x\"|1|\n"
                 "../../etc|passwd|\"x\"|1|\n" +
                 std::string("rls-services\0x|other|\"z\"|1|\n", 28) + // a zero byte cuts a field short
                 "rls-services|index|\"r\"|1\n");
    core.create("http://127.0.0.1:1/xcap-root");
    core.onLoop([&] {
        std::vector<velk_xdmc_control_entry>& entries = velk_xdmc_control_entries(c());
        // Fatal, because the entries are indexed next. Inside a lambda it leaves just the lambda,
        // and the test goes on after onLoop().
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].auid.toStdString(), "resource-lists");
        EXPECT_EQ(entries[1].auid.toStdString(), "rls-services");
        EXPECT_TRUE(entries[1].dirty);
        EXPECT_TRUE(entries[1].path.isEmpty());
    });
}

TEST_F(XdmCache, NamesThatWouldLeaveTheCacheAreRefused)
{
    // Two names that mean folders, one with a slash, an empty one, and two with the characters
    // that divide fields and lines in the control file.
    const char* unsafe[] = {"..", ".", "a/b", "", "x|y", "line\nbreak"};
    core.onLoop([&] {
        for (const char* name : unsafe) {
            EXPECT_TRUE(velk_xdmc_find_file(core.cacheDir().c_str(), "resource-lists", name).isNull()) << name;
            // The second half of the condition exempts the empty string as a usage: this call is
            // not required to refuse it, while the add below is.
            EXPECT_TRUE(velk_xdmc_find_file(core.cacheDir().c_str(), name, "index").isNull() || !*name) << name;
            // The bad name is tried in both positions, as usage and as document, and neither may
            // leave an entry.
            velk_xdmc_control_add(c(), name, "index", "\"e\"", true, "");
            velk_xdmc_control_add(c(), "resource-lists", name, "\"e\"", true, "");
        }
        EXPECT_TRUE(velk_xdmc_control_entries(c()).empty());
        EXPECT_EQ(velk_xdmc_store_document(c(), "..", "x", "\"e\"", "t", ""), 1);
    });
    // This is where usage ".." and document "x" would have landed, one level above the cache.
    EXPECT_FALSE(fileExists(core.cacheDir() + "/../x"));
}

TEST_F(XdmCache, OnlyTheApplicationUsagesTheClientReadsHaveEntries)
{
    core.onLoop([&] {
        // Five usages are offered under the same document name, and two are kept. The directory's
        // own usage is among those turned down, although it is a real one.
        for (const char* auid : {".ssh", "victim", "org.openmobilealliance.xcap-directory", "resource-lists",
                                 "org.openmobilealliance.poc-groups"})
            velk_xdmc_control_add(c(), auid, "authorized_keys", "\"e\"", true, "");
        velk_xdmc_control_add(c(), "resource-lists", "poc-wapmap", "\"e\"", true, ""); // the global map's file
        std::vector<velk_xdmc_control_entry>& entries = velk_xdmc_control_entries(c());
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].auid.toStdString(), "resource-lists");
        EXPECT_EQ(entries[1].auid.toStdString(), "org.openmobilealliance.poc-groups");
    });
    EXPECT_FALSE(fileExists(core.cacheDir() + "/.ssh"));
}

TEST_F(XdmCache, FilesTheClientDidNotWriteAreNeitherTrustedNorDeleted)
{
    // Nothing has been stored yet, so the folder for the planted file has to be made here.
    mkdir((core.cacheDir() + "/resource-lists").c_str(), 0700);
    std::string planted = core.cacheDir() + "/resource-lists/secret";
    std::ofstream(planted, std::ios::binary) << "not ours";
    core.onLoop([&] {
        // The first add creates the entry, the second meets an equal tag and an existing file. It
        // stays dirty all the same, because the cache has no record of having written that file.
        velk_xdmc_control_add(c(), "resource-lists", "secret", "\"e\"", true, "");
        velk_xdmc_control_add(c(), "resource-lists", "secret", "\"e\"", true, "");
        EXPECT_TRUE(velk_xdmc_control_find(c(), "resource-lists", "secret")->dirty) << "same tag, but not our copy";
        // This drops the entry but leaves the file, as the last check shows. The second call names
        // a document without an entry and has nothing to do.
        velk_xdmc_delete_document(c(), "resource-lists", "secret");
        velk_xdmc_delete_document(c(), "resource-lists", "unknown");
    });
    EXPECT_EQ(readWhole(planted), "not ours");

    // Written, then marked dirty by an edit: the control file keeps that it is ours.
    core.onLoop([&] {
        velk_xdmc_store_document(c(), "resource-lists", "index", "\"a\"", "t", "");
        velk_xdmc_control_set_dirty(c(), "resource-lists", "index", true);
        velk_xdmc_control_add(c(), "rls-services", "index", "\"b\"", true, "");
        velk_xdmc_control_save(c());
    });
    // The state field has three values: 0 for a clean copy, 1 for a dirty entry without a copy of
    // ours, and 2 for a dirty entry whose file the cache wrote. Without the 2, a restarted client
    // could not tell that it may delete the file.
    EXPECT_EQ(readWhole(controlFile()), "resource-lists|index|\"a\"|2|\nrls-services|index|\"b\"|1|\n");
    core.create("http://127.0.0.1:1/xcap-root");
    core.onLoop([&] {
        velk_xdmc_control_entry* ours = velk_xdmc_control_find(c(), "resource-lists", "index");
        ASSERT_NE(ours, nullptr);
        EXPECT_TRUE(ours->dirty);
        EXPECT_TRUE(ours->written);
        EXPECT_FALSE(velk_xdmc_control_find(c(), "rls-services", "index")->written);
        // The written mark came from the control file, not from this core's own work, and it is
        // enough to let the file be deleted.
        velk_xdmc_delete_document(c(), "resource-lists", "index");
    });
    EXPECT_FALSE(fileExists(core.cacheDir() + "/resource-lists/index"));
}

TEST_F(XdmCache, EmptyCacheSettingPutsTheCacheBesideTheSettingsFile)
{
    velk_settings_set_string(c()->settings.data(), VELK_SETTINGS_XCAP_DATA_DIR, "");
    core.onLoop([&] { EXPECT_EQ(velk_xdmc_store_document(c(), "resource-lists", "index", "\"e\"", "t", ""), 0); });
    // Cuts the settings path at its last slash to get the folder the file is in.
    std::string beside = core.settingsPath().substr(0, core.settingsPath().rfind('/')) + "/resource-lists/index";
    EXPECT_TRUE(fileExists(beside)) << beside;
}

TEST_F(XdmCache, WithoutASettingsFileTheCacheGoesToTheUsersDataFolder)
{
    std::string home = core.cacheDir() + "/data-home";
    // The test starts the core from an empty folder of its own, so that anything written relative
    // to the working directory would show up there.
    std::string start = core.cacheDir() + "/started-here";
    ASSERT_EQ(system(("mkdir -p '" + start + "'").c_str()), 0);
    // Working directory and environment belong to the whole process, so both are put back below,
    // before the checks, for the tests that follow.
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(start.c_str()), 0);
    setenv("XDG_DATA_HOME", home.c_str(), 1);
    // The fixture's core has to go before velk_deinit() takes down the library it runs on.
    core.free();
    velk_deinit(); // forgets the settings path
    velk_init(XdmRecorder::onNotification, [](int, int, int16_t*) { return 0; });
    velk* bare = velk_new();
    ASSERT_NE(bare, nullptr);
    velk_settings_set_string(bare->settings.data(), VELK_SETTINGS_XCAP_DATA_DIR, "");
    int stored = -1;
    // The fixture's onLoop() belongs to the core just freed, so the work is handed to the bare
    // core's own loop.
    bare->loop->runOnThreadAndWait(new Lambda([&] {
        stored = velk_xdmc_store_document(bare, "org.openmobilealliance.poc-rules", "pocrules", "\"e\"", "t", "");
        velk_xdmc_control_save(bare);
    }));
    velk_free(bare);
    unsetenv("XDG_DATA_HOME");
    ASSERT_EQ(chdir(previous), 0);
    EXPECT_EQ(stored, 0);
    EXPECT_TRUE(fileExists(home + "/quorin/razirur/org.openmobilealliance.poc-rules/pocrules"));
    EXPECT_TRUE(fileExists(home + "/quorin/razirur/xdmc_control.velk"));
    EXPECT_FALSE(fileExists(start + "/org.openmobilealliance.poc-rules"));
    EXPECT_FALSE(fileExists(start + "/xdmc_control.velk"));
}

TEST_F(XdmCache, DeletingADocumentDropsItFromTheSavedControlFile)
{
    core.onLoop([&] {
        velk_xdmc_store_document(c(), "resource-lists", "index", "\"a\"", "t", "");
        velk_xdmc_store_document(c(), "resource-lists", "other", "\"b\"", "t", "");
        // The delete writes the control file itself: no save is called here, and the file read
        // below already lacks the second document.
        velk_xdmc_delete_document(c(), "resource-lists", "other");
    });
    EXPECT_FALSE(fileExists(core.cacheDir() + "/resource-lists/other"));
    EXPECT_EQ(readWhole(controlFile()), "resource-lists|index|\"a\"|0|\n");
}

TEST_F(XdmCache, GlobalTableKeepsTheLastTagAndItsFileRoundTrips)
{
    core.onLoop([&] {
        velk_xdmc_global_table* table = velk_xdmc_global_load(c());
        EXPECT_TRUE(velk_xdmc_global_get_etag(table, "resource-lists", "poc-wapmap").isNull());
        // Setting the same document twice replaces the tag, so the file below has one line with
        // "2".
        velk_xdmc_global_set(table, "resource-lists", "poc-wapmap", "\"1\"");
        velk_xdmc_global_set(table, "resource-lists", "poc-wapmap", "\"2\"");
        velk_xdmc_global_save(c(), table);
        velk_xdmc_global_destroy(table);
        // A loaded table belongs to the caller, who destroys it. Loading a second one proves that
        // the tag came through the file.
        table = velk_xdmc_global_load(c());
        EXPECT_EQ(velk_xdmc_global_get_etag(table, "resource-lists", "poc-wapmap").toStdString(), "\"2\"");
        velk_xdmc_global_destroy(table);
        VelkXdmcWapmap map;
        EXPECT_EQ(velk_xdmc_load_wapmap(c(), &map), 1) << "never fetched";
    });
    EXPECT_EQ(readWhole(core.cacheDir() + "/xdmc_global_control.velk"), "resource-lists|poc-wapmap|\"2\"\n");

    // Lines that would not read back once written are never taken.
    std::ofstream(core.cacheDir() + "/xdmc_global_control.velk", std::ios::binary)
        << std::string("resource\0lists|poc-wapmap|\"3\"\n", 30) << "only|two\n" << "resource-lists|poc-wapmap|\"4\"\n";
    core.onLoop([&] {
        velk_xdmc_global_table* table = velk_xdmc_global_load(c());
        // Of the three lines, the first has a zero byte inside its usage and the second has two
        // fields in place of three, which leaves the one with "4".
        ASSERT_EQ(table->entries.size(), 1u);
        EXPECT_EQ(table->entries[0].etag.toStdString(), "\"4\"");
        velk_xdmc_global_destroy(table);
    });
}

/* Each file the cache writes, written once as a good copy and then again on a disk that is
 * full half-way through: the write fails, says so, and leaves the good copy, so that a core
 * made after it still has the documents, the tags and the access-point map. */
TEST_F(XdmCache, FailedWritesOnAFullDiskKeepTheLastGoodCopies)
{
    // The long tag makes lines of over 400 bytes, so a few more entries are enough to outgrow the
    // limit set below.
    const std::string tag = "\"" + std::string(400, 't') + "\"";
    // 20007 and 30007 characters: the larger text cannot fit into a file limited to the size of
    // the smaller one.
    const std::string good = "<l>" + std::string(20000, 'g') + "</l>", more = "<l>" + std::string(30000, 'm') + "</l>";
    auto storeMap = [&](const std::string& text) {
        velk_xdmc_global_table table;
        velk_xdmc_global_store(c(), &table, "resource-lists", "poc-wapmap", tag.c_str(), text.c_str());
    };
    // A line here is 423 bytes: 14 for the usage, 4 for the name, 402 for the tag, two bars and a
    // line end. One "old" line sets the limit, and three "new" ones need 1269.
    auto saveGlobalTable = [&](int entries, const std::string& name) {
        velk_xdmc_global_table table;
        for (int i = 0; i < entries; ++i)
            velk_xdmc_global_set(&table, "resource-lists", (name + std::to_string(i)).c_str(), tag.c_str());
        velk_xdmc_global_save(c(), &table);
    };
    auto changeEntries = [&] { // so that the new file differs from its first byte
        velk_xdmc_control_add(c(), "resource-lists", "index", "\"2\"", true, "");
        for (const char* group : {"g1", "g2"})
            velk_xdmc_control_add(c(), "org.openmobilealliance.poc-groups", group, tag.c_str(), true, "sip:g@x");
    };
    struct Case {
        const char* file;
        std::function<void()> writeGood;
        std::function<void()> writeMore;
        const char* failure; // the line that says so
    };
    // The order counts: the second case saves the entry that the first one stored, and the check
    // after the loop relies on the failed store having left that entry at tag "1".
    const Case cases[] = {
        {"resource-lists/index",
         [&] { velk_xdmc_store_document(c(), "resource-lists", "index", "\"1\"", good.c_str(), ""); },
         [&] { velk_xdmc_store_document(c(), "resource-lists", "index", "\"2\"", more.c_str(), ""); },
         "[xdmc_control]: Cannot open that file to write"},
        {"xdmc_control.velk", [&] { velk_xdmc_control_save(c()); },
         [&] {
             changeEntries();
             velk_xdmc_control_save(c());
         },
         "[xdmc_control] Could not open file"},
        {"resource-lists/poc-wapmap", [&] { storeMap(good); }, [&] { storeMap(more); },
         "[xdmc_global]: Cannot open that file to write"},
        {"xdmc_global_control.velk", [&] { saveGlobalTable(1, "old"); }, [&] { saveGlobalTable(3, "new"); },
         "[xdmc_global] Could not open file"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.file);
        const std::string path = core.cacheDir() + "/" + k.file;
        core.onLoop(k.writeGood);
        const std::string before = readWhole(path);
        // An empty file would set the limit to zero and make the comparison below prove nothing.
        ASSERT_FALSE(before.empty());
        LogCapture log;
        {
            // The limit ends with this block, so reading back, logging and the next case's good
            // write are not held to it.
            FileSizeLimit full(before.size());
            core.onLoop(k.writeMore);
        }
        EXPECT_TRUE(log.contains(k.failure));
        // Compared inside EXPECT_TRUE so that a failure prints a size and not tens of thousands of
        // characters.
        EXPECT_TRUE(readWhole(path) == before) << "the good copy became " << readWhole(path).size() << " bytes";
    }
    EXPECT_EQ(readWhole(controlFile()), "resource-lists|index|\"1\"|0|\n");

    // The old core still has the changed entries in memory. A new one knows just what the disk
    // kept.
    core.create("http://127.0.0.1:1/xcap-root");
    core.onLoop([&] {
        EXPECT_EQ(velk_xdmc_control_get_clean_etag(c(), "resource-lists", "index").toStdString(), "\"1\"");
        QByteArray text;
        ASSERT_EQ(velk_xdmc_load_document(c(), "resource-lists", "index", &text), 0);
        EXPECT_TRUE(text.toStdString() == good);
    });
    // Looks for files whose names start with a dot, in the document folder and in the cache folder
    // itself, which a failed write must not leave there.
    for (const char* folder : {"/resource-lists", ""}) {
        const QDir dir(QString::fromStdString(core.cacheDir() + folder));
        const QStringList left = dir.entryList({".*"}, QDir::Files | QDir::Hidden);
        EXPECT_TRUE(left.isEmpty()) << "left behind: " << left.join(", ").toStdString();
    }
}

} // namespace
