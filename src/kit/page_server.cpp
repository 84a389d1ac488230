#include "kit/page_server.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>

#include "base/error.h"
#include "base/files.h"
#include "base/numbers.h"
#include "base/unicode.h"
#include "base/text.h"
#include "kit/log.h"
#include "kit/mime.h"
#include "platform/http_request.h"
#include "platform/loopback_server.h"
#include "platform/sys.h"

namespace kit {

struct PageServer::State {
    std::unique_ptr<platform::http::LoopbackServer> server;
};

namespace {

// What the answers are made from; the server's thread holds it for as long as it runs.
struct Site {
    std::uint16_t port = 0;
    std::optional<std::string> root;  // real path of the served folder
    std::optional<std::string> html;  // the one page of an inline-HTML window
};

platform::http::ServerOptions server_options() {
    return {
        .limits = {.max_head = 16 * 1024, .max_body = 0, .timeout = std::chrono::seconds(10)},
        // Far below the usual 1,024-descriptor limit, which the rest of the program needs
        // too. Any local process can open more; the loopback server then closes the one
        // silent the longest, never one whose whole request has come.
        .max_open = 256,
        .drain_time = std::chrono::seconds(2),
        .max_drain = 256 * 1024,
        .stall = std::chrono::seconds(10),
        .on_stop = [](const std::string& why) { logger().error("page server stopped: " + why); },
    };
}

struct Response {
    int status = 200;
    std::string reason = "OK";
    std::string content_type;
    std::string body;
    // A file's answer is its open descriptor, sent as the peer takes it: a peer that asks
    // and never reads then costs no memory and no reading on the server's one thread.
    base::UniqueFd file;
    std::uint64_t file_size = 0;
};

Response error_response(int status, std::string reason) {
    Response r;
    r.status = status;
    r.reason = std::move(reason);
    r.content_type = "text/plain";
    r.body = std::to_string(status) + " " + r.reason + "\n";
    return r;
}

bool has_parent_segment(const std::string& path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (path.compare(start, end - start, "..") == 0 && end - start == 2) return true;
        start = end + 1;
    }
    return false;
}

bool open_regular_file(const std::string& real_path, Response& r) {
    // The resolved path holds no links; O_NOFOLLOW refuses one swapped in since.
    // Any failure answers not-found: the page learns nothing about the folder around it.
    try {
        base::UniqueFd fd = platform::sys::open(real_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        struct stat st = platform::sys::fstat(fd.get());
        if (!S_ISREG(st.st_mode)) return false;
        r.file = std::move(fd);
        r.file_size = static_cast<std::uint64_t>(st.st_size);
        return true;
    } catch (const base::OSError&) {
        return false;
    }
}

// What a refusal line shows of the page's path or name: the head of the text as masked
// whole, quoted after masking (see masked()). Cut before masking, a quoted value whose end
// lay past the cut would look unended and be shown; cut after, only masked text is shown.
// The text is at most a request head long, so masking it whole stays cheap.
constexpr std::size_t SHOWN_BYTES = 200;

std::string shown(std::string_view text) {
    const std::string whole = masked(text);
    std::size_t keep = std::min(whole.size(), SHOWN_BYTES);
    // Never half a character: back to the start of the one the cut would split.
    if (keep < whole.size()) {
        while (keep > 0 && (static_cast<unsigned char>(whole[keep]) & 0xC0) == 0x80) --keep;
    }
    return base::quoted(std::string_view(whole).substr(0, keep));
}

Response serve_file(const Site& site, const std::string& decoded_path) {
    if (decoded_path.find('\0') != std::string::npos || has_parent_segment(decoded_path)) {
        logger().warning("page server refused a path outside its folder: " + shown(decoded_path));
        return error_response(404, "Not Found");
    }
    std::string rel = decoded_path.substr(1);
    if (rel.empty() || rel.back() == '/') rel += "index.html";
    std::string wanted = *site.root + "/" + rel;
    char resolved[PATH_MAX];
    if (::realpath(wanted.c_str(), resolved) == nullptr) return error_response(404, "Not Found");
    std::string real = resolved;
    if (real.size() <= site.root->size() + 1 || real.compare(0, site.root->size(), *site.root) != 0 ||
        real[site.root->size()] != '/') {
        logger().warning("page server refused a link that leaves its folder: " + shown(decoded_path));
        return error_response(404, "Not Found");
    }
    Response r;
    if (!open_regular_file(real, r)) return error_response(404, "Not Found");
    r.content_type = mime::guess_type(rel).value_or("application/octet-stream");
    return r;
}

// A page of any other site can reach this port under a name of its own that resolves to
// 127.0.0.1 (DNS rebinding), but its requests then carry that name: only our own two
// names for this port are answered.
bool own_host(const Site& site, const platform::http::Request& request) {
    std::optional<std::string> host;
    for (const auto& [name, value] : request.headers) {
        if (base::ascii_lower(name) != "host") continue;
        if (host) return false;  // two of them: which one a proxy would use is anyone's guess
        host = base::ascii_lower(value);
    }
    if (!host) return false;
    std::string port = ":" + base::numbers::integer(static_cast<std::uint64_t>(site.port));
    return *host == "127.0.0.1" + port || *host == "localhost" + port;
}

Response answer(const Site& site, const platform::http::Request& request, bool& head_only) {
    head_only = request.method == "HEAD";
    if (!own_host(site, request)) {
        logger().warning("page server refused a request for host " +
                         shown(request.header("Host").value_or("")));
        return error_response(421, "Misdirected Request");
    }
    if (request.method != "GET" && request.method != "HEAD") return error_response(405, "Method Not Allowed");
    std::string_view target = request.target;
    if (target.front() != '/') return error_response(400, "Bad Request");
    target = target.substr(0, target.find_first_of("?#"));
    // Raw bytes, so "%2e%2e" is seen as ".." before anything looks at the path.
    auto decoded = base::unicode::percent_decode_raw(target);
    if (!decoded) return error_response(400, "Bad Request");
    if (site.html) {
        if (*decoded != "/" && *decoded != "/index.html") return error_response(404, "Not Found");
        Response r;
        r.content_type = "text/html";
        r.body = *site.html;
        return r;
    }
    return serve_file(site, *decoded);
}

std::string response_bytes(const Response& r, bool head_only) {
    platform::http::Headers headers = {
        {"Content-Type", r.content_type},
        {"Content-Length", base::numbers::integer(r.file ? r.file_size : static_cast<std::uint64_t>(r.body.size()))},
        // Each window starts from a fresh page; nothing of an older build may linger.
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
        {"Connection", "close"},
    };
    std::string_view body = head_only ? std::string_view() : std::string_view(r.body);
    return platform::http::response_text("HTTP/1.1", r.status, r.reason, headers, body);
}

platform::http::Reply reply_for(const platform::http::Request& request, const Site& site) {
    bool head_only = false;
    Response response = answer(site, request, head_only);
    platform::http::Reply reply{response_bytes(response, head_only), {}, 0};
    if (response.file && !head_only) {
        reply.file = std::move(response.file);
        reply.file_size = response.file_size;
    }
    return reply;
}

std::optional<platform::http::Reply> reply_for(platform::http::Failure failure) {
    switch (failure) {
        // The rest of an over-long head is still coming; the server reads it after the
        // answer, so that closing does not reset the connection and lose the answer.
        case platform::http::Failure::HeadTooLarge:
            return platform::http::Reply{response_bytes(error_response(431, "Request Header Fields Too Large"), false), {}, 0};
        case platform::http::Failure::Malformed:
            return platform::http::Reply{response_bytes(error_response(400, "Bad Request"), false), {}, 0};
        default:  // a body: the web view sends none
            return std::nullopt;
    }
}

std::shared_ptr<PageServer::State> serve(Site site) {
    auto shared = std::make_shared<Site>(std::move(site));
    auto server = std::make_unique<platform::http::LoopbackServer>(
        server_options(),
        [shared](platform::http::Request& request) -> std::optional<platform::http::Reply> {
            return reply_for(request, *shared);
        },
        [](platform::http::Failure failure) { return reply_for(failure); });
    // Set before the first request can come: the Host check needs it.
    shared->port = server->port();
    server->start();
    return std::make_shared<PageServer::State>(PageServer::State{std::move(server)});
}

}  // namespace

PageServer::PageServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

PageServer::~PageServer() = default;

std::unique_ptr<PageServer> PageServer::for_folder(const std::filesystem::path& root) {
    Site site;
    char resolved[PATH_MAX];
    // A missing folder still gets a server: the window then shows its not-found answer.
    site.root = ::realpath(root.c_str(), resolved) != nullptr ? std::string(resolved) : root.string();
    if (site.root->size() > 1 && site.root->back() == '/') site.root->pop_back();
    return std::unique_ptr<PageServer>(new PageServer(serve(std::move(site))));
}

std::unique_ptr<PageServer> PageServer::for_html(std::string html) {
    Site site;
    site.html = std::move(html);
    return std::unique_ptr<PageServer>(new PageServer(serve(std::move(site))));
}

std::uint16_t PageServer::port() const { return state_->server->port(); }

std::string PageServer::origin() const { return "http://127.0.0.1:" + base::numbers::integer(static_cast<std::uint64_t>(port())); }

std::string PageServer::url_for(const std::string& relative_path) const {
    return origin() + "/" +
           base::percent_encode(relative_path, [](unsigned char c) { return base::is_url_unreserved(c) || c == '/'; });
}

}  // namespace kit
