#include "core/history.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "support/temp_dir.h"
#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;
using base::Json;
using test_support::ScopedEnv;
using test_support::TempDir;

class History : public ::testing::Test {
protected:
    fs::path folder() const { return home_.path() / ".tavlin"; }
    fs::path file() const { return folder() / "upload_history.json"; }
    std::string bytes() const { return base::files::read_all(file()); }
    void seed(const std::string& content) {
        fs::create_directories(folder());
        std::ofstream(file(), std::ios::binary) << content;
    }

    TempDir home_;
    ScopedEnv home_var_{"HOME", home_.path().string()};
};

TEST_F(History, FirstRecordsWrittenByteForByte) {
    // No file yet: an empty list, and the per-user folder now exists.
    EXPECT_EQ(core::history::load_history(), Json::array());
    EXPECT_TRUE(fs::is_directory(folder()));

    const Json first = base::json::parse(
        R"({"name": "é", "n": 1, "f": 5.0, "e": [], "o": {}, "astral": "😀",)"
        R"( "big": 18446744073709551615, "neg": -9223372036854775808, "tiny": 1e-05})");
    core::history::record_upload(first);
    EXPECT_EQ(bytes(),
              "[\n"
              "  {\n"
              "    \"name\": \"\\u00e9\",\n"
              "    \"n\": 1,\n"
              "    \"f\": 5.0,\n"
              "    \"e\": [],\n"
              "    \"o\": {},\n"
              "    \"astral\": \"\\ud83d\\ude00\",\n"
              "    \"big\": 18446744073709551615,\n"
              "    \"neg\": -9223372036854775808,\n"
              "    \"tiny\": 1e-05\n"
              "  }\n"
              "]");

    // Any JSON value is stored as given; the second record keeps the first intact.
    core::history::record_upload("second");
    EXPECT_TRUE(bytes().ends_with("    \"tiny\": 1e-05\n  },\n  \"second\"\n]")) << bytes();

    const Json back = core::history::load_history();
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].dump(), first.dump());  // same keys, order and number kinds
    EXPECT_TRUE(back[0]["f"].is_number_float());
    EXPECT_TRUE(back[0]["n"].is_number_integer());
    EXPECT_EQ(back[0]["name"], "é");
}

TEST_F(History, DamagedOrForeignFile) {
    struct Case {
        const char* why;
        std::string content;
        Json loaded;          // what load_history returns
        bool record_refused;  // record_upload throws and leaves the file as it was
    };
    const Case cases[] = {
        {"not JSON", "[{\"a\": 1},", Json::array(), false},
        {"empty file (a crash of an older build)", "", Json::array(), false},
        {"not UTF-8", "[\"\xff\"]", Json::array(), false},
        {"byte-order mark", "\xEF\xBB\xBF[]", Json::array(), false},
        {"an object", "{\"a\": 1}", Json{{"a", 1}}, true},
        {"a number", "7", Json(7), true},
        {"null", "null", Json(nullptr), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        seed(c.content);
        EXPECT_EQ(core::history::load_history(), c.loaded);
        if (c.record_refused) {
            try {
                core::history::record_upload(Json{{"new", true}});
                ADD_FAILURE() << "record_upload accepted a non-list history";
            } catch (const base::Error& e) {
                EXPECT_EQ(e.type_name(), "AttributeError");
            }
            EXPECT_EQ(bytes(), c.content);
        } else {
            // The damaged content is replaced by a list holding only the new record.
            core::history::record_upload(Json{{"new", true}});
            EXPECT_EQ(bytes(), "[\n  {\n    \"new\": true\n  }\n]");
        }
    }
    seed("{}");
    try {
        core::history::record_upload(1);
        ADD_FAILURE() << "no error";
    } catch (const base::Error& e) {
        EXPECT_STREQ(e.what(), "'dict' object has no attribute 'append'");
    }
}

TEST_F(History, ClearWithAndWithoutFile) {
    core::history::clear_history();  // nothing there: no error
    core::history::record_upload(1);
    ASSERT_TRUE(fs::exists(file()));
    core::history::clear_history();
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(core::history::load_history(), Json::array());
}

TEST(HistoryNoHome, MissingHomeFolderIsSwallowedAndNotCreated) {
    TempDir tmp;
    const fs::path home = tmp.path() / "gone";
    ScopedEnv var("HOME", home.string());
    EXPECT_EQ(core::history::load_history(), Json::array());
    EXPECT_NO_THROW(core::history::record_upload(1));
    EXPECT_NO_THROW(core::history::clear_history());
    // Only the per-user folder is ever created, never the home folder above it.
    EXPECT_FALSE(fs::exists(home));
}

TEST_F(History, ConcurrentRecordsAreAllKept) {
    constexpr int THREADS = 16;
    constexpr int EACH = 20;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < EACH; ++i) core::history::record_upload(Json{{"t", t}, {"i", i}});
        });
    }
    for (auto& th : threads) th.join();

    const Json all = core::history::load_history();
    ASSERT_EQ(all.size(), static_cast<std::size_t>(THREADS * EACH));
    std::set<std::pair<int, int>> seen;
    std::vector<int> last(THREADS, -1);
    for (const Json& r : all) {
        const int t = r["t"].get<int>();
        const int i = r["i"].get<int>();
        seen.emplace(t, i);
        EXPECT_GT(i, last[t]) << "records of one thread must stay in their order";
        last[t] = i;
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(THREADS * EACH));
}

// However long it grows, the history keeps every record: a trimmed one would let the page
// upload footage again that it had already sent.
TEST_F(History, IsNeverTrimmed) {
    Json many = Json::array();
    for (int i = 0; i < 5000; ++i) many.push_back(Json{{"i", i}});
    seed(many.dump());
    core::history::record_upload(Json{{"i", 5000}});
    const Json all = core::history::load_history();
    ASSERT_EQ(all.size(), 5001u);
    EXPECT_EQ(all.front(), (Json{{"i", 0}}));
    EXPECT_EQ(all.back(), (Json{{"i", 5000}}));
}

// JSON has no infinities and the reader refuses them; written, one would make the whole
// history read as empty and the next record would replace it.
TEST_F(History, ARecordWithANonFiniteNumberIsRefusedAndNothingIsLost) {
    core::history::record_upload(Json{{"name", "kept"}});
    const std::string before = bytes();
    const std::string huge_integer = "1" + std::string(309, '0');
    for (const std::string& text :
         {std::string(R"({"speed": 1e999})"), R"({"n": )" + huge_integer + "}", std::string(R"({"a": [1, {"b": -1e999}]})")}) {
        SCOPED_TRACE(text);
        const Json record = base::json::parse(text);  // as the bridge receives it from the page
        try {
            core::history::record_upload(record);
            ADD_FAILURE() << "recorded";
        } catch (const base::Error& e) {
            EXPECT_EQ(e.type_name(), "ValueError");
            EXPECT_NE(std::string(e.what()).find("not JSON compliant"), std::string::npos) << e.what();
        }
        EXPECT_EQ(bytes(), before);
    }
    core::history::record_upload(Json{{"name", "after"}, {"f", 1.5}});
    EXPECT_EQ(core::history::load_history(), base::json::parse(R"([{"name": "kept"}, {"name": "after", "f": 1.5}])"));
}

// Each killed writer may leave its temp file; the next write removes them, and only those.
TEST_F(History, TempFilesOfKilledWritersAreRemovedAtTheNextRecord) {
    core::history::record_upload(Json{{"i", 0}});
    const std::string pad(512 * 1024, 'x');
    int killed = 0;
    for (int round = 0; round < 30; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (;;) core::history::record_upload(Json{{"pad", pad}});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + round % 7 * 3));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        ++killed;
        core::history::clear_history();
        core::history::record_upload(Json{{"i", 0}});
    }
    auto temps = [&] {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(folder()))
            if (entry.path().filename().string().rfind(".upload_history.json.", 0) == 0)
                out.push_back(entry.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    };
    // Left now by a writer that is still at work (this process, holding its lock), and by
    // other names: both stay.
    const fs::path live = folder() / ".upload_history.json.live0000.tmp";
    std::ofstream(live) << "[]";
    base::UniqueFd held(::open(live.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    std::ofstream(folder() / ".deletion_pending.json.abcdefgh.tmp") << "{}";
    std::ofstream(folder() / ".upload_history.json.abcdefgh.tmp.keep") << "x";
    // One a killed writer left for sure, as a crash between create and rename does.
    std::ofstream(folder() / ".upload_history.json.dead0000.tmp") << "[";

    core::history::record_upload(Json{{"i", 1}});
    EXPECT_EQ(temps(), (std::vector<std::string>{".upload_history.json.abcdefgh.tmp.keep",
                                                  ".upload_history.json.live0000.tmp"}))
        << killed << " writers killed";
    EXPECT_TRUE(fs::exists(folder() / ".deletion_pending.json.abcdefgh.tmp"));
    EXPECT_EQ(core::history::load_history(), base::json::parse(R"([{"i": 0}, {"i": 1}])"));
}

// A writer killed at any moment leaves the old or the new history, never a cut one: a cut
// file reads as an empty list and the next record would wipe the whole history.
TEST_F(History, KilledWriterLeavesOldOrNewFile) {
    const std::string pad(256 * 1024, 'x');
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        core::history::clear_history();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int i = 0;; ++i) core::history::record_upload(Json{{"i", i}, {"pad", pad}});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + round * 15));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));

        if (!fs::exists(file())) continue;  // killed before its first rename
        Json history;
        ASSERT_NO_THROW(history = base::json::parse(bytes())) << "cut file of " << fs::file_size(file()) << " bytes";
        ASSERT_TRUE(history.is_array());
        for (std::size_t i = 0; i < history.size(); ++i) {
            EXPECT_EQ(history[i]["i"], static_cast<int>(i));
            EXPECT_EQ(history[i]["pad"], pad);
        }
    }
}

}  // namespace
