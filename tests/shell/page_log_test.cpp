// The built program with a hostile page: every way a page can put its own text into a log
// line (a bridge call that fails on its argument, a request the page server refuses, a
// JSON text handed to log_diag) is tried with the shared secret rows behind each kind of
// character that an escape or the quoted form writes differently, and no piece of a
// secret reaches the diagnostics log, standard output or standard error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "core/logsafe.h"
#include "kit/log.h"
#include "kit/page_server.h"
#include "support/kit_display.h"
#include "support/secret_table.h"
#include "launch_support.h"

namespace {

namespace fs = std::filesystem;
using namespace launch_support;
namespace secrets = testsupport::secrets;

// What may stand right before a secret's name, each written differently by JSON or by the
// quoted form than as itself: line feed, tab, carriage return, U+00A0, U+2028, U+3000, both
// quotes, backslash, backspace, U+0001, slash and U+200B (neither letter nor white space).
const std::vector<std::string> KINDS = {"\n", "\t", "\r", "\xC2\xA0", "\xE2\x80\xA8", "\xE3\x80\x80", "'", "\"",
                                        "\\", "\b", "\x01", "/", "\xE2\x80\x8B"};

// The page runs the whole table once the bridge is there, a few calls at a time, and says
// so in the log when it is done. Each case is one pair behind one kind, written where a
// page can put it: a minute's name that prepare_upload_set refuses (the error line quotes
// it), a path with a parent segment and a link that leaves the page's folder (the page
// server's refusals quote them), and log_diag of JSON texts: the text alone, in an array,
// as an object's value, stringified twice, and inside the page's own array and object.
constexpr std::string_view PAGE = R"HTML(<!doctype html>
<meta charset="utf-8"><title>hostile</title><p id="s">waiting</p>
<script>
var started = false;
window.addEventListener('tavlinready', function () {
  if (started) return;
  started = true;
  var api = window.tavlin.api;
  fetch('cases.json').then(function (r) { return r.json(); }).then(function (t) {
    var jobs = [];
    t.pairs.forEach(function (pair) {
      t.kinds.forEach(function (k) {
        var s = k + pair + '&state=s1';
        jobs.push(function () { return api.prepare_upload_set([{stem: 'a/' + k + pair, ts: 0, clips: []}]); });
        jobs.push(function () { return fetch('/%2e%2e%2f' + encodeURIComponent(k + pair)); });
        jobs.push(function () { return fetch('/' + encodeURIComponent(k + pair)); });
        jobs.push(function () { return api.log_diag(JSON.stringify(s)); });
        jobs.push(function () { return api.log_diag(JSON.stringify([1, s])); });
        jobs.push(function () { return api.log_diag(JSON.stringify({m: s, n: 2})); });
        jobs.push(function () { return api.log_diag(JSON.stringify(JSON.stringify({m: s}))); });
        jobs.push(function () { return api.log_diag([JSON.stringify({m: s})]); });
        jobs.push(function () { return api.log_diag({v: JSON.stringify([s])}); });
      });
    });
    var next = 0, done = 0, failed = 0;
    function one() {
      if (next >= jobs.length) return Promise.resolve();
      var job = jobs[next++];
      return Promise.resolve().then(job).then(function () {}, function () { failed++; })
        .then(function () { done++; return one(); });
    }
    var lanes = [];
    for (var i = 0; i < 16; i++) lanes.push(one());
    return Promise.all(lanes).then(function () {
      document.getElementById('s').textContent = 'done';
      return api.log_diag('table done: ' + done + ' cases, ' + failed + ' refused');
    });
  }).catch(function (e) { api.log_diag('table FAILED: ' + e); });
});
</script>
)HTML";

// The page server's third refusal, a foreign Host, is not one a page can make (the browser
// writes that header itself): the same rows are sent from outside, behind every kind that
// a header line can carry (no control character but the tab).
constexpr std::string_view HOST_SENDER = R"PY(
import json, re, socket, sys
log = open(sys.argv[1], encoding='utf-8', errors='replace').read()
port = int(re.search(r'page loaded: http://127\.0\.0\.1:(\d+)/', log).group(1))
t = json.load(open(sys.argv[2], encoding='utf-8'))
sent = 0
for pair in t['pairs']:
    for k in t['kinds']:
        if any(ord(c) < 32 and c != '\t' for c in k):
            continue
        s = socket.create_connection(('127.0.0.1', port))
        s.sendall(b'GET /index.html HTTP/1.1\r\nHost: a' + (k + pair).encode('utf-8') + b'\r\nConnection: close\r\n\r\n')
        while s.recv(65536):
            pass
        s.close()
        sent += 1
print('host requests sent:', sent)
)PY";

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(PageLog, NoPieceOfASecretAPageWritesReachesTheLogOrAStandardStream) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
    TAVLIN_REQUIRE_DISPLAY();
    const fs::path home = testsupport::kit_temp_dir("page-log");
    // The program started from a folder of its own (a hard link, so it is the program
    // itself), whose ui/dist holds the hostile page.
    const fs::path install = home / "install";
    const fs::path dist = install / "ui" / "dist";
    fs::create_directories(dist);
    fs::create_hard_link(PROGRAM, install / "Tavlin");
    // The program looks for its data files beside itself, which a hard link makes this folder.
    for (const char* data : {"cacert.pem", "VERSION"}) fs::copy_file(BUILD / data, install / data);
    fs::create_directories(home / "outside");
    std::ofstream(home / "outside" / "target") << "outside the page's folder\n";

    std::vector<secrets::Row> rows;
    base::Json pairs = base::Json::array();
    for (const secrets::Row& row : secrets::rows()) {
        // A bare blank or quote ends a value in free text: such rows test the URL form only.
        if (row.raw) continue;
        rows.push_back(row);
        pairs.push_back(row.pair);
        for (const std::string& k : KINDS) {
            // A link named as the page asks for it, which the page server follows out of
            // its folder ("/" before the name is the path's own).
            const std::string name = k == "/" ? row.pair : k + row.pair;
            std::error_code ec;
            fs::create_symlink(home / "outside" / "target", dist / name, ec);
            ASSERT_FALSE(ec) << ec.message();
        }
    }
    base::Json kinds = base::Json::array();
    for (const std::string& k : KINDS) kinds.push_back(k);
    std::ofstream(dist / "cases.json") << base::json::dump(base::Json{{"pairs", pairs}, {"kinds", kinds}});
    std::ofstream(dist / "index.html") << PAGE;
    std::ofstream(home / "host_sender.py") << HOST_SENDER;

    const std::size_t cases = rows.size() * KINDS.size();
    const std::size_t host_cases = rows.size() * (KINDS.size() - 4);  // no \n, \r, \b, U+0001
    const std::string script =
        "\"$HOME/install/Tavlin\" & app=$!; i=0; "
        "until grep -q 'table done: ' .tavlin/startup.log 2>/dev/null; do "
        "kill -0 $app 2>/dev/null || { echo 'the program ended before the page was done' >&2; exit 3; }; "
        "i=$((i+1)); [ $i -gt 6000 ] && { echo 'the page did not finish within 600 s' >&2; break; }; sleep 0.1; done; "
        "/usr/bin/python3 host_sender.py .tavlin/startup.log install/ui/dist/cases.json || echo 'host sender failed' >&2; "
        "$CLOSE $app 'Pelmo Desktop' || kill $app; wait $app";
    base::process::RunOptions options;
    options.timeout_seconds = 840;
    const base::process::RunResult r = base::process::run(
        {"env", "HOME=" + home.string(), "CLOSE=" + CLOSE_WINDOW.string(), "TAVLIN_UPDATE_URL=https://127.0.0.1:9/",
         "DBUS_SESSION_BUS_ADDRESS=disabled:", NETNS_RUN.string(), "sh", "-c",
         END_WHAT_THE_SCRIPT_STARTED + "cd \"$HOME\" || exit 99; " + script},
        options);
    ASSERT_FALSE(r.timed_out) << "the scenario did not end within 840 s";
    ASSERT_NE(r.exit_code, 77) << "no private network namespace: " << r.err;
    const std::string log = base::files::try_read_all(home / ".tavlin" / "startup.log").value_or("");

    // Every case reached its line, once.
    ASSERT_EQ(count(log, "[frontend] table done: " + std::to_string(cases * 9) + " cases, " +
                             std::to_string(cases) + " refused"),
              1u)
        << log.substr(log.size() > 3000 ? log.size() - 3000 : 0) << r.err.substr(0, 2000);
    EXPECT_EQ(count(log, "[kit] ERROR bridge call prepare_upload_set failed: ValueError("), cases);
    EXPECT_EQ(count(log, "[kit] WARNING page server refused a path outside its folder: "), cases);
    EXPECT_EQ(count(log, "[kit] WARNING page server refused a link that leaves its folder: "), cases);
    EXPECT_EQ(count(log, "[kit] WARNING page server refused a request for host "), host_cases);
    EXPECT_EQ(count(log, "[oauth_bridge] [frontend] "), cases * 6 + 1);
    EXPECT_NE(r.out.find("host requests sent: " + std::to_string(host_cases)), std::string::npos) << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.err.substr(0, 2000);

    int shown = 0;
    for (const secrets::Row& row : rows) {
        for (const auto& [what, text] :
             {std::pair{"log", &log}, std::pair{"standard output", &r.out}, std::pair{"standard error", &r.err}}) {
            const auto found = secrets::leaks(row, *text);
            if (!found.empty() && ++shown <= 20) {
                const std::size_t at = text->find(found.front());
                ADD_FAILURE() << row.where() << ": " << what << " shows " << found.front() << " in ..."
                              << text->substr(at < 160 ? 0 : at - 160, 200);
            }
        }
    }
    EXPECT_EQ(shown, 0) << "rows with a piece of their secret in the log or on a standard stream";
    // The lines keep their form: a JSON text the page logged is still one, masked.
    EXPECT_NE(log.find("[oauth_bridge] [frontend] {\"m\":\"\\ncode=***&state=s1\",\"n\":2}"), std::string::npos);
    fs::remove_all(home);
}

// The page server's three refusals cut the page's text to a short head. A long secret
// whose closing quote lies past that cut is masked as if the text went on: no piece of it
// is shown, with the program's own masking installed as it is at start-up.
std::string raw_request(std::uint16_t port, const std::string& target, const std::string& host) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string head = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return all.substr(0, 12);
}

std::string percent_encoded(std::string_view text) { return secrets::encode_all(text); }

TEST(PageLog, ARefusalShowsNoPieceOfALongSecretItsCutRunsInto) {
    const fs::path root = testsupport::kit_temp_dir("page-log-refusal");
    fs::create_directories(root / "dist");
    auto server = kit::PageServer::for_folder(root / "dist");
    const std::string own_host = "127.0.0.1:" + std::to_string(server->port());
    kit::set_stderr_redactor(&core::logsafe::redact_line);
    std::vector<std::string> lines;
    std::mutex mutex;
    const auto id = kit::logger().add_handler([&](const kit::LogRecord& r) {
        std::lock_guard lock(mutex);
        lines.push_back(r.message);
    });
    struct Secret {
        std::string where, text;
    };
    // Tokens with a slash every 150 bytes, so that the link refusal can name one as a path
    // of folders outside the page's folder.
    const auto token = [](char fill, std::size_t size) {
        std::string t = "Tk";
        while (t.size() < size - 2) t += (t.size() % 150 == 149) ? '/' : fill;
        return t + "Zz";
    };
    std::vector<Secret> cases;
    for (const std::string& name : secrets::NAMES) {
        for (std::size_t size : {300, 450, 1000}) {
            cases.push_back({name + " " + std::to_string(size), "{\"" + name + "\":\"" + token('q', size) + "\"}"});
        }
    }
    cases.push_back({"blanks before the value", "{\"code\":   \"" + token('q', 450) + "\"}"});
    cases.push_back({"single quotes", "{'code': '" + token('q', 450) + "'}"});
    fs::create_directory_symlink(root / "o", root / "dist" / "up");
    for (const Secret& c : cases) {
        // The text as a path of folders outside, reached through a link in the page's folder.
        fs::create_directories((root / "o" / c.text).parent_path());
        std::ofstream(root / "o" / c.text) << "outside";
        const std::string encoded = percent_encoded(c.text);
        EXPECT_EQ(raw_request(server->port(), "/%2e%2e%2f" + encoded, own_host), "HTTP/1.1 404") << c.where;
        EXPECT_EQ(raw_request(server->port(), "/up/" + encoded, own_host), "HTTP/1.1 404") << c.where;
        EXPECT_EQ(raw_request(server->port(), "/", "a" + c.text), "HTTP/1.1 421") << c.where;
    }
    kit::logger().remove_handler(id);
    kit::set_stderr_redactor(nullptr);
    std::lock_guard lock(mutex);
    ASSERT_EQ(lines.size(), cases.size() * 3);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Secret& c = cases[i / 3];
        EXPECT_EQ(lines[i].find("qq"), std::string::npos) << c.where << ": " << lines[i];
        EXPECT_EQ(lines[i].find("Tk"), std::string::npos) << c.where << ": " << lines[i];
    }
    EXPECT_NE(lines[0].find("refused a path outside its folder"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("refused a link that leaves its folder"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("refused a request for host"), std::string::npos) << lines[2];
    fs::remove_all(root);
}

}  // namespace
