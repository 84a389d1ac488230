// The update channel's HTTPS requests (manifest, signature, artifact) on libcurl.
#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>

#include "base/error.h"
#include "base/numbers.h"
#include "core/internal/updater.h"

namespace core::updater::internal {

namespace {

class HTTPError : public base::Error {
public:
    explicit HTTPError(const std::string& message) : base::Error("HTTPError", message) {}
};

class URLError : public base::OSError {
public:
    explicit URLError(const std::string& message) : base::OSError("URLError", message) {}
};

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

long millis(Clock::duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return static_cast<long>(std::max<std::int64_t>(ms, 1));
}

struct Transfer {
    const HttpGet* request = nullptr;
    std::exception_ptr error;  // what a callback raised; it ends the transfer
    long status = 0;
    std::string reason;
    std::optional<std::string> content_length;
    bool headers_done = false;
    curl_off_t last_bytes = -1;
    Clock::time_point last_activity = Clock::now();
    bool idle_expired = false;
};

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return std::string(s);
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    const std::string_view line(data, n);
    t->last_activity = Clock::now();
    try {
        if (line.rfind("HTTP/", 0) == 0) {
            // A new response (after a redirect or an interim 1xx): forget the last one's headers.
            t->content_length.reset();
            const std::string text = trim(line);
            const auto sp1 = text.find(' ');
            t->status = sp1 == std::string::npos ? 0 : std::atol(text.c_str() + sp1 + 1);
            const auto sp2 = sp1 == std::string::npos ? std::string::npos : text.find(' ', sp1 + 1);
            t->reason = sp2 == std::string::npos ? "" : text.substr(sp2 + 1);
        } else if (line == "\r\n" || line == "\n") {
            if (t->status >= 100 && t->status < 200) return n;
            if (t->status >= 300 && t->status < 400) return n;  // followed, or reported after
            if (t->status >= 400 || t->status < 100)
                throw HTTPError("HTTP Error " + base::numbers::integer(std::int64_t{t->status}) + ": " + t->reason);
            t->headers_done = true;
            if (t->request->on_headers) t->request->on_headers(t->status, t->content_length);
        } else {
            const auto colon = line.find(':');
            if (colon != std::string_view::npos) {
                const std::string name(line.substr(0, colon));
                if (name.size() == 14 && strncasecmp(name.c_str(), "content-length", 14) == 0)
                    t->content_length = trim(line.substr(colon + 1));
            }
        }
    } catch (...) {
        t->error = std::current_exception();
        return 0;
    }
    return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t->status >= 300 && t->status < 400) return n;  // body of a redirect
    try {
        if (t->request->on_data) t->request->on_data(std::string_view(data, n));
    } catch (...) {
        t->error = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
    }
    return n;
}

// Idle time-out: no byte in either direction for longer than the request's idle time.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    const auto now = Clock::now();
    const curl_off_t bytes = dlnow + ulnow;
    if (bytes != t->last_bytes) {
        t->last_bytes = bytes;
        t->last_activity = now;
        return 0;
    }
    if (now - t->last_activity > std::chrono::duration<double>(t->request->idle_timeout)) {
        t->idle_expired = true;
        return 1;
    }
    return 0;
}

}  // namespace

void http_get(const HttpGet& request) {
    global_init();
    const auto remaining = request.deadline - Clock::now();
    if (remaining <= Clock::duration::zero()) throw UpdateError(request.deadline_message);

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw URLError("curl_easy_init failed");
    // curl adds "Accept: */*" on its own; the User-Agent is to be the one header we add.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(curl_slist_append(nullptr, "Accept:"),
                                                                       curl_slist_free_all);
    Transfer t;
    t.request = &request;
    char error_text[CURL_ERROR_SIZE] = {0};
    const auto idle = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(request.idle_timeout));
    const std::string ca = ca_bundle().string();
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_USERAGENT, request.ua.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Trust only the shipped bundle: no system CA folder (Debian's libcurl has one built in).
    curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    // The manifest's bytes are verified exactly as served: no content decoding, and the
    // path is sent as written ("//" and ".." kept).
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, millis(std::min(idle, remaining)));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, millis(remaining));
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

    const CURLcode rc = curl_easy_perform(h);
    if (t.error) std::rethrow_exception(t.error);
    if (rc == CURLE_OK) {
        if (Clock::now() > request.deadline) throw UpdateError(request.deadline_message);
        if (!t.headers_done) {
            // A redirect that led nowhere is the last response there is.
            throw HTTPError("HTTP Error " + base::numbers::integer(std::int64_t{t.status}) + ": " + t.reason);
        }
        return;
    }
    if (rc == CURLE_OPERATION_TIMEDOUT || t.idle_expired) {
        if (Clock::now() >= request.deadline) throw UpdateError(request.deadline_message);
        throw base::TimeoutError("timed out");
    }
    std::string detail = error_text[0] ? error_text : curl_easy_strerror(rc);
    throw URLError("<urlopen error " + detail + ">");
}

std::string fetch_limited(const std::string& url, const std::string& ua, std::int64_t byte_limit,
                          Clock::time_point deadline, double idle_timeout) {
    std::string body;
    HttpGet request;
    request.url = url;
    request.ua = ua;
    request.deadline = deadline;
    request.idle_timeout = idle_timeout;
    request.deadline_message = "update fetch exceeded its total deadline";
    request.on_data = [&](std::string_view data) {
        if (Clock::now() > deadline) throw UpdateError("update fetch exceeded its total deadline");
        body.append(data);
        if (static_cast<std::int64_t>(body.size()) > byte_limit)
            throw UpdateError("update fetch exceeded its " + base::numbers::integer(byte_limit) + "-byte limit");
    };
    http_get(request);
    return body;
}

}  // namespace core::updater::internal
