#include "core/history.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <fstream>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <set>
#include <string>
#include <thread>
#include <random>
#include <vector>

#include <sys/stat.h>

#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "support/scoped_env.h"
#include "support/seccomp.h"
#include "support/temp_dir.h"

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
    // Files set aside beside the history, name and content.
    std::vector<std::pair<std::string, std::string>> set_aside() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& entry : fs::directory_iterator(folder())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("upload_history.json.unreadable-", 0) == 0)
                out.emplace_back(name, base::files::read_all(entry.path()));
        }
        std::sort(out.begin(), out.end());
        return out;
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
        {"a comma after the last record", "[\n  1,\n]", Json::array(), false},
        {"records without a comma", "[\n  1\n  2\n]", Json::array(), false},
        {"text after the list", "[\n  1\n] x", Json::array(), false},
        {"a lone surrogate", "[\n  \"\\ud800\"\n]", Json::array(), false},
        {"nested beyond the reader's limit", "[" + std::string(513, '[') + std::string(513, ']') + "]", Json::array(), false},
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
            // A new list holding only the new record starts, and the damaged content is kept
            // beside it, byte for byte, for whoever can still recover its records.
            core::history::record_upload(Json{{"new", true}});
            EXPECT_EQ(bytes(), "[\n  {\n    \"new\": true\n  }\n]");
            const auto aside = set_aside();
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_EQ(aside[0].second, c.content);
            EXPECT_TRUE(aside[0].first.ends_with("Z")) << aside[0].first;
            fs::remove(folder() / aside[0].first);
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

TEST(HistoryNoHome, MissingHomeFolderReadsAsEmptyAndARecordSaysItWasNotKept) {
    TempDir tmp;
    const fs::path home = tmp.path() / "gone";
    ScopedEnv var("HOME", home.string());
    EXPECT_EQ(core::history::load_history(), Json::array());
    // A record that returns has been written; one that cannot be says so.
    try {
        core::history::record_upload(1);
        ADD_FAILURE() << "a record with nowhere to go was accepted";
    } catch (const base::Error& e) {
        EXPECT_EQ(e.type_name(), "FileNotFoundError");
    }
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

// Reads parse the kept history after giving up the file, while records go on: every read
// still sees a whole history, one that held each thread's records in their order.
TEST_F(History, ReadsWhileRecordsAreMadeSeeWholeHistories) {
    constexpr int WRITERS = 4;
    constexpr int EACH = 40;
    std::atomic<int> writing{WRITERS};
    std::vector<std::thread> threads;
    std::vector<std::string> faults(WRITERS);
    for (int t = 0; t < WRITERS; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < EACH; ++i) core::history::record_upload(Json{{"t", t}, {"i", i}, {"pad", std::string(200, 'p')}});
            --writing;
        });
        threads.emplace_back([&, t] {
            std::size_t longest = 0;
            while (writing > 0) {
                const Json read = core::history::load_history();
                std::vector<int> next(WRITERS, 0);
                for (const Json& r : read) {
                    const int w = r["t"].get<int>();
                    if (r["i"] != next[w]++ || r["pad"].get<std::string>().size() != 200) faults[t] = "a torn history";
                }
                if (read.size() < longest) faults[t] = "a history that lost records";
                longest = read.size();
            }
        });
    }
    for (auto& th : threads) th.join();
    for (const std::string& f : faults) EXPECT_EQ(f, "");
    EXPECT_EQ(core::history::load_history().size(), static_cast<std::size_t>(WRITERS * EACH));
}

// Bytes this process has handed to write(2) and its kin so far, as the kernel counts them;
// nothing where the kernel keeps no such count.
std::optional<long long> bytes_written() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
        if (key == "wchar:") return value;
    return std::nullopt;
}

Json long_history(int n) {
    Json many = Json::array();
    for (int i = 0; i < n; ++i)
        many.push_back(Json{{"minute", "2026-03-07_23-59-30"}, {"camera", "front"}, {"i", i}, {"size", 31457280}});
    return many;
}

// Records confirmed at once share rewrites: each of 24 of them rewrote a long history on
// its own, and the last waited for all the others. Every call still returns only once its
// record is in the file on disk.
TEST_F(History, RecordsMadeAtOnceShareRewritesAndEachReturnsOnceItsRecordIsInTheFile) {
    seed(base::json::dump(long_history(20000), {.indent = 2}));
    (void)core::history::load_history();
    const std::optional<long long> written_before = bytes_written();

    constexpr int CALLS = 24;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::string> missing(CALLS);
    std::vector<std::thread> threads;
    for (int t = 0; t < CALLS; ++t) {
        threads.emplace_back([&, t] {
            ++ready;
            while (!go) std::this_thread::yield();
            core::history::record_upload(Json{{"burst", t}});
            // Read straight from the disk, not through the store.
            const Json on_disk = base::json::parse(base::files::read_all(file()));
            if (std::find(on_disk.begin(), on_disk.end(), Json{{"burst", t}}) == on_disk.end())
                missing[t] = "record " + std::to_string(t) + " was not in the file when its call returned";
        });
    }
    while (ready < CALLS) std::this_thread::yield();
    go = true;
    for (auto& th : threads) th.join();

    for (const std::string& m : missing) EXPECT_EQ(m, "");
    const Json all = base::json::parse(bytes());
    EXPECT_EQ(bytes(), base::json::dump(all, {.indent = 2})) << "the layout of a history written whole";
    ASSERT_EQ(all.size(), 20000u + CALLS);
    std::set<int> burst;
    for (std::size_t i = 20000; i < all.size(); ++i) burst.insert(all[i]["burst"].get<int>());
    EXPECT_EQ(burst.size(), static_cast<std::size_t>(CALLS));
    EXPECT_EQ(all[19999], long_history(20000)[19999]);
    // Each rewrite writes the whole file. One rewrite for the first call, then the rest
    // gathered while it ran; a busy machine may split them further, but never into one
    // rewrite each.
    const std::optional<long long> written_after = bytes_written();
    if (!written_before || !written_after) GTEST_SKIP() << "no /proc/self/io: the rewrites were not counted";
    const double rewrites = static_cast<double>(*written_after - *written_before) / static_cast<double>(bytes().size());
    EXPECT_LE(rewrites, CALLS / 2) << "whole-file rewrites for " << CALLS << " records";
}

// The parsed history is kept between calls, and a file changed from outside is read again.
// A read(2) made to fail shows which: a call that reads the file fails, one that uses the
// kept copy does not.
TEST_F(History, KeptHistoryServesWhileTheFileIsUnchangedAndAnOutsideChangeIsRead) {
    core::history::record_upload(Json{{"i", 0}});
    core::history::record_upload(Json{{"i", 1}});
    auto without_read = [](const std::function<void()>& fn) { test_support::with_failing_syscall(SYS_read, EIO, fn); };

    without_read([] { core::history::record_upload(Json{{"i", 2}}); });
    Json history;
    without_read([&] { history = core::history::load_history(); });
    EXPECT_EQ(history, base::json::parse(R"([{"i": 0}, {"i": 1}, {"i": 2}])"));

    struct Change {
        const char* why;
        std::function<void()> make;
        Json expected;
    };
    const Change changes[] = {
        {"replaced through a rename", [&] {
             const fs::path other = folder() / "other.json";
             std::ofstream(other, std::ios::binary) << R"([{"outside": 1}])";
             fs::rename(other, file());
         }, base::json::parse(R"([{"outside": 1}, {"i": 3}])")},
        {"written in place", [&] {
             std::ofstream(file(), std::ios::binary | std::ios::app) << " ";
         }, base::json::parse(R"([{"outside": 1}, {"i": 3}, {"i": 3}])")},
        {"removed", [&] { fs::remove(file()); }, base::json::parse(R"([{"i": 3}])")},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.why);
        (void)core::history::load_history();
        c.make();
        const std::string before = fs::exists(file()) ? bytes() : "";
        if (fs::exists(file())) {
            EXPECT_THROW(without_read([] { core::history::record_upload(Json{{"i", 3}}); }), base::OSError);
            EXPECT_EQ(bytes(), before);
        }
        core::history::record_upload(Json{{"i", 3}});
        EXPECT_EQ(core::history::load_history(), c.expected);
        // In the program's layout again, whatever layout the outside writer used.
        EXPECT_EQ(bytes(), base::json::dump(c.expected, {.indent = 2}));
    }
}

// A person who edits the history in an editor that writes in place (same file, same size:
// one digit changed) must see the edit served, and the next record must keep it; only the
// file's times tell this edit from no edit at all.
TEST_F(History, AnEditInPlaceOfTheSameSizeIsReadAndKept) {
    core::history::record_upload(Json{{"camera", "front"}, {"i", 0}});
    core::history::record_upload(Json{{"camera", "front"}, {"i", 1}});
    EXPECT_EQ(core::history::load_history().size(), 2u);
    const std::string before = bytes();
    struct stat kept {};
    ASSERT_EQ(::stat(file().c_str(), &kept), 0);

    // Some time passes between a record and a person's edit, so the clock the file system
    // stamps files with has moved on, as it has for any real edit.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::string edited = before;
    const std::size_t at = edited.rfind("\"front\"");
    ASSERT_NE(at, std::string::npos);
    edited.replace(at, 7, "\"rear_\"");
    {
        // Opened with truncation and written over, as nano or an editor's "save" in place does.
        base::UniqueFd fd(::open(file().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
        ASSERT_TRUE(fd);
        base::files::write_all(fd.get(), edited);
    }
    struct stat now {};
    ASSERT_EQ(::stat(file().c_str(), &now), 0);
    ASSERT_EQ(now.st_ino, kept.st_ino);
    ASSERT_EQ(now.st_size, kept.st_size);

    const Json expected = base::json::parse(R"([{"camera": "front", "i": 0}, {"camera": "rear_", "i": 1}])");
    EXPECT_EQ(core::history::load_history(), expected);
    core::history::record_upload(Json{{"i", 2}});
    Json after = expected;
    after.push_back(Json{{"i", 2}});
    EXPECT_EQ(bytes(), base::json::dump(after, {.indent = 2}));
}

// Whatever layout another writer used, the history reads as its JSON says, and the next
// record writes the whole of it in the program's layout.
TEST_F(History, ARecordRewritesAnyLayoutIntoTheProgramsOwn) {
    std::string deep = "[";
    for (int i = 0; i < 100; ++i) deep += "[";
    deep += "1";
    for (int i = 0; i < 100; ++i) deep += "]";
    deep += "]";
    std::string many_keys = "[{";
    for (int i = 0; i < 70; ++i) many_keys += (i ? ", \"k" : "\"k") + std::to_string(i) + "\": " + std::to_string(i);
    many_keys += "}]";
    const std::string ours = base::json::dump(
        base::json::parse(R"([{"a": "\u00e9\ud83d\ude00\u007f\u0001\n\"\\", "f": 1.5, "big": 18446744073709551615,)"
                          R"( "neg": -9223372036854775808, "e": [], "o": {}, "x": [true, false, null, -0.0, 1e-05]}])"),
        {.indent = 2});
    const std::pair<const char*, std::string> cases[] = {
        {"the program's own, escapes and number kinds included", ours},
        {"one line", R"([{"a":1,"b":[1,2,{}]},"x",[]])"},
        {"blanks around, line breaks of another system", " \r\n[\r\n {\"a\": 1}\r\n]\r\n "},
        {"four blanks", "[\n    {\n        \"a\": 1\n    }\n]"},
        {"escapes the program does not write", R"(["\/", "\u00E9", "\u0041", "\t", "\u000a", "é", "\udc80", "\udcc3\udca9"])"},
        {"a repeated key", R"([{"a": 1, "b": 2, "a": 3}])"},
        {"a repeated key, laid out as the program lays out", "[\n  {\n    \"a\": 1,\n    \"a\": 2\n  }\n]"},
        {"numbers in other forms", R"([1.50, 1E5, -0, 0.0, 1e+16, 0.0001, 100000000000000000000])"},
        {"an empty list with blanks", "[ ]"},
        {"nesting deeper than usual", deep},
        {"an object of many keys", many_keys},
        {"laid out but one element not", "[\n  1,\n  {\"a\":1},\n  2\n]"},
        {"a number that reads as a whole one", "[\n  1.0e1\n]"},
    };
    for (const auto& [why, content] : cases) {
        SCOPED_TRACE(why);
        core::history::clear_history();
        Json expected;
        try {
            expected = base::json::parse(content);
        } catch (const base::ValueError&) {
            continue;  // not JSON after all: the damaged-file test's matter
        }
        seed(content);
        EXPECT_EQ(core::history::load_history(), expected);
        core::history::record_upload(Json{{"new", true}});
        expected.push_back(Json{{"new", true}});
        EXPECT_EQ(bytes(), base::json::dump(expected, {.indent = 2}));
        EXPECT_EQ(core::history::load_history(), expected);
        EXPECT_TRUE(set_aside().empty());
    }
}

// Random values in random layouts: whatever is read is what the reader makes of the text,
// and every rewrite is the writer's layout of it.
TEST_F(History, AnyListInAnyLayoutReadsAndRewritesAsTheReaderAndWriterSay) {
    std::mt19937 random(46);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    std::function<Json(int)> make = [&](int depth) -> Json {
        switch (pick(depth > 3 ? 5 : 7)) {
            case 0: return Json(pick(3) == 0 ? -pick(1000) : pick(1000));
            case 1: return Json(pick(2000) / 8.0 - 100);
            case 2: {
                static const char* pieces[] = {"a", "é", "😀", "\n", "\"", "\\", "/", "\x7f", "\x01", " ", "z9"};
                std::string text;
                for (int i = pick(5); i > 0; --i) text += pieces[pick(11)];
                return Json(text);
            }
            case 3: return pick(2) ? Json(nullptr) : Json(pick(2) == 1);
            case 4: return Json(std::string(static_cast<std::size_t>(pick(3)), 'k'));
            case 5: {
                Json list = Json::array();
                for (int i = pick(4); i > 0; --i) list.push_back(make(depth + 1));
                return list;
            }
            default: {
                Json object = Json::object();
                for (int i = pick(4); i > 0; --i) object[std::string(1, static_cast<char>('a' + pick(6)))] = make(depth + 1);
                return object;
            }
        }
    };
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Json history = Json::array();
        for (int i = pick(5); i > 0; --i) history.push_back(make(0));
        const int layout = pick(4);
        std::string text = layout == 0   ? base::json::dump(history)
                           : layout == 1 ? base::json::dump(history, {.indent = 2})
                           : layout == 2 ? base::json::dump(history, {.indent = 1, .ascii_only = false})
                                         : base::json::dump(history, {.indent = 2, .ascii_only = false});
        core::history::clear_history();
        seed(text);
        const Json read = base::json::parse(text);
        ASSERT_EQ(core::history::load_history(), read);
        core::history::record_upload(Json(round));
        Json expected = read;
        expected.push_back(round);
        ASSERT_EQ(bytes(), base::json::dump(expected, {.indent = 2})) << text;
    }
}

// A FIFO or a link to an endless device at the history's path would hold the call, and
// every record, read and clear queued behind it, for good. Each call fails at once instead,
// and leaves whatever is there alone. Run in a child that an alarm ends, so a call that
// hangs fails the test rather than stopping the run.
TEST_F(History, AFifoOrALinkAtThePathFailsEachCallAtOnce) {
    struct Case {
        const char* why;
        std::function<void()> plant;
        int err;
    };
    const Case cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }, EINVAL},
        {"a link to an endless device", [&] { fs::create_symlink("/dev/zero", file()); }, ELOOP},
        {"a link to a list", [&] {
             std::ofstream(folder() / "elsewhere.json") << "[1]";
             fs::create_symlink(folder() / "elsewhere.json", file());
         }, ELOOP},
    };
    fs::create_directories(folder());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        core::history::clear_history();
        c.plant();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::alarm(10);
            int failures = 0;
            for (auto call : {std::function<void()>([] { (void)core::history::load_history(); }),
                              std::function<void()>([] { core::history::record_upload(Json{{"i", 1}}); })}) {
                try {
                    call();
                } catch (const base::OSError& e) {
                    if (e.error_number() == c.err && std::string(e.what()).find("upload_history.json") != std::string::npos)
                        ++failures;
                }
            }
            ::_exit(failures == 2 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << (WIFSIGNALED(status) ? "the call hung" : "a call did not fail with the expected error");
        EXPECT_TRUE(fs::is_symlink(file()) || fs::is_fifo(file()));
        // Clearing removes what was planted, and the history starts afresh.
        core::history::clear_history();
        core::history::record_upload(Json{{"i", 1}});
        EXPECT_EQ(core::history::load_history(), base::json::parse(R"([{"i": 1}])"));
    }
}

// A passing failure to read an intact history must not count as an empty one: the next
// record would replace every record with itself, and the page would upload again what the
// lost records said was done. The call fails with the system's word and the file stays.
TEST_F(History, APassingReadErrorFailsTheCallAndLeavesEveryRecord) {
    struct Case {
        const char* why;
        long syscall;
        int err;
        const char* type;
    };
    const Case cases[] = {
        {"permission refused for a moment", SYS_openat, EACCES, "PermissionError"},
        {"an input/output error on the disk", SYS_read, EIO, "OSError"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        core::history::clear_history();
        core::history::record_upload(Json{{"i", 0}});
        core::history::record_upload(Json{{"i", 1}});
        // Changed from outside, so the next call must read it.
        std::ofstream(file(), std::ios::binary | std::ios::app) << "\n";
        const std::string outside = bytes();

        for (auto call : {std::function<void()>([] { core::history::record_upload(Json{{"i", 2}}); }),
                          std::function<void()>([] { (void)core::history::load_history(); })}) {
            try {
                test_support::with_failing_syscall(c.syscall, c.err, call);
                ADD_FAILURE() << "the call succeeded";
            } catch (const base::OSError& e) {
                EXPECT_EQ(e.type_name(), c.type);
                EXPECT_EQ(e.error_number(), c.err);
                EXPECT_NE(std::string(e.what()).find("upload_history.json"), std::string::npos) << e.what();
            }
            EXPECT_EQ(bytes(), outside);
        }
        EXPECT_TRUE(set_aside().empty());
        core::history::record_upload(Json{{"i", 2}});
        EXPECT_EQ(core::history::load_history(), base::json::parse(R"([{"i": 0}, {"i": 1}, {"i": 2}])"));
    }
}

// The call rename(3) makes: rename itself where the machine has it, renameat elsewhere.
#ifdef SYS_rename
constexpr long RENAME_CALL = SYS_rename;
#else
constexpr long RENAME_CALL = SYS_renameat;
#endif

// A call that returns has its record on disk. One whose rewrite fails says so, and its
// record is not written later by the next rewrite either (the page may send it again).
TEST_F(History, ARecordWhoseRewriteFailsFailsItsCallAndIsNotKept) {
    struct Case {
        const char* why;
        long syscall;
        int err;
        const char* type;
    };
    const Case cases[] = {
        {"the disk refuses the flush", SYS_fsync, EIO, "OSError"},
        {"the rename is refused", RENAME_CALL, EACCES, "PermissionError"},
    };
    core::history::record_upload(Json{{"i", 0}});
    int next = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string before = bytes();
        try {
            test_support::with_failing_syscall(c.syscall, c.err, [] { core::history::record_upload(Json{{"lost", true}}); });
            ADD_FAILURE() << "a record that was not written was reported as kept";
        } catch (const base::OSError& e) {
            EXPECT_EQ(e.type_name(), c.type);
        }
        EXPECT_EQ(bytes(), before);
        core::history::record_upload(Json{{"i", next++}});
    }
    EXPECT_EQ(core::history::load_history(), base::json::parse(R"([{"i": 0}, {"i": 1}, {"i": 2}])"));
    EXPECT_EQ(bytes(), base::json::dump(core::history::load_history(), {.indent = 2}));
}

// Two damaged files set aside within the same second both stay.
TEST_F(History, DamagedFilesSetAsideOneAfterTheOtherAreAllKept) {
    for (const char* damaged : {"[{\"a\": 1},", "[{\"b\": 2"}) {
        seed(damaged);
        core::history::record_upload(Json{{"new", true}});
    }
    const auto aside = set_aside();
    ASSERT_EQ(aside.size(), 2u);
    std::set<std::string> contents{aside[0].second, aside[1].second};
    EXPECT_EQ(contents, (std::set<std::string>{"[{\"a\": 1},", "[{\"b\": 2"}));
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
// file reads as no history, and the next record sets it aside and starts a new one, so
// the page would show every earlier upload as gone.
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
