#include "kit/page_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/error.h"
#include "base/files.h"
#include "base/numbers.h"
#include "base/unicode.h"
#include "base/text.h"
#include "kit/log.h"
#include "kit/mime.h"
#include "platform/http_request.h"
#include "platform/sys.h"

namespace kit {

struct PageServer::State {
    base::UniqueFd listener;
    base::UniqueFd stop;  // eventfd: readable once the owner is gone
    std::uint16_t port = 0;
    std::atomic<int> in_flight{0};  // requests being answered now
    std::optional<std::string> root;  // real path of the served folder
    std::optional<std::string> html;  // the one page of an inline-HTML window
};

namespace {

constexpr std::size_t MAX_HEAD = 16 * 1024;
constexpr int IO_TIMEOUT_SECONDS = 10;
// Far above what a web view asks at once; past it new connections wait in the backlog.
constexpr int MAX_IN_FLIGHT = 64;
constexpr int BACKOFF_MS = 100;

struct Response {
    int status = 200;
    std::string reason = "OK";
    std::string content_type;
    std::string body;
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

std::optional<std::string> read_regular_file(const std::string& real_path) {
    // The resolved path holds no links; O_NOFOLLOW refuses one swapped in since.
    // Any failure answers not-found: the page learns nothing about the folder around it.
    try {
        base::UniqueFd fd = platform::sys::open(real_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        if (!S_ISREG(platform::sys::fstat(fd.get()).st_mode)) return std::nullopt;
        std::string data;
        char buf[65536];
        while (std::size_t n = platform::sys::read(fd.get(), buf, sizeof buf)) data.append(buf, n);
        return data;
    } catch (const base::OSError&) {
        return std::nullopt;
    }
}

Response serve_file(const PageServer::State& state, const std::string& decoded_path) {
    if (decoded_path.find('\0') != std::string::npos || has_parent_segment(decoded_path)) {
        logger().warning("page server refused a path outside its folder: " + base::quoted(decoded_path.substr(0, 200)));
        return error_response(404, "Not Found");
    }
    std::string rel = decoded_path.substr(1);
    if (rel.empty() || rel.back() == '/') rel += "index.html";
    std::string wanted = *state.root + "/" + rel;
    char resolved[PATH_MAX];
    if (::realpath(wanted.c_str(), resolved) == nullptr) return error_response(404, "Not Found");
    std::string real = resolved;
    if (real.size() <= state.root->size() + 1 || real.compare(0, state.root->size(), *state.root) != 0 ||
        real[state.root->size()] != '/') {
        logger().warning("page server refused a link that leaves its folder: " + base::quoted(decoded_path.substr(0, 200)));
        return error_response(404, "Not Found");
    }
    auto data = read_regular_file(real);
    if (!data) return error_response(404, "Not Found");
    Response r;
    r.content_type = mime::guess_type(rel).value_or("application/octet-stream");
    r.body = std::move(*data);
    return r;
}

Response answer(const PageServer::State& state, const platform::http::Request& request, bool& head_only) {
    head_only = request.method == "HEAD";
    if (request.method != "GET" && request.method != "HEAD") return error_response(405, "Method Not Allowed");
    std::string_view target = request.target;
    if (target.front() != '/') return error_response(400, "Bad Request");
    target = target.substr(0, target.find_first_of("?#"));
    // Raw bytes, so "%2e%2e" is seen as ".." before anything looks at the path.
    auto decoded = base::unicode::percent_decode_raw(target);
    if (!decoded) return error_response(400, "Bad Request");
    if (state.html) {
        if (*decoded != "/" && *decoded != "/index.html") return error_response(404, "Not Found");
        Response r;
        r.content_type = "text/html";
        r.body = *state.html;
        return r;
    }
    return serve_file(state, *decoded);
}

void send_response(int fd, const Response& r, bool head_only) {
    platform::http::Headers headers = {
        {"Content-Type", r.content_type},
        {"Content-Length", base::numbers::integer(static_cast<std::uint64_t>(r.body.size()))},
        // Each window starts from a fresh page; nothing of an older build may linger.
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
        {"Connection", "close"},
    };
    std::string_view body = head_only ? std::string_view() : std::string_view(r.body);
    // A page that hangs up mid-answer costs only this request (no SIGPIPE).
    platform::http::send_all(fd, platform::http::response_text("HTTP/1.1", r.status, r.reason, headers, body),
                             std::chrono::seconds(IO_TIMEOUT_SECONDS));
}

void handle(std::shared_ptr<PageServer::State> state, base::UniqueFd client) {
    struct Done {
        std::atomic<int>& count;
        ~Done() { --count; }
    } done{state->in_flight};
    try {
        // The web view sends no request bodies, so none is accepted.
        auto read = platform::http::read_request(client.get(), {MAX_HEAD, 0, std::chrono::seconds(IO_TIMEOUT_SECONDS)});
        bool head_only = false;
        switch (read.failure) {
            case platform::http::Failure::None: {
                Response r = answer(*state, *read.request, head_only);
                send_response(client.get(), r, head_only);
                ::shutdown(client.get(), SHUT_WR);
                return;
            }
            case platform::http::Failure::HeadTooLarge:
                send_response(client.get(), error_response(431, "Request Header Fields Too Large"), false);
                // The rest of the head is still coming; closing on it unread would reset
                // the connection and lose the answer.
                platform::http::finish_and_drain(client.get());
                return;
            case platform::http::Failure::Malformed:
                send_response(client.get(), error_response(400, "Bad Request"), false);
                ::shutdown(client.get(), SHUT_WR);
                return;
            case platform::http::Failure::BodyTooLarge:  // nothing the web view sends
            case platform::http::Failure::Closed:
            case platform::http::Failure::TimedOut:
                return;
        }
    } catch (const std::exception& e) {
        logger().error(std::string("page server request failed: ") + e.what());
    }
}

// Waits a moment, or until the owner is gone (then true).
bool pause_or_stop(const PageServer::State& state, int milliseconds) {
    pollfd stop{state.stop.get(), POLLIN, 0};
    try {
        return platform::sys::poll(&stop, 1, std::chrono::milliseconds(milliseconds)) > 0;
    } catch (const base::OSError&) {
        return true;
    }
}

// Any local process can connect, so neither a flood of connections nor a full descriptor
// table may cost more than a bounded number of threads, or a CPU spent retrying; a thread
// that cannot be started must not end the program either.
void accept_loop(std::shared_ptr<PageServer::State> state) {
    for (;;) {
        if (state->in_flight.load() >= MAX_IN_FLIGHT) {
            if (pause_or_stop(*state, BACKOFF_MS / 10)) return;
            continue;
        }
        pollfd fds[2] = {{state->listener.get(), POLLIN, 0}, {state->stop.get(), POLLIN, 0}};
        try {
            platform::sys::poll(fds, 2, std::nullopt);
        } catch (const base::OSError& e) {
            logger().error(std::string("page server stops accepting: ") + e.what());
            return;
        }
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        // accept4 itself, not the raising wrapper: a full descriptor table is a state to
        // wait out here, and an error object built for every refused connection would
        // cost what the wait saves.
        int c = ::accept4(state->listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                if (pause_or_stop(*state, BACKOFF_MS)) return;
            }
            continue;
        }
        base::UniqueFd client(c);
        ++state->in_flight;
        try {
            std::thread(handle, state, std::move(client)).detach();
        } catch (const std::exception& e) {  // system_error, or bad_alloc for its state
            --state->in_flight;
            logger().warning(std::string("page server cannot start a request thread: ") + e.what());
            if (pause_or_stop(*state, BACKOFF_MS)) return;
        }
    }
}

std::shared_ptr<PageServer::State> listen_loopback() {
    auto state = std::make_shared<PageServer::State>();
    state->listener = platform::sys::socket(AF_INET, SOCK_STREAM);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    platform::sys::bind(state->listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    platform::sys::listen(state->listener.get(), 64);
    socklen_t len = sizeof addr;
    if (::getsockname(state->listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        base::OSError::raise_errno_from("getsockname", errno);
    state->port = ntohs(addr.sin_port);
    state->stop.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!state->stop) base::OSError::raise_errno_from("eventfd", errno);
    return state;
}

}  // namespace

PageServer::PageServer(std::shared_ptr<State> state) : state_(std::move(state)) {
    std::thread(accept_loop, state_).detach();
}

PageServer::~PageServer() {
    std::uint64_t one = 1;
    ssize_t ignored = ::write(state_->stop.get(), &one, sizeof one);
    (void)ignored;
}

std::unique_ptr<PageServer> PageServer::for_folder(const std::filesystem::path& root) {
    auto state = listen_loopback();
    char resolved[PATH_MAX];
    // A missing folder still gets a server: the window then shows its not-found answer.
    state->root = ::realpath(root.c_str(), resolved) != nullptr ? std::string(resolved) : root.string();
    if (state->root->size() > 1 && state->root->back() == '/') state->root->pop_back();
    return std::unique_ptr<PageServer>(new PageServer(std::move(state)));
}

std::unique_ptr<PageServer> PageServer::for_html(std::string html) {
    auto state = listen_loopback();
    state->html = std::move(html);
    return std::unique_ptr<PageServer>(new PageServer(std::move(state)));
}

std::uint16_t PageServer::port() const { return state_->port; }

std::string PageServer::origin() const { return "http://127.0.0.1:" + base::numbers::integer(static_cast<std::uint64_t>(state_->port)); }

std::string PageServer::url_for(const std::string& relative_path) const {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string url = origin() + "/";
    for (unsigned char c : relative_path) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            url += static_cast<char>(c);
        } else {
            url += '%';
            url += HEX[c >> 4];
            url += HEX[c & 15];
        }
    }
    return url;
}

}  // namespace kit
