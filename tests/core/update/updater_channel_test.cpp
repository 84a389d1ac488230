// The update channel: replay-guard state, the signed manifest check against a real
// loopback HTTPS server, its limits and its time budget.
#include <sys/stat.h>

#include <iostream>

#include "updater_test_support.h"

namespace {

using namespace updater_test;
namespace up = core::update::updater;
namespace in = core::update::updater::detail;

class UpdateChannel : public UpdaterTest {
protected:
    void SetUp() override {
        UpdaterTest::SetUp();
        // Fixes the machine seam at "x86_64" so manifest keys and the User-Agent checked below
        // stay the same on any host; BaseUrlPlatformAndManifestKeys changes it again for each of
        // its rows.
        core::update::change_seams([&](auto& s) { s.machine = "x86_64"; });
    }

    // Serves `manifest` and its signature (or `sig_text` in place of the real one).
    void publish(UpdateServer& server, const std::string& manifest, std::optional<std::string> sig_text = {},
                 std::chrono::milliseconds manifest_delay = {}, std::chrono::milliseconds sig_delay = {},
                 const std::string& prefix = "") {
        test_support::Answer m, s;
        m.body = manifest;
        m.delay = manifest_delay;
        // Any engaged `sig_text` replaces the real signature, an empty string included, which is
        // how a test serves an empty signature instead of none.
        s.body = sig_text ? *sig_text : sign(manifest);
        s.delay = sig_delay;
        // `prefix` goes before each path as given: with "/" the server answers at
        // "//tavlin-manifest.json", matching a base URL that ends in a slash.
        server.answer(prefix + "/tavlin-manifest.json", m);
        server.answer(prefix + "/tavlin-manifest.json.sig", s);
    }

    // Sequence is a Json rather than an integer so tests can pass booleans, floats or text and see
    // the replay guard refuse them; the entry sits under "linux", the key these tests' platform
    // looks up.
    static std::string manifest_with(const Json& entry, Json sequence = 1) {
        return Json{{"sequence", sequence}, {"platforms", {{"linux", entry}}}}.dump();
    }
    // Json parameters let a test put a boolean, a float or a number where a size or version is
    // expected.
    static Json entry(Json size = 42, Json version = "2.0.0") {
        return {{"version", version}, {"file", "Tavlin-2.0.0.tar.gz"}, {"sha256", "ab"}, {"size", size}};
    }
    std::string state_text() const { return read_file(data_dir() / "update_state.json"); }
    void write_state(const std::string& text) { write_file(data_dir() / "update_state.json", text); }
};

TEST_F(UpdateChannel, StateFileIsSortedOneLineOwnerOnlyAndOneBadEntryDiscardsAll) {
    // Written with "prod" first, yet the file lists "dev" first: the text comes out sorted, on one
    // line, with ", " and ": " separators.
    in::write_update_state({{"prod", 41}, {"dev", 7}});
    EXPECT_EQ(state_text(), R"({"dev": 7, "prod": 41})");
    struct stat st {};
    ASSERT_EQ(::stat((data_dir() / "update_state.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary file may be left beside the state file once the write has finished.
    EXPECT_FALSE(fs::exists(data_dir() / "update_state.json.tmp"));
    EXPECT_EQ(in::load_update_state(), (std::map<std::string, std::int64_t>{{"dev", 7}, {"prod", 41}}));

    // Each of these makes the whole file count as empty, not just the bad entry: in the first row
    // the valid "dev": 3 is lost along with "qa".
    const std::vector<std::pair<const char*, std::string>> bad = {
        {"unknown environment beside a valid one", R"({"dev": 3, "qa": 1})"},
        {"boolean value", R"({"dev": true})"},
        {"float value", R"({"dev": 3.0})"},
        {"zero", R"({"dev": 0})"},
        {"a list", R"([3])"},
        {"cut off", R"({"dev": 3, "pro)"},
    };
    for (const auto& [why, text] : bad) {
        SCOPED_TRACE(why);
        write_state(text);
        EXPECT_TRUE(in::load_update_state().empty());
        // The next accepted manifest rewrites the file with its own environment only.
        EXPECT_TRUE(in::accept_manifest_sequence("dev", 2));
        EXPECT_EQ(state_text(), R"({"dev": 2})");
    }
}

TEST_F(UpdateChannel, ReplayGuardKeepsTheHighestSequencePerEnvironment) {
    // An equal sequence (5 against 5) is accepted without rewriting, so this foreign spacing
    // survives byte for byte.
    write_state(R"({"dev":5, "prod": 9})");  // not our layout: an unchanged file shows no rewrite
    EXPECT_TRUE(in::accept_manifest_sequence("dev", 5));
    EXPECT_EQ(state_text(), R"({"dev":5, "prod": 9})");

    // A lower sequence is refused and logged, and the file keeps its text.
    EXPECT_FALSE(in::accept_manifest_sequence("dev", 4));
    EXPECT_NE(log_text().find("[updater] update manifest sequence 4 is older than accepted sequence 5 for dev "
                              "\u2014 refusing replay\n"),
              std::string::npos);
    EXPECT_EQ(state_text(), R"({"dev":5, "prod": 9})");

    // A higher sequence rewrites the whole file in the sorted layout, keeping other environments;
    // a new one is added beside them.
    EXPECT_TRUE(in::accept_manifest_sequence("dev", 6));
    EXPECT_EQ(state_text(), R"({"dev": 6, "prod": 9})");
    EXPECT_TRUE(in::accept_manifest_sequence("stage", 1));
    EXPECT_EQ(state_text(), R"({"dev": 6, "prod": 9, "stage": 1})");

    // Only positive integers pass: "1e3" parses as a float, "3" is text, and zero, negatives, null
    // and a list are all refused without touching the file.
    for (const char* invalid : {"true", "3.0", "1e3", "\"3\"", "0", "-1", "null", "[1]"}) {
        SCOPED_TRACE(invalid);
        EXPECT_FALSE(in::accept_manifest_sequence("dev", Json::parse(invalid)));
    }
    EXPECT_NE(log_text().find("update manifest has an invalid or missing sequence \u2014 refusing"), std::string::npos);
    EXPECT_EQ(state_text(), R"({"dev": 6, "prod": 9, "stage": 1})");

    // A state that cannot be written fails the check instead of silently forgetting marks.
    fs::remove(data_dir() / "update_state.json");
    // A directory where the file should be makes the write fail, and the call throws rather than
    // returning.
    fs::create_directories(data_dir() / "update_state.json");
    EXPECT_ANY_THROW(in::accept_manifest_sequence("dev", 7));
}

TEST_F(UpdateChannel, BaseUrlPlatformAndManifestKeys) {
    // Without an override, base_url gives the per-environment URL, and with no argument the build
    // environment's, "dev" here; an unknown name throws KeyError.
    EXPECT_EQ(in::base_url("prod"), *up::update_base_url("prod"));
    EXPECT_EQ(in::base_url(), *up::update_base_url("dev"));  // the build's environment
    EXPECT_THROW(in::base_url("qa"), base::KeyError);
    {
        // An empty TAVLIN_UPDATE_URL counts as unset.
        ScopedEnv empty("TAVLIN_UPDATE_URL", "");
        EXPECT_EQ(in::base_url("stage"), *up::update_base_url("stage"));
    }
    {
        // A set override is returned exactly as written, trailing slash included, and even for an
        // environment with no URL of its own.
        ScopedEnv set("TAVLIN_UPDATE_URL", "https://mirror.example/x/");
        EXPECT_EQ(in::base_url("stage"), "https://mirror.example/x/");
        EXPECT_EQ(in::base_url("qa"), "https://mirror.example/x/");
    }

    const struct {
        platform::Os os;
        const char* machine;
        const char* platform_key;
        const char* manifest_key;
    } rows[] = {
        {platform::Os::MacOS, "arm64", "mac", "mac-arm64"},
        {platform::Os::MacOS, "x86_64", "mac", "mac-x86_64"},
        {platform::Os::Windows, "AMD64", "win", "win64"},  // Windows' own name stays out
        {platform::Os::Linux, "aarch64", "linux", "linux"},
    };
    // The platform key follows the OS alone; the manifest key adds the machine on macOS, maps
    // Windows' "AMD64" to "win64", and ignores the machine on Linux.
    for (const auto& row : rows) {
        os_.select(row.os);
        core::update::change_seams([&](auto& s) { s.machine = row.machine; });
        EXPECT_EQ(up::platform_key(), row.platform_key);
        EXPECT_EQ(up::manifest_key(), row.manifest_key);
    }
}

TEST_F(UpdateChannel, SignatureDecodingIsStrictBase64) {
    // Padding is accepted and the empty text decodes to nothing.
    EXPECT_EQ(in::b64decode_strict("YWJj"), "abc");
    EXPECT_EQ(in::b64decode_strict("YWI="), "ab");
    EXPECT_EQ(in::b64decode_strict(""), "");
    // Refused: a length not a multiple of four, padding in the middle, any white space including a
    // final line feed, a character outside the alphabet, and too much padding.
    for (const char* bad : {"YWJ", "YW=j", "YW Jj", "YWJj\n", "YWJ!", "Y===", "YWJj===="}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(in::b64decode_strict(bad), base::ValueError);
    }
}

TEST_F(UpdateChannel, SignedOfferBecomesTheUpdateRecordAndOnlyTheUserAgentIsSent) {
    REQUIRE_TEST_KEY();
    UpdateServer server;
    ScopedEnv url("TAVLIN_UPDATE_URL", server.url());
    // A size of 2147483648 (2^31) is accepted and carried into the record whole, beyond a 32-bit
    // int.
    publish(server, manifest_with(entry(2147483648)));

    const auto info = up::check("1.0.0");
    ASSERT_TRUE(info);
    // The record's url is the base URL, a slash, then the entry's file name.
    EXPECT_EQ(info->dump(), Json::parse(R"({"version": "2.0.0", "url": ")" + server.url() +
                                        R"(/Tavlin-2.0.0.tar.gz", "sha256": "ab", "size": 2147483648})")
                                .dump());
    EXPECT_EQ(state_text(), R"({"dev": 1})");

    // Exactly two requests in this order: the manifest, then its signature.
    EXPECT_EQ(server.paths(), (std::vector<std::string>{"/tavlin-manifest.json", "/tavlin-manifest.json.sig"}));
    for (const auto& r : server.requests()) {
        EXPECT_EQ(r.header("User-Agent"), "Tavlin/1.0.0 (linux; x86_64)");
        EXPECT_EQ(r.header_count("Authorization"), 0u);
        EXPECT_EQ(r.header_count("Cookie"), 0u);
        EXPECT_EQ(r.header_count("Accept-Encoding"), 0u);  // bytes verified as served
    }
}

TEST_F(UpdateChannel, WithoutAKeyEveryManifestIsRefusedAndSaidOnce) {
    // As a build without TAVLIN_MANIFEST_PUBKEY: even a manifest signed with the published
    // test key (whose secret anyone has) offers nothing.
    UpdateServer server;
    ScopedEnv url("TAVLIN_UPDATE_URL", server.url());
    publish(server, manifest_with(entry()));
    // The build's own key: none in a default build, the distribution's in a packaged one.
    EXPECT_NE(in::manifest_pubkey(), updater_test::test_public_key());
    EXPECT_FALSE(up::check("1.0.0"));
    EXPECT_EQ(state_text(), "");

    // With the key set to none, two checks log the missing key only once: the second search starts
    // past the first hit.
    updater_test::TestKeyScope no_key(std::string{});
    fs::remove(data_dir() / "startup.log");
    EXPECT_FALSE(up::check("1.0.0"));
    EXPECT_FALSE(up::check("1.0.0"));
    const std::string log = log_text();
    const std::string line = "no update manifest key (TAVLIN_MANIFEST_PUBKEY)";
    const auto first = log.find(line);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
    EXPECT_EQ(state_text(), "");  // nothing of the unverified manifest was used
}

TEST_F(UpdateChannel, WhatTheManifestSaysDecidesTheAnswer) {
    REQUIRE_TEST_KEY();
    UpdateServer server;
    ScopedEnv url("TAVLIN_UPDATE_URL", server.url());
    const std::string size_line = "update manifest artifact size is invalid or exceeds the safety limit";
    struct Row {
        const char* why;
        std::string manifest;
        const char* log_line;  // nullptr: silent
    };
    // The first six rows return nothing silently; sizes 0, 2^31 + 1, true, 1.5 or missing log the
    // size line, so the accepted range tops out at the 2^31 of the earlier test.
    const std::vector<Row> rows = {
        {"no platforms at all", R"({"sequence": 1})", nullptr},
        {"platforms empty", R"({"sequence": 1, "platforms": {}})", nullptr},
        {"platforms null", R"({"sequence": 1, "platforms": null})", nullptr},
        {"nothing for linux", R"({"sequence": 1, "platforms": {"win64": {"version": "9"}}})", nullptr},
        {"linux entry empty", R"({"sequence": 1, "platforms": {"linux": {}}})", nullptr},
        {"the running version", manifest_with(entry(42, "1.0.0")), nullptr},
        {"size 0", manifest_with(entry(0)), size_line.c_str()},
        {"size above 2^31", manifest_with(entry(2147483649)), size_line.c_str()},
        {"size true", manifest_with(entry(true)), size_line.c_str()},
        {"size 1.5", manifest_with(entry(1.5)), size_line.c_str()},
        {"size missing", manifest_with(Json{{"version", "2"}, {"file", "f"}, {"sha256", "x"}}), size_line.c_str()},
        {"sequence missing", R"({"platforms": {}})", "update manifest has an invalid or missing sequence"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        fs::remove(data_dir() / "startup.log");
        publish(server, row.manifest);
        EXPECT_FALSE(up::check("1.0.0"));
        const std::string log = log_text();
        if (row.log_line)
            EXPECT_NE(log.find(row.log_line), std::string::npos) << log;
        else
            EXPECT_EQ(log, "");
    }
    // A manifest that offers nothing still advanced the mark.
    EXPECT_EQ(state_text(), R"({"dev": 1})");

    // A number is never the running version's text, and versions compare exactly.
    publish(server, manifest_with(entry(42, " 1.0.0"), 2));
    // " 1.0.0" is not the running "1.0.0" text, so it is offered; sequences 2 and 3 keep rising so
    // the guard lets both through.
    EXPECT_TRUE(up::check("1.0.0"));
    publish(server, manifest_with(entry(42, 1), 3));
    // The number 1 is never equal to the running version "1", and the record keeps it as a number.
    EXPECT_EQ((*up::check("1"))["version"], 1);

    // Unlike the rows above, these shapes make check throw instead of returning nothing.
    const std::vector<std::pair<const char*, std::string>> malformed = {
        {"a list", R"([1])"},
        {"platforms a list", R"({"sequence": 9, "platforms": [1]})"},
        {"entry a text", R"({"sequence": 9, "platforms": {"linux": "x"}})"},
        {"file missing", manifest_with(Json{{"version", "2"}, {"sha256", "x"}, {"size", 1}}, 9)},
        {"not JSON", "{nope"},
        {"a byte-order mark", "\xEF\xBB\xBF{\"sequence\": 9}"},
    };
    for (const auto& [why, manifest] : malformed) {
        SCOPED_TRACE(why);
        publish(server, manifest);
        EXPECT_ANY_THROW(up::check("1.0.0"));
    }
}

TEST_F(UpdateChannel, SignatureProblemsMeanNoUpdateButManifestProblemsRaise) {
    REQUIRE_TEST_KEY();
    UpdateServer server;
    ScopedEnv url("TAVLIN_UPDATE_URL", server.url());
    const std::string manifest = manifest_with(entry());
    const std::string invalid = "update manifest signature INVALID \u2014 refusing (possible tampered/unsigned manifest)";
    const std::string undecodable = "update manifest signature could not be fetched/decoded (";

    const std::string signature = sign(manifest);
    std::string split = signature;
    // A line feed put 20 characters into the signature, unlike one at the end, is not tolerated.
    split.insert(20, "\n");
    const struct {
        const char* why;
        std::string manifest;
        std::optional<std::string> signature;  // nothing: the server has none (404)
        bool offered;
        std::string log_line;  // empty: the log is not asked
    } rows[] = {
        {"a final line feed is white space", manifest, signature + "\n", true, ""},
        {"a line feed inside is no base64", manifest, split, false, undecodable},
        {"the manifest is not the one signed", manifest + " ", signature, false, invalid},
        {"an empty signature decodes to nothing, not 64 bytes", manifest, "", false, invalid},
        {"a signature past its fetch limit", manifest, std::string(1025, 'A'), false,
         undecodable + "UpdateError('update fetch exceeded its 1024-byte limit')) \u2014 treating as no update"},
        {"no signature at all", manifest, std::nullopt, false, "HTTPError('HTTP Error 404: Not Found')"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        fs::remove(data_dir() / "startup.log");
        // With no signature in the row, the server answers its path with 404.
        server.serve_manifest(row.manifest, row.signature);
        // Every signature problem ends in no update instead of an exception.
        EXPECT_EQ(up::check("1.0.0").has_value(), row.offered);
        if (!row.log_line.empty()) {
            EXPECT_NE(log_text().find(row.log_line), std::string::npos) << log_text();
        }
    }

    // A missing manifest throws, and the signature is never asked for.
    server.missing("/tavlin-manifest.json");
    EXPECT_ANY_THROW(up::check("1.0.0")) << "manifest 404";
    EXPECT_EQ(server.paths().back(), "/tavlin-manifest.json");  // no signature request after it
}

TEST_F(UpdateChannel, ManifestByteLimitIsInclusive) {
    REQUIRE_TEST_KEY();
    UpdateServer server;
    ScopedEnv url("TAVLIN_UPDATE_URL", server.url());
    std::string exact = manifest_with(entry());
    // Padded with JSON white space to exactly MAX_MANIFEST_BYTES, the manifest is accepted; one
    // byte more throws with the limit in the message.
    exact += std::string(up::MAX_MANIFEST_BYTES - exact.size(), ' ');
    publish(server, exact);
    EXPECT_TRUE(up::check("1.0.0"));
    publish(server, exact + " ");
    try {
        up::check("1.0.0");
        ADD_FAILURE() << "no error";
    } catch (const up::UpdateError& e) {
        EXPECT_STREQ(e.what(), "update fetch exceeded its 1048576-byte limit");
    }
}

TEST_F(UpdateChannel, BaseUrlIsUsedAsWrittenAndReplayGuardStaysOnTheBuildEnvironment) {
    REQUIRE_TEST_KEY();
    UpdateServer server;
    // A base URL ending in "/" is joined with another "/", so both fetches and the offered url
    // carry "//".
    ScopedEnv url("TAVLIN_UPDATE_URL", server.url() + "/");
    ScopedEnv env("TAVLIN_ENV", "stage");
    publish(server, manifest_with(entry(), 4), {}, {}, {}, "/");
    const auto info = up::check("1.0.0");
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)["url"], server.url() + "//Tavlin-2.0.0.tar.gz");
    // The mark goes under the environment taken from TAVLIN_ENV, "stage" here.
    EXPECT_EQ(state_text(), R"({"stage": 4})");
}

TEST_F(UpdateChannel, BothFetchesShareOneTwoSecondBudget) {
    REQUIRE_TEST_KEY();
    UpdateServer server;
    ScopedEnv url("TAVLIN_UPDATE_URL", server.url());
    const std::string manifest = manifest_with(entry());

    // The manifest takes most of the budget; the signature's slower answer is cut off. That
    // the manifest comes within the budget is this case's premise, which a loaded machine
    // can break: then the verdict is inconclusive, and the manifest is tried again sooner.
    auto start = std::chrono::steady_clock::now();
    // Manifest and signature delays add up to 2.5 s, over the 2 s budget; if the manifest itself
    // times out the case is retried at 1000 ms, then 500 ms, and fails after that.
    for (int manifest_ms = 1500;; manifest_ms -= 500) {
        publish(server, manifest, {}, std::chrono::milliseconds(manifest_ms), std::chrono::milliseconds(2500 - manifest_ms));
        start = std::chrono::steady_clock::now();
        try {
            EXPECT_FALSE(up::check("1.0.0"));
        } catch (const std::exception& e) {
            std::cout << "inconclusive with the manifest " << manifest_ms << " ms late: " << e.what() << "\n";
            if (manifest_ms > 500) continue;
            FAIL() << "inconclusive three times over: the manifest never came within the budget";
        }
        break;
    }
    // The whole check, signature cut-off included, must end by 2.6 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2600));
    // The signature's opening waited only what was left of the budget.
    EXPECT_NE(log_text().find("update manifest signature could not be fetched/decoded (TimeoutError('timed out'))"),
              std::string::npos)
        << log_text();

    // A manifest slower than the whole budget fails the check itself.
    publish(server, manifest, {}, std::chrono::milliseconds(2500));
    start = std::chrono::steady_clock::now();
    // A manifest delayed 2.5 s exceeds the budget on its own, so check throws TimeoutError.
    EXPECT_THROW(up::check("1.0.0"), base::TimeoutError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2600));

    // A body that keeps trickling past the budget is cut off within it, although no single
    // wait is longer than the idle time-out: by the deadline test, or by a read whose wait
    // was shortened to the time left.
    test_support::Answer drip;
    drip.body = manifest;
    // Four bytes every 150 ms keep each wait short while the whole body spans far more than 2 s;
    // either deadline error is accepted.
    drip.body_piece = 4;
    drip.piece_delay = std::chrono::milliseconds(150);
    server.answer("/tavlin-manifest.json", drip);
    start = std::chrono::steady_clock::now();
    try {
        up::check("1.0.0");
        ADD_FAILURE() << "no error";
    } catch (const base::Error& e) {
        EXPECT_TRUE(base::describe_error(e) == "UpdateError('update fetch exceeded its total deadline')" ||
                    base::describe_error(e) == "TimeoutError('timed out')")
            << base::describe_error(e);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2600));

    // A deadline already passed sends nothing.
    const auto before = server.requests().size();
    // A deadline already a millisecond past throws before any request, so the server's count stays
    // the same.
    EXPECT_THROW(in::fetch_limited(server.url() + "/tavlin-manifest.json", "ua", 10,
                                   in::Clock::now() - std::chrono::milliseconds(1), 2.0),
                 up::UpdateError);
    EXPECT_EQ(server.requests().size(), before);
}

TEST_F(UpdateChannel, OnlyTheShippedCaBundleIsTrusted) {
    REQUIRE_TEST_KEY();
    UpdateServer server;
    ScopedEnv url("TAVLIN_UPDATE_URL", server.url());
    publish(server, manifest_with(entry()));
    // The system's bundle does not hold the test CA; SSL_CERT_FILE must not widen trust.
    platform::https::init_tls_trust("/etc/ssl/certs/ca-certificates.crt");
    ScopedEnv cert_file("SSL_CERT_FILE", test_support::process_ca_bundle().string());
    EXPECT_ANY_THROW(up::check("1.0.0"));
    // The check throws and the server records no request at all.
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
