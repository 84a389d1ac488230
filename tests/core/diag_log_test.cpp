#include "core/diag_log.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <csignal>

#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/unicode.h"
#include "core/logsafe.h"
#include "core/oauth_bridge.h"
#include "support/selected_os.h"
#include "support/temp_dir.h"
#include "support/scoped_env.h"
#include "kit/log.h"

namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::SelectedOs;
using test_support::TempDir;

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

ino_t inode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_ino;
}

// Bytes this process has read through read(2) and its kin so far.
std::uint64_t bytes_read() {
    std::ifstream in("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (in >> key >> value) {
        if (key == "rchar:") return value;
    }
    ADD_FAILURE() << "no rchar in /proc/self/io";
    return 0;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        lines.push_back(text.substr(start, nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return lines;
}

const std::regex STAMP("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d  ");

// A fresh HOME for each test; the log is $HOME/.tavlin/startup.log.
class DiagLog : public ::testing::Test {
protected:
    fs::path folder() const { return home_.path() / ".tavlin"; }
    fs::path log() const { return folder() / "startup.log"; }
    std::string content() const { return base::files::read_all(log()); }
    void seed(const std::string& bytes, unsigned mode) {
        fs::create_directories(folder());
        std::ofstream(log(), std::ios::binary) << bytes;
        ::chmod(log().c_str(), mode);
    }

    TempDir home_;
    ScopedEnv home_var_{"HOME", home_.path().string()};
};

TEST_F(DiagLog, EntryFormatModesAndRedaction) {
    core::diag_log::diag("start argv=['/opt/tavlin', 'pelmo://app-open?oid=7&resetPassCode=99&username=ana']");
    core::diag_log::diag("second");
    std::vector<std::string> lines = lines_of(content());
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines) EXPECT_TRUE(std::regex_search(line, STAMP)) << line;
    EXPECT_EQ(lines[0].substr(21),
              "start argv=['/opt/tavlin', 'pelmo://app-open?oid=***&resetPassCode=***&username=ana']");
    EXPECT_EQ(lines[1].substr(21), "second");
    EXPECT_EQ(content().back(), '\n');
    EXPECT_EQ(mode_of(folder()), 0700u);
    EXPECT_EQ(mode_of(log()), 0600u);
}

TEST_F(DiagLog, EveryEntryReappliesModes) {
    seed("", 0644);
    ::chmod(folder().c_str(), 0755);
    core::diag_log::diag("x");
    EXPECT_EQ(mode_of(folder()), 0700u);
    EXPECT_EQ(mode_of(log()), 0600u);
}

TEST_F(DiagLog, MultiLineMessageContinuesWithoutStamp) {
    core::diag_log::diag("STARTUP FAILED:\nTraceback:\n  RuntimeError('boom')\n");
    std::string text = content();
    ASSERT_GE(text.size(), 21u);
    EXPECT_EQ(text.substr(19), "  STARTUP FAILED:\nTraceback:\n  RuntimeError('boom')\n\n");
}

TEST_F(DiagLog, BytesThatAreNotUtf8KeepTheLogScrubbable) {
    core::diag_log::diag("forwarding pelmo://app-open?code=se\xFF" "cret&x=\xC3 end");
    std::string text = content();
    EXPECT_TRUE(base::unicode::is_valid_utf8(text));
    EXPECT_NE(text.find("code=***&x=\xEF\xBF\xBD end"), std::string::npos) << text;

    // An older build's unmasked line later on still gets masked by the scrub.
    std::ofstream(log(), std::ios::binary | std::ios::app) << "2020-01-01T00:00:00  code=leak\n";
    core::diag_log::scrub_existing_log();
    EXPECT_EQ(content().find("leak"), std::string::npos);
}

// A page can hand the log megabytes in one call, and masking costs time and memory with
// the length; an entry keeps a bounded head, says how much it left out, and shows no piece
// of a value that ran on past the cut, whichever writer and form.
TEST_F(DiagLog, HugeMessageKeepsABoundedHeadAndSaysHowMuchWasCut) {
    const std::string secret(5 << 20, 'S');
    const std::string quoted_key = "{'password': '" + secret + "'}";
    const std::string url_form = "[frontend] pelmo://app-open?code=" + secret;
    core::diag_log::diag(quoted_key);
    ::testing::internal::CaptureStdout();
    core::diag_log::tagged_log("[oauth_bridge] ", url_form);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    const std::vector<std::string> lines = lines_of(content());
    ASSERT_EQ(lines.size(), 2u);
    const std::regex cut_note(" \\[cut: (\\d+) more bytes not kept\\]$");
    const std::size_t sizes[] = {quoted_key.size(), url_form.size()};
    for (std::size_t i = 0; i < 2; ++i) {
        const std::string& line = lines[i];
        EXPECT_LT(line.size(), 1u << 20);
        EXPECT_EQ(line.find("SS"), std::string::npos) << line.substr(0, 200);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, cut_note)) << line.substr(0, 200);
        const std::size_t cut = std::stoul(m[1]);
        EXPECT_GT(cut, sizes[i] - (1u << 20));
        EXPECT_LT(cut, sizes[i]);
    }
    EXPECT_EQ(lines[0].substr(21, 15), "{'password': '*");
    EXPECT_EQ(lines[1].substr(21), "[oauth_bridge] [frontend] pelmo://app-open?code=***" +
                                       lines[1].substr(lines[1].find(" [cut: ")));
    EXPECT_EQ(printed, lines[1].substr(21) + "\n");

    // The scrub at the next start finds nothing more to do in such an entry.
    const std::string before = content();
    core::diag_log::scrub_existing_log();
    EXPECT_EQ(content(), before);
}

TEST_F(DiagLog, ConcurrentEntriesNeverTear) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            std::string msg(200, static_cast<char>('a' + t));
            for (int i = 0; i < 50; ++i) core::diag_log::diag(msg);
        });
    }
    for (auto& th : threads) th.join();
    std::vector<std::string> lines = lines_of(content());
    ASSERT_EQ(lines.size(), 400u);
    for (const std::string& line : lines) {
        ASSERT_TRUE(std::regex_search(line, STAMP)) << line;
        std::string body = line.substr(21);
        ASSERT_EQ(body, std::string(200, body[0]));
    }
}

TEST_F(DiagLog, FolderThatCannotBeMadeLosesEntriesQuietly) {
    std::ofstream(home_.path() / ".tavlin") << "a file where the folder should be";
    EXPECT_NO_THROW(core::diag_log::diag("lost"));
    EXPECT_NO_THROW(core::diag_log::scrub_existing_log());
    EXPECT_THROW(core::diag_log::prepared_diag_log_path(), base::OSError);
    EXPECT_TRUE(fs::is_regular_file(home_.path() / ".tavlin"));
}

TEST_F(DiagLog, ScrubWithoutLogOnlyMakesTheFolder) {
    core::diag_log::scrub_existing_log();
    EXPECT_TRUE(fs::is_directory(folder()));
    EXPECT_EQ(mode_of(folder()), 0700u);
    EXPECT_FALSE(fs::exists(log()));
}

TEST_F(DiagLog, ScrubLeavesCleanLogAlone) {
    const std::string clean = "2024-01-01T10:00:00  start argv=['x']\n2024-01-01T10:00:01  code=***\n";
    seed(clean, 0644);
    ino_t before = inode_of(log());
    core::diag_log::scrub_existing_log();
    EXPECT_EQ(content(), clean);
    EXPECT_EQ(mode_of(log()), 0644u);
    EXPECT_EQ(inode_of(log()), before);
}

TEST_F(DiagLog, ScrubMasksOldTokensOnceAndRestrictsMode) {
    seed("2024-01-01T10:00:00  forwarding signinwithapple://cb?code=abc&state=S\n"
         "2024-01-01T10:00:01  {'password': 'pw'}\n",
         0644);
    core::diag_log::scrub_existing_log();
    EXPECT_EQ(content(),
              "2024-01-01T10:00:00  forwarding signinwithapple://cb?code=***&state=S\n"
              "2024-01-01T10:00:01  {'password': '***'}\n");
    EXPECT_EQ(mode_of(log()), 0600u);
    ino_t after_first = inode_of(log());
    core::diag_log::scrub_existing_log();
    EXPECT_EQ(inode_of(log()), after_first);
}

TEST_F(DiagLog, ScrubMasksSecretsAnOlderBuildWroteEncoded) {
    seed("2024-01-01T10:00:00  start argv=['x', 'pelmo://app-open?oid%3D7%26resetPassCode%253DTAIL%2520x']\n"
         "2024-01-01T10:00:01  kept as written: a%20b\n",
         0644);
    core::diag_log::scrub_existing_log();
    const std::string text = content();
    EXPECT_EQ(text.find("TAIL"), std::string::npos) << text;
    EXPECT_NE(text.find("\n2024-01-01T10:00:01  kept as written: a%20b\n"), std::string::npos) << text;
}

// Entries are appended through a linked log, so the scrub must mask the file they
// really went to; replacing the link by a masked copy would leave every old token in
// the real file and send later entries elsewhere.
TEST_F(DiagLog, ScrubMasksTheRealFileBehindALinkedLog) {
    TempDir elsewhere;
    const fs::path real = elsewhere.path() / "kept.log";
    std::ofstream(real, std::ios::binary) << "2024-01-01T10:00:00  code=abc\n";
    fs::create_directories(folder());
    fs::create_symlink(real, log());
    core::diag_log::scrub_existing_log();
    EXPECT_TRUE(fs::is_symlink(log()));
    EXPECT_EQ(base::files::read_all(real), "2024-01-01T10:00:00  code=***\n");
    EXPECT_EQ(mode_of(real), 0600u);
}

// A start reads and masks what was written since the last scrub, not the whole log, and
// still masks what an older build appended meanwhile.
TEST_F(DiagLog, ScrubReadsOnlyWhatWasWrittenSinceTheLastOne) {
    std::string old;
    while (old.size() < (std::size_t{16} << 20)) old += "2024-01-01T10:00:00  [oauth_bridge] [frontend] a plain line\n";
    seed(old, 0600);
    core::diag_log::scrub_existing_log();  // this start pays for the whole log once
    EXPECT_TRUE(content() == old);

    core::diag_log::diag("entry of a later start");
    std::uint64_t before = bytes_read();
    core::diag_log::scrub_existing_log();
    EXPECT_LT(bytes_read() - before, 64u * 1024);
    const std::string with_entry = content();
    EXPECT_EQ(with_entry.size(), old.size() + 44);

    std::ofstream(log(), std::ios::binary | std::ios::app) << "2024-01-01T10:00:02  forwarding signinwithapple://cb?code=abc&state=S\n";
    core::diag_log::scrub_existing_log();
    EXPECT_TRUE(content() == with_entry + "2024-01-01T10:00:02  forwarding signinwithapple://cb?code=***&state=S\n");
    before = bytes_read();
    core::diag_log::scrub_existing_log();
    EXPECT_LT(bytes_read() - before, 64u * 1024);
}

// Where the log no longer is what the last scrub saw, the next one masks it whole.
TEST_F(DiagLog, ScrubMasksTheWholeLogWhereTheMarkNoLongerFits) {
    std::string clean;
    for (int i = 0; i < 200; ++i) clean += "2024-01-01T10:00:00  step " + std::to_string(i) + " code=***\n";
    const std::size_t near_end = clean.size() - 20;  // inside the bytes the mark hashes
    struct Case {
        const char* what;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"the log shrank", [&] { seed("2024-01-01T10:00:00  code=abc\n", 0600); }},
        {"another file took its place",
         [&] { base::files::write_replace(log(), "2024-01-01T10:00:00  code=abc\n" + clean, 0600); }},
        {"rewritten in place before the mark",
         [&] {
             std::fstream f(log(), std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(static_cast<std::streamoff>(clean.rfind("code=***", near_end)));
             f << "code=abc";
         }},
        {"a mark that is not one",
         [&] {
             std::fstream f(log(), std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(static_cast<std::streamoff>(clean.find("code=***")));
             f << "code=abc";
             f.close();
             std::ofstream(folder() / "startup.log.scrubbed") << "1 x";
         }},
    };
    for (const Case& c : cases) {
        seed(clean, 0600);
        fs::remove(folder() / "startup.log.scrubbed");
        core::diag_log::scrub_existing_log();
        ASSERT_TRUE(fs::exists(folder() / "startup.log.scrubbed")) << c.what;
        c.change();
        core::diag_log::scrub_existing_log();
        EXPECT_EQ(content().find("abc"), std::string::npos) << c.what;
    }
}

// The mark a scrub that had read the log up to its end would leave: its device and inode,
// its length, and the hash of the bytes before that.
std::string mark_for(const fs::path& log, const std::string& form = "2 " + std::string(core::logsafe::MASKER_VERSION)) {
    struct stat st {};
    ::stat(log.c_str(), &st);
    const std::string bytes = base::files::read_all(log);
    return form + " " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " + std::to_string(bytes.size()) +
           " " + base::hash::sha256_hex(std::string_view(bytes).substr(bytes.size() > 4096 ? bytes.size() - 4096 : 0)) +
           "\n";
}

// A log whose first line holds a secret that a scrub starting at its end would never see.
std::string secret_then_plain_lines() {
    std::string text = "2024-01-01T10:00:00  forwarding signinwithapple://cb?code=abc&state=S\n";
    for (int i = 0; i < 200; ++i) text += "2024-01-01T10:00:01  step " + std::to_string(i) + " of a long plain run\n";
    return text;
}

// Whatever stands where the mark belongs is read only if it is a small regular file of
// its own: a FIFO held every start before its window, a huge file cost seconds and its
// size in memory, a link could lend another file's word. Each means no mark, and the log
// is scrubbed whole.
TEST_F(DiagLog, AMarkThatIsNoSmallRegularFileMeansTheWholeLogIsScrubbed) {
    const fs::path mark = folder() / "startup.log.scrubbed";
    const TempDir elsewhere;
    struct Case {
        const char* what;
        std::function<void(const std::string& text)> plant;
        bool honoured;  // the mark counts: the scrub starts at its end
    };
    std::atomic<bool> scrubbed{false};
    std::thread feeder;
    const Case cases[] = {
        {"a mark of its own (the control)", [&](const std::string& text) { std::ofstream(mark) << text; }, true},
        {"a link to one",
         [&](const std::string& text) {
             std::ofstream(elsewhere.path() / "mark") << text;
             fs::create_symlink(elsewhere.path() / "mark", mark);
         },
         false},
        {"a folder", [&](const std::string&) { fs::create_directories(mark / "sub"); }, false},
        {"200 MB that begin with one",
         [&](const std::string& text) {
             std::ofstream(mark) << text;
             fs::resize_file(mark, 200u << 20);  // sparse: costs no disk
         },
         false},
        {"a FIFO a writer feeds one",
         [&](const std::string& text) {
             ASSERT_EQ(::mkfifo(mark.c_str(), 0600), 0);
             // Held open (for reading too, so the bytes stay) until the scrub is over, or
             // for two seconds: a reader that waits for the end of the FIFO then gets it.
             base::UniqueFd fd(::open(mark.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
             ASSERT_TRUE(fd);
             base::files::write_all(fd.get(), text);
             feeder = std::thread([fd = std::move(fd), &scrubbed]() mutable {
                 for (int i = 0; i < 200 && !scrubbed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
             });
         },
         false},
    };
    for (const Case& c : cases) {
        seed(secret_then_plain_lines(), 0600);
        fs::remove_all(mark);
        const std::string text = mark_for(log());
        scrubbed = false;
        c.plant(text);
        core::diag_log::scrub_existing_log();
        scrubbed = true;
        if (feeder.joinable()) feeder.join();
        if (c.honoured) {
            EXPECT_NE(content().find("code=abc"), std::string::npos) << c.what << ": the mark was not honoured";
        } else {
            EXPECT_EQ(content().find("code=abc"), std::string::npos) << c.what << ": the log was not scrubbed whole";
            EXPECT_NE(content().find("code=***&state=S"), std::string::npos) << c.what;
        }
        fs::remove_all(mark);
    }
}

// A mark that an older masker wrote (its form before the masker's version, or another
// version) vouches for nothing this masker would see: the log is scrubbed whole once.
TEST_F(DiagLog, AMarkOfAnotherMaskerMeansOneWholeScrub) {
    const std::string old_lines = "2024-01-01T10:00:00  [oauth_bridge] [frontend] {\"m\":\"x\\ncode=S1\"}\n"
                                  "2024-01-01T10:00:01  [kit] ERROR bridge call x failed: ValueError('a/\\ncode=S2')\n";
    const std::string masked = "2024-01-01T10:00:00  [oauth_bridge] [frontend] {\"m\":\"x\\ncode=***\"}\n"
                               "2024-01-01T10:00:01  [kit] ERROR bridge call x failed: ValueError('a/\\ncode=***')\n";
    const fs::path mark = folder() / "startup.log.scrubbed";
    struct Case {
        const char* what;
        std::string form;
        bool honoured;
    };
    const Case cases[] = {
        {"this masker's mark (the control)", "2 " + std::string(core::logsafe::MASKER_VERSION), true},
        {"the form before the masker's version", "1", false},
        {"another masker's version", "2 0", false},
    };
    for (const Case& c : cases) {
        seed(old_lines, 0600);
        std::ofstream(mark) << mark_for(log(), c.form);
        core::diag_log::scrub_existing_log();
        EXPECT_EQ(content(), c.honoured ? old_lines : masked) << c.what;
        // Scrubbed once: the mark it leaves is this masker's, and the next start reads nothing.
        core::diag_log::scrub_existing_log();
        EXPECT_EQ(content(), c.honoured ? old_lines : masked) << c.what;
        EXPECT_EQ(base::files::read_all(mark).rfind("2 " + std::string(core::logsafe::MASKER_VERSION) + " ", 0), 0u) << c.what;
    }
}

// What this build's writers append right at the mark is masked already: the mark moves
// behind it, and the next start has nothing to read. Text appended by anyone else stays
// behind the mark, and so does whatever is written after it, until a scrub has masked it.
TEST_F(DiagLog, WritersMoveTheMarkPastTheirOwnEntriesOnly) {
    const fs::path mark = folder() / "startup.log.scrubbed";
    const auto mark_offset = [&] {
        std::istringstream in(base::files::read_all(mark));
        std::string form, masker;
        std::uint64_t dev = 0, ino = 0, offset = 0;
        in >> form >> masker >> dev >> ino >> offset;
        return offset;
    };
    // A new log: its first entry begins at 0, with nothing before it to vouch for.
    core::diag_log::diag("first code=S1");
    core::diag_log::tagged_log("[oauth_bridge] ", "[frontend] {\"m\":\"x\\ncode=S2\"}");
    ASSERT_TRUE(fs::exists(mark));
    EXPECT_EQ(mark_offset(), fs::file_size(log()));
    const std::string written = content();
    std::ofstream(log(), std::ios::binary | std::ios::app) << "2024-01-01T10:00:00  foreign code=S3\n";
    core::diag_log::diag("after the foreign line");
    EXPECT_EQ(mark_offset(), written.size());
    std::uint64_t before = bytes_read();
    core::diag_log::scrub_existing_log();
    EXPECT_EQ(content().find("S3"), std::string::npos);
    EXPECT_EQ(mark_offset(), fs::file_size(log()));
    core::diag_log::diag("one more");
    EXPECT_EQ(mark_offset(), fs::file_size(log()));
    before = bytes_read();
    core::diag_log::scrub_existing_log();
    EXPECT_LT(bytes_read() - before, 16u * 1024);
}

// A line of an older build longer than any entry this build writes is cut as an entry is
// cut, its head masked as if a value the cut runs into went on; the lines around it stay.
TEST_F(DiagLog, ALineLongerThanAnyEntryIsCutAsAnEntryIs) {
    const std::string before = "2024-01-01T10:00:00  before code=S1\n";
    const std::string after = "2024-01-01T10:00:02  after\n";
    const std::string plain_long = "2024-01-01T10:00:01  plain " + std::string(3 << 20, 'a') + "\n";
    const std::string quoted_long = "2024-01-01T10:00:01  {'password': '" + std::string(600 << 10, 'p') + "'}\n";
    for (const std::string& long_line : {plain_long, quoted_long}) {
        seed(before + long_line + after, 0600);
        fs::remove(folder() / "startup.log.scrubbed");
        core::diag_log::scrub_existing_log();
        const std::vector<std::string> lines = lines_of(content());
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0] + "\n", "2024-01-01T10:00:00  before code=***\n");
        EXPECT_EQ(lines[2] + "\n", after);
        EXPECT_LE(lines[1].size(), core::logsafe::MAX_ENTRY_BYTES + 64);
        EXPECT_NE(lines[1].find(" more bytes not kept]"), std::string::npos);
        EXPECT_EQ(lines[1].find("ppp"), std::string::npos);
        // Cut once: the next start leaves it.
        const std::string scrubbed = content();
        fs::remove(folder() / "startup.log.scrubbed");
        core::diag_log::scrub_existing_log();
        EXPECT_TRUE(content() == scrubbed);
    }
}

// A FIFO where the log belongs would hold any reader or writer that waits for its other
// end: neither the scrub nor an entry waits, and the FIFO is left as it is.
TEST_F(DiagLog, AFifoInPlaceOfTheLogHoldsNoStart) {
    fs::create_directories(folder());
    ASSERT_EQ(::mkfifo(log().c_str(), 0600), 0);
    const auto within = [&](const char* what, const std::function<void()>& step) {
        std::atomic<bool> done{false};
        std::thread t([&] {
            step();
            done = true;
        });
        for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!done) {
            ADD_FAILURE() << what << " waited on the FIFO";
            // Its other end, so the held step can end.
            base::UniqueFd other(::open(log().c_str(), O_RDWR | O_CLOEXEC));
            t.join();
            return;
        }
        t.join();
    };
    within("the scrub", [] { core::diag_log::scrub_existing_log(); });
    within("an entry", [] { core::diag_log::diag("start code=S1"); });
    within("a tagged entry", [] { core::diag_log::tagged_log("[updater] ", "x"); });
    struct stat st {};
    ASSERT_EQ(::lstat(log().c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// log_diag's one bound: a value of many costly texts becomes one notice behind the tag.
TEST_F(DiagLog, ALogDiagOverItsBoundKeepsItsTag) {
    std::string escaped = "\\n";
    for (int i = 0; i < 63; ++i) escaped = "\\x5c" + escaped.substr(1);
    std::string chain = "%3D";
    for (int i = 1; i < 63; ++i) chain = "%25" + chain.substr(1);
    base::Json many = base::Json::array();
    for (int i = 0; i < 404; ++i) many.push_back("a code" + chain + "S1 b" + escaped + "otp=T");
    core::oauth_bridge::log_diag(many);
    const std::vector<std::string> lines = lines_of(content());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(21), "[oauth_bridge] [frontend] <text too costly to mask, not shown>");
}

// The mark names the file it was made for: a copy put in the log's place, even one whose
// bytes before the mark's offset hash the same, is scrubbed whole.
TEST_F(DiagLog, ALogReplacedByACopyWithTheSameTailIsScrubbedWhole) {
    std::string masked = secret_then_plain_lines();
    masked.replace(masked.find("code=abc"), 8, "code=***");
    seed(masked, 0600);
    core::diag_log::scrub_existing_log();
    ASSERT_TRUE(fs::exists(folder() / "startup.log.scrubbed"));
    // The same length and the same last 4 KiB; only its first line differs.
    base::files::write_replace(log(), secret_then_plain_lines(), 0600);
    core::diag_log::scrub_existing_log();
    EXPECT_EQ(content(), masked);
}

// A running instance may append while the scrub waits for the writers' lock to replace
// the log; those lines go into the new file masked like the rest, or the mark written
// behind them would keep them unmasked for good.
TEST_F(DiagLog, LinesAppendedWhileTheScrubWaitsForTheLockAreMasked) {
    seed("2024-01-01T10:00:00  forwarding signinwithapple://cb?code=abc&state=S\n", 0600);
    struct stat st {};
    ASSERT_EQ(::stat(log().c_str(), &st), 0);
    base::UniqueFd held(::open(log().c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    std::thread scrub([] { core::diag_log::scrub_existing_log(); });
    // The kernel lists a waiter for this file's lock with "->" in /proc/locks.
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    bool waiting = false;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !waiting && std::chrono::steady_clock::now() < until;) {
        const std::string locks = base::files::read_all("/proc/locks");
        for (std::size_t at = 0; (at = locks.find("->", at)) != std::string::npos; ++at) {
            const std::size_t end = locks.find('\n', at);
            if (locks.substr(at, end - at).find(inode) != std::string::npos) waiting = true;
        }
        if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // An older build's instance, which writes without masking.
    std::ofstream(log(), std::ios::binary | std::ios::app) << "2024-01-01T10:00:01  [updater] otp=late1 done\n";
    held.reset();
    scrub.join();
    ASSERT_TRUE(waiting) << "the scrub never waited for the lock within 30 s";
    EXPECT_EQ(content(),
              "2024-01-01T10:00:00  forwarding signinwithapple://cb?code=***&state=S\n"
              "2024-01-01T10:00:01  [updater] otp=*** done\n");
    // And the next start, which reads from the mark on, leaves it so.
    core::diag_log::scrub_existing_log();
    EXPECT_EQ(content().find("late1"), std::string::npos);
}

TEST_F(DiagLog, ScrubLeavesLogThatIsNotUtf8Untouched) {
    const std::string bad = "2024-01-01T10:00:00  code=abc \xFF\xFE\n";
    seed(bad, 0644);
    core::diag_log::scrub_existing_log();
    EXPECT_EQ(content(), bad);
    EXPECT_EQ(mode_of(log()), 0644u);
}

TEST_F(DiagLog, WindowKitRecordsAreCopied) {
    kit::Logger::HandlerId id = core::diag_log::route_window_kit_logs();
    kit::logger().warning("page load slow: code=123");
    kit::logger().error("bridge call failed", std::string("Traceback:\n  ValueError('x')\n"));
    kit::logger().debug("not let through at the default level");
    kit::logger().remove_handler(id);
    kit::logger().warning("after detaching");

    std::vector<std::string> lines = lines_of(content());
    ASSERT_EQ(lines.size(), 4u) << content();
    EXPECT_EQ(lines[0].substr(21), "[kit] WARNING page load slow: code=***");
    EXPECT_EQ(lines[1].substr(21), "[kit] ERROR bridge call failed");
    EXPECT_EQ(lines[2], "Traceback:");
    EXPECT_EQ(lines[3], "  ValueError('x')");
}

TEST_F(DiagLog, TaggedWriterPrintsAndAppendsWithoutTouchingModes) {
    ::testing::internal::CaptureStdout();
    core::diag_log::tagged_log("[updater] ", "applying update from /tmp/u.tar.gz?otp=5");
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, "[updater] applying update from /tmp/u.tar.gz?otp=***\n");
    std::vector<std::string> lines = lines_of(content());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_search(lines[0], STAMP));
    EXPECT_EQ(lines[0].substr(21), "[updater] applying update from /tmp/u.tar.gz?otp=***");
    EXPECT_EQ(mode_of(log()), 0600u);  // a new log is private from its first byte

    ::chmod(folder().c_str(), 0755);
    ::chmod(log().c_str(), 0644);
    ::testing::internal::CaptureStdout();
    core::diag_log::tagged_log("[oauth_bridge] ", "callback relay listening on 127.0.0.1:4000");
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(mode_of(folder()), 0755u);
    EXPECT_EQ(mode_of(log()), 0644u);
    EXPECT_EQ(lines_of(content()).back().substr(21), "[oauth_bridge] callback relay listening on 127.0.0.1:4000");
}

// Under a loose umask a folder made with default modes is open to others, who could
// plant a link in place of the log before the writer restricts it (and the tagged
// writer never does); the per-user folder must be private from its creation on.
TEST_F(DiagLog, MissingFoldersAreCreatedPrivateWhateverTheUmask) {
    const mode_t saved = ::umask(0);
    ::testing::internal::CaptureStdout();
    core::diag_log::tagged_log("[updater] ", "first entry");
    ::testing::internal::GetCapturedStdout();
    ::umask(saved);
    EXPECT_EQ(mode_of(folder()), 0700u);
    EXPECT_EQ(mode_of(log()), 0600u);

    ScopedEnv nested("HOME", (home_.path() / "not" / "yet").string());
    ::umask(0);
    core::diag_log::diag("into a home that does not exist yet");
    ::umask(saved);
    EXPECT_EQ(mode_of(home_.path() / "not"), 0700u);
    EXPECT_EQ(mode_of(home_.path() / "not" / "yet"), 0700u);
    EXPECT_EQ(lines_of(base::files::read_all(home_.path() / "not" / "yet" / ".tavlin" / "startup.log")).size(), 1u);
}

// Launched with its output piped into a reader that has gone away (a closed terminal,
// a finished pager), printing a tagged line must neither kill the program with SIGPIPE
// nor lose the log entry behind it.
TEST_F(DiagLog, TaggedWriterSurvivesOutputWithoutReader) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ::close(pipe_fds[0]);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        core::diag_log::tagged_log("[updater] ", "reader gone");
        sigset_t pending;
        sigpending(&pending);
        ::_exit(sigismember(&pending, SIGPIPE) ? 3 : 0);
    }
    ::close(pipe_fds[1]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a SIGPIPE was left pending";
    std::vector<std::string> lines = lines_of(content());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(21), "[updater] reader gone");
}

TEST(DiagLogWindows, TextModeLineBreaksAndNoModes) {
    TempDir local;
    SelectedOs windows(platform::Os::Windows);
    ScopedEnv l("LOCALAPPDATA", local.path().string());
    fs::path folder = local.path() / "Tavlin";
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0755);

    core::diag_log::diag("line one\nline two");
    fs::path log = folder / "startup.log";
    std::string text = base::files::read_all(log);
    EXPECT_EQ(text.substr(19), "  line one\r\nline two\r\n");
    EXPECT_EQ(mode_of(folder), 0755u);

    std::ofstream(log, std::ios::binary | std::ios::app) << "2020-01-01T00:00:00  code=abc\r\n";
    core::diag_log::scrub_existing_log();
    std::string scrubbed = base::files::read_all(log);
    EXPECT_TRUE(scrubbed.ends_with("\r\n2020-01-01T00:00:00  code=***\r\n")) << scrubbed;
    EXPECT_EQ(scrubbed.find("\n\n"), std::string::npos);
}

}  // namespace
