// No piece of a secret value reaches the diagnostics log or standard output, however the
// callback URL carrying it was percent-encoded: the lines of the sign-in bridge that show
// a URL (delivery, unrecognised callback) and the lines the web interface writes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "core/internal/oauth_bridge.h"
#include "core/logsafe.h"
#include "core/oauth_bridge.h"
#include "kit/kit.h"
#include "support/temp_dir.h"
#include "support/scoped_env.h"
#include "support/secret_table.h"

namespace {

namespace ob = core::oauth_bridge;
namespace fs = std::filesystem;
namespace secrets = testsupport::secrets;

// A kit with no window: the dispatcher's focus step finds nothing to bring forward.
class NoWindowKit : public kit::Kit {
public:
    std::shared_ptr<kit::Window> create_window(kit::WindowOptions) override {
        throw base::RuntimeError("no windows here");
    }
    std::vector<std::shared_ptr<kit::Window>> windows() override { return {}; }
    void start(bool, std::optional<std::string>, std::function<void()>) override {}
    void run_on_main(std::function<void()> task) override { task(); }
    void post_to_main(std::function<void()>) override {}
};

// Standard output (or another descriptor) goes to a file while it lives.
class CapturedStdout {
public:
    explicit CapturedStdout(const fs::path& file, int fd = STDOUT_FILENO) : fd_(fd) {
        std::fflush(stdout);
        std::fflush(stderr);
        saved_ = ::dup(fd_);
        base::UniqueFd target(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ::dup2(target.get(), fd_);
    }
    ~CapturedStdout() {
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(saved_, fd_);
        ::close(saved_);
    }
    CapturedStdout(const CapturedStdout&) = delete;
    CapturedStdout& operator=(const CapturedStdout&) = delete;

private:
    int fd_;
    int saved_ = -1;
};

TEST(CallbackLog, NoPieceOfAnEncodedSecretReachesTheLogOrStandardOutput) {
    test_support::TempDir home;
    test_support::ScopedEnv home_var("HOME", home.path().string());
    kit::set_current(std::make_shared<NoWindowKit>());
    const fs::path out_file = home.path() / "stdout";
    const std::vector<secrets::Row> rows = secrets::rows();
    {
        CapturedStdout captured(out_file);
        for (const secrets::Row& row : rows) {
            ob::detail::dispatch_callback_url(row.app_open());  // delivered Google or reset-link line
            ob::detail::dispatch_callback_url(row.apple());     // delivered (Apple) line
            ob::detail::dispatch_callback_url(row.other());     // unrecognised line
            // The page logs the link as the system handed it over. A value with a bare blank
            // or quote in free text ends there, as it does for any text the log masks.
            if (!row.raw) ob::log_diag(base::Json("callback arrived: " + row.app_open() + " (polling)"));
        }
    }
    const std::string log = base::files::read_all(home.path() / ".tavlin" / "startup.log");
    const std::string out = base::files::read_all(out_file);
    // Each source line was written once to each output.
    EXPECT_GE(log.size(), rows.size() * 100);
    EXPECT_GE(out.size(), rows.size() * 100);
    int shown = 0;
    for (const secrets::Row& row : rows) {
        for (const auto& [what, text] : {std::pair{"log", &log}, std::pair{"standard output", &out}}) {
            const auto found = secrets::leaks(row, *text);
            if (!found.empty() && ++shown <= 20) {
                const std::size_t at = text->find(found.front());
                ADD_FAILURE() << row.where() << ": " << what << " shows " << found.front() << " in ..."
                              << text->substr(at < 120 ? 0 : at - 120, 160);
            }
        }
    }
    EXPECT_EQ(shown, 0) << "lines that showed part of a secret";
    // The other parameters stay readable.
    EXPECT_NE(log.find("&state=s1"), std::string::npos);
}

// The page's value of another kind than a text is written as JSON: every text in it is
// masked as a text of its own would be, whatever stands before a name (characters outside
// ASCII, control characters that JSON escapes) and however the name is spelt (the
// look-alike letters that match it), as a value, a name or a JSON text inside a text.
TEST(CallbackLog, NoPieceOfASecretInAPagesObjectOrArrayReachesAnyOutput) {
    test_support::TempDir home;
    test_support::ScopedEnv home_var("HOME", home.path().string());
    kit::set_current(std::make_shared<NoWindowKit>());
    using base::Json;
    // What may stand before a name: no-break space, arrow, guillemet, U+2028, U+3000,
    // U+FFFD, and line feed, tab and U+0001, which JSON writes as escapes.
    const std::vector<std::string> before = {"\xC2\xA0", "\xE2\x86\x92", "\xC2\xAB", "\xE2\x80\xA8",
                                             "\xE3\x80\x80", "\xEF\xBF\xBD", "\n", "\t", std::string(1, '\x01')};
    // Each name with the look-alike letters that match it: Kelvin sign for k, dotless i
    // and capital I with dot for i, long s for s.
    const auto look_alike = [](const std::string& name) {
        std::string out;
        for (char c : name) {
            if (c == 'k') out += "\xE2\x84\xAA";
            else if (c == 'i') out += out.size() % 2 ? "\xC4\xB1" : "\xC4\xB0";
            else if (c == 's') out += "\xC5\xBF";
            else out += c;
        }
        return out;
    };
    struct Case {
        const secrets::Row* row;
        Json value;
    };
    std::vector<Case> cases;
    const std::vector<secrets::Row> rows = secrets::rows();
    for (const secrets::Row& row : rows) {
        if (row.raw) continue;  // a bare blank or quote ends a value in free text
        const std::string value = row.head + std::string(1, row.separator) + row.tail;
        const std::string alike = look_alike(row.name);
        const std::string alike_pair = secrets::encode_times(alike + "=" + secrets::encode_all(value), row.depth);
        for (const std::string& b : before) {
            cases.push_back({&row, Json{{"m", b + row.pair + "&state=s1"}}});
            cases.push_back({&row, Json::array({1, b + alike_pair + "&state=s1"})});
        }
        if (row.depth == 0 && row.separator != '%') {
            cases.push_back({&row, Json{{alike, value}, {"state", "s1"}}});
            cases.push_back({&row, Json::array({Json{{"n", Json::array({Json{{row.name, value}}})}}})});
            // A JSON text inside a text: its quotes are escaped in the line.
            cases.push_back({&row, Json{{"raw", "{\"" + alike + "\": \"" + value + "\"}"}}});
            // A quote of its own kind ends a value, in a text as anywhere.
            if (row.separator != '\'') cases.push_back({&row, Json::array({"{'" + row.name + "': '" + value + "'}"})});
        }
    }
    const fs::path out_file = home.path() / "stdout";
    const fs::path err_file = home.path() / "stderr";
    {
        CapturedStdout out(out_file);
        CapturedStdout err(err_file, STDERR_FILENO);
        for (const Case& c : cases) ob::log_diag(c.value);
    }
    const std::string log = base::files::read_all(home.path() / ".tavlin" / "startup.log");
    const std::string out = base::files::read_all(out_file);
    const std::string err = base::files::read_all(err_file);
    // One entry per call, each on standard output as well.
    std::size_t entries = 0;
    for (std::size_t at = log.find("[frontend] "); at != std::string::npos; at = log.find("[frontend] ", at + 1)) ++entries;
    EXPECT_EQ(entries, cases.size());
    EXPECT_GE(out.size(), cases.size() * 20);
    int shown = 0;
    for (const Case& c : cases) {
        for (const auto& [what, text] : {std::pair{"log", &log}, std::pair{"standard output", &out},
                                         std::pair{"standard error", &err}}) {
            const auto found = secrets::leaks(*c.row, *text);
            if (!found.empty() && ++shown <= 20) {
                const std::size_t at = text->find(found.front());
                ADD_FAILURE() << c.row->where() << " in " << base::json::dump(c.value) << ": " << what << " shows "
                              << found.front() << " in ..." << text->substr(at < 120 ? 0 : at - 120, 160);
            }
        }
    }
    EXPECT_EQ(shown, 0) << "outputs that showed part of a secret";
    // What is not secret stays readable, characters outside ASCII as themselves.
    EXPECT_NE(log.find("&state=s1\"}"), std::string::npos);
    EXPECT_NE(log.find("\"state\": \"s1\"}"), std::string::npos);
    EXPECT_NE(log.find("{\"m\": \"\xC2\xA0" "code="), std::string::npos);
}

// Text without secrets below its surface is written as redact() writes it; secrets at any
// depth are masked in the decoded text, and each depth's separators count where they stand.
TEST(CallbackLog, MaskingAtEveryDepth) {
    using core::logsafe::redact_encoded;
    using core::logsafe::redact_url;
    struct Case {
        const char* what;
        std::string in;
        std::string text;  // redact_encoded
        std::string url;   // redact_url
    };
    const Case cases[] = {
        {"nothing to hide keeps its encoding", "https://a.example/x?redirect_uri=pelmo%3A%2F%2Fapp-open&s=a%20b",
         "https://a.example/x?redirect_uri=pelmo%3A%2F%2Fapp-open&s=a%20b",
         "https://a.example/x?redirect_uri=pelmo%3A%2F%2Fapp-open&s=a%20b"},
        {"a plain secret masks the surface only", "cb?code=a%41&r=%2Fx", "cb?code=***&r=%2Fx", "cb?code=***&r=%2Fx"},
        {"an encoded blank inside a plain value", "#access_token=abc%20TAIL&state=s", "#access_token=***&state=s",
         "#access_token=***&state=s"},
        {"three levels deep", "?oid%25253D1%26resetPassCode%25253Dx&username=bob", "?oid=***&resetPassCode=***&username=bob",
         "?oid=***&resetPassCode=***&username=bob"},
        {"deeper than the three passes", "?resetPassCode%2525253DRESETPCT20&username=bob",
         "?resetPassCode=***&username=bob", "?resetPassCode=***&username=bob"},
        {"separators encoded with the = split values", "x?oid%3D1%26resetPassCode%3D2%26username%3Dana",
         "x?oid=***&resetPassCode=***&username=ana", "x?oid=***&resetPassCode=***&username=ana"},
        // A blank as deep as the "=" ends a value in text; in a URL the parser reads on.
        {"a blank as deep as the =", "?code%3Dab%20cd&state=s", "?code=*** cd&state=s", "?code=***&state=s"},
        {"a bare quote in a URL value", "#access_token=ab'cd&state=s", "#access_token=***'cd&state=s",
         "#access_token=***&state=s"},
        {"quoted-key form decoded", "%7B%22password%22%3A%20%22a%20b%22%7D", "{\"password\": \"***\"}",
         "{\"password\": \"***\"}"},
        // In a URL a decoded control character is written encoded again; text keeps its
        // line breaks, as redact() does.
        {"a decoded line break", "?code%3Dx%0Afake=1", "?code=***\nfake=1", "?code=***"},
        {"multi-line text keeps its lines", "a\ncode%3Dx y\nb", "a\ncode=*** y\nb", "a%0Acode=***"},
        {"decoded white space stays white space in text", "x%3Fcode%3Dv%0Bnext%01", "x?code=***\vnext%01",
         "x?code=***"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(redact_encoded(c.in), c.text) << c.what;
        EXPECT_EQ(redact_url(c.in), c.url) << c.what;
        // What the log shows is masked already: writing it again changes nothing.
        EXPECT_EQ(redact_encoded(c.text), c.text) << c.what;
        EXPECT_EQ(redact_url(c.url), c.url) << c.what;
    }

    // A line break ends a quoted value; shown as %0A in a decoded URL it no longer does,
    // so the value it cut short reaches the next quote and is masked in the shown form.
    const std::string cut = core::logsafe::redact_url("%41\"otp\": \"a\nb\"", 3);
    EXPECT_EQ(cut, "A\"otp\": \"***\"");
    EXPECT_EQ(redact_url(cut), cut);

    // Masking the shown form can reveal more: once "code"'s value (holding the line break)
    // is masked, the CR before the colon (shown as %0D) decodes to white space again and
    // the "otp" value, no longer cut by a break, reaches its closing quote.
    const std::string chain = core::logsafe::redact_url("%41'otp'\r: 'v \"code\": \"w\nz\" q'", 3);
    EXPECT_EQ(chain, "A'otp'%0D: '***'");
    EXPECT_EQ(redact_url(chain), chain);

    // A text still decoding after 64 passes is not shown past its head; 63 passes are decoded.
    std::string deep = "%3D";
    for (int i = 0; i < 65; ++i) deep = secrets::encode_all(deep);
    EXPECT_EQ(redact_encoded("code" + deep + "x"), "code<text percent-encoded more than 64 levels deep, not shown>");
    EXPECT_EQ(redact_url("pelmo://a?code" + deep + "x"),
              "pelmo://a?code<text percent-encoded more than 64 levels deep, not shown>");
    std::string less = "%3D";
    for (int i = 0; i < 62; ++i) less = secrets::encode_all(less);
    EXPECT_EQ(redact_url("pelmo://a?code" + less + "x"), "pelmo://a?code=***");
}

}  // namespace
