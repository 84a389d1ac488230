// The artifact download: kept under its final name only with the signed size and hash,
// never leaving a partial file behind.
#include <algorithm>
#include <cctype>

#include "base/text.h"
#include "updater_test_support.h"

namespace {

using namespace updater_test;
namespace up = core::update::updater;

class ArtifactDownload : public UpdaterTest {
protected:
    // The folder under the test's data directory where every download below is expected to land,
    // both as the partial file and under its final name.
    fs::path updates() const { return data_dir() / "updates"; }

    // Serves `body` at `path`; `content_length`: nothing sends the body's own, "omit" none
    // (the connection's close ends the body), anything else that text.
    std::string serve(const std::string& body, std::optional<std::string> content_length = {},
                      const std::string& path = "/a.bin") {
        test_support::Answer a;
        a.body = body;
        // Giving any text switches off the server's own length header, so that only the chosen
        // text is sent, or no header at all for "omit".
        if (content_length) {
            a.send_content_length = false;
            if (*content_length != "omit") a.headers.emplace_back("Content-Length", *content_length);
        }
        server_.answer(path, a);
        return server_.url() + path;
    }

    // Returns the message of an UpdateError; any other exception gets a prefix so it can never
    // equal an expected message, and a call that throws nothing gives "no error".
    std::string expect_update_error(const std::function<void()>& fn) {
        try {
            fn();
        } catch (const up::UpdateError& e) {
            return e.what();
        } catch (const std::exception& e) {
            return std::string("other error: ") + e.what();
        }
        return "no error";
    }

    UpdateServer server_;
};

TEST_F(ArtifactDownload, VerifiedArtifactLandsUnderItsNameWithoutTheQuery) {
    const std::string body = "artifact bytes";
    const std::string url = serve(body, {}, "/dir/a.dmg") + "?x=1&y=/z";
    std::vector<std::pair<std::int64_t, std::int64_t>> calls;
    const std::string upper = base::hash::sha256_hex(body);
    std::string upper_hex;
    // The signed hash is given in upper case, so the check must compare hex digits without regard
    // to case.
    for (char c : upper) upper_hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    const fs::path got = up::download(url, upper_hex, static_cast<int>(body.size()),
                                      [&](std::int64_t d, std::int64_t t) { calls.emplace_back(d, t); });
    // The query "?x=1&y=/z" holds a slash, yet the file is named after the last path segment only,
    // "a.dmg".
    EXPECT_EQ(got, updates() / "a.dmg");
    EXPECT_EQ(read_file(got), body);
    EXPECT_FALSE(fs::exists(updates() / "a.dmg.part"));
    // A 14-byte body stays under one mebibyte, so progress is reported exactly once, with done and
    // total both 14.
    EXPECT_EQ(calls, (std::vector<std::pair<std::int64_t, std::int64_t>>{{14, 14}}));
    EXPECT_NE(log_text().find("[updater] downloaded a.dmg (14 bytes, hash verified)\n"), std::string::npos);
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The query is still sent to the server unchanged, even though it is dropped from the file
    // name.
    EXPECT_EQ(requests[0].target, "/dir/a.dmg?x=1&y=/z");
    EXPECT_EQ(requests[0].header("User-Agent"), "Tavlin");
    // Only this user agent is sent; no credentials go with the artifact request.
    EXPECT_EQ(requests[0].header_count("Authorization"), 0u);
}

TEST_F(ArtifactDownload, SignedSizeIsCheckedBeforeAnyConnection) {
    const std::string url = serve("x");
    // Zero, negative, boolean, string, above the 32-bit signed range, fractional and null sizes
    // must all be refused before any request.
    for (const Json& size : {Json(0), Json(-5), Json(true), Json("42"), Json(2147483649LL), Json(1.5), Json()}) {
        SCOPED_TRACE(size.dump());
        EXPECT_EQ(expect_update_error([&] { up::download(url, "00", size); }), "artifact has an invalid signed size");
    }
    EXPECT_TRUE(server_.requests().empty());
    // Each refusal must also leave the updates folder empty.
    EXPECT_TRUE(fs::is_empty(updates()));
}

TEST_F(ArtifactDownload, EveryBrokenRuleFailsAndLeavesNoPartialFile) {
    const std::string body42(42, 'x');
    const std::string hash42 = base::hash::sha256_hex(body42);
    struct Row {
        const char* why;
        std::string body;
        std::optional<std::string> content_length;
        std::string expected;
    };
    // Each row breaks one rule: an unreadable or different Content-Length, a body longer or
    // shorter than the signed 42 bytes, or bytes of the right size with the wrong hash.
    const std::vector<Row> rows = {
        {"Content-Length not a number", body42, "abc", "invalid artifact Content-Length"},
        {"Content-Length differs", body42, "41",
         "artifact Content-Length 41 does not match signed size 42"},
        {"longer body without Content-Length", body42 + "y", "omit",
         "artifact exceeded its signed size"},
        {"shorter body without Content-Length", std::string(40, 'x'), "omit",
         "artifact ended at 40 bytes, expected signed size 42"},
        {"wrong bytes of the right size", std::string(42, 'z'), {},
         "SHA-256 mismatch: expected " + hash42 + ", got " + base::hash::sha256_hex(std::string(42, 'z'))},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        const std::string url = serve(row.body, row.content_length);
        int progress_calls = 0;
        EXPECT_EQ(expect_update_error([&] { up::download(url, hash42, 42, [&](auto, auto) { ++progress_calls; }); }),
                  row.expected);
        // After every failure neither the partial nor the final file may remain.
        EXPECT_FALSE(fs::exists(updates() / "a.bin.part"));
        EXPECT_FALSE(fs::exists(updates() / "a.bin"));
    }

    int calls = 0;
    EXPECT_EQ(expect_update_error([&] {
                  // With no Content-Length and an empty body, the download ends at 0 bytes against
                  // a signed size of 1.
                  up::download(serve("", "omit"), hash42, 1, [&](auto, auto) { ++calls; });
              }),
              "artifact ended at 0 bytes, expected signed size 1");
    // No bytes arrived, so progress was never reported.
    EXPECT_EQ(calls, 0);

    // Blanks around a matching Content-Length are fine.
    EXPECT_NO_THROW(up::download(serve(body42, " 42 "), hash42, 42));

    // An HTTP error passes unchanged.
    server_.missing("/a.bin");
    // The server answers 404 here, and the error must reach the caller as the base HTTPError
    // rather than be wrapped in an UpdateError.
    try {
        up::download(server_.url() + "/a.bin", hash42, 42);
        ADD_FAILURE();
    } catch (const base::Error& e) {
        EXPECT_EQ(e.type_name(), "HTTPError");
    }
}

TEST_F(ArtifactDownload, ProgressComesOncePerMebibyteAndItsErrorsStopTheDownload) {
    std::string body(3 * 1048576, '\0');
    // Multiplying by 7 gives varied bytes, so a chunk that was skipped or repeated would change
    // the hash.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
    const std::string hash = base::hash::sha256_hex(body);
    const std::string url = serve(body);
    std::vector<std::int64_t> done;
    up::download(url, hash, 3145728, [&](std::int64_t d, std::int64_t t) {
        EXPECT_EQ(t, 3145728);
        done.push_back(d);
    });
    // 3 MiB gives at least three reports, rising, with the last equal to the total.
    ASSERT_GE(done.size(), 3u);
    EXPECT_TRUE(std::is_sorted(done.begin(), done.end()));
    EXPECT_EQ(done.back(), 3145728);

    // The earlier download stays when a later one fails, here in its progress callback.
    try {
        // The callback's own exception must propagate unchanged and abort the download.
        up::download(url, hash, 3145728, [](auto, auto) { throw base::ValueError("page gone"); });
        ADD_FAILURE();
    } catch (const base::ValueError& e) {
        EXPECT_STREQ(e.what(), "page gone");
    }
    EXPECT_FALSE(fs::exists(updates() / "a.bin.part"));
    // The first download's a.bin still holds the verified bytes after the second one failed.
    EXPECT_EQ(base::hash::sha256_hex(read_file(updates() / "a.bin")), hash);
}

TEST_F(ArtifactDownload, LeftoverPartialIsOverwrittenButALinkInItsPlaceIsNeverFollowed) {
    const std::string body = "fresh";
    const std::string url = serve(body);
    fs::create_directories(updates());
    // This leftover is longer than the new body, so it must be truncated; otherwise its tail would
    // stay after "fresh".
    write_file(updates() / "a.bin.part", "stale leftover that is longer");
    EXPECT_EQ(read_file(up::download(url, base::hash::sha256_hex(body), 5)), body);

    const fs::path victim = root_ / "victim";
    write_file(victim, "keep me");
    // A symlink now sits where the partial file goes; the download must throw OSError, leave the
    // target unchanged and remove the link.
    fs::create_symlink(victim, updates() / "a.bin.part");
    EXPECT_THROW(up::download(url, base::hash::sha256_hex(body), 5), base::OSError);
    EXPECT_EQ(read_file(victim), "keep me");
    EXPECT_FALSE(fs::is_symlink(updates() / "a.bin.part"));
}

}  // namespace
