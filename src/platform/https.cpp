#include "platform/https.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/numbers.h"

namespace platform::https {
namespace {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- trust

struct Trust {
    std::string ca_pem;  // the bundle's bytes, read once
};

std::mutex& trust_mutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<const Trust>& trust_slot() {
    static std::shared_ptr<const Trust> slot;
    return slot;
}

// A request holds its own reference, so a later init never pulls the bundle from under a
// handshake in flight.
std::shared_ptr<const Trust> current_trust() {
    std::lock_guard lock(trust_mutex());
    auto trust = trust_slot();
    if (!trust)
        throw base::RuntimeError(
            "HTTPS is not available: the TLS trust (CA bundle) was not set up at start-up");
    return trust;
}

std::size_t count_certificates(const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())), &BIO_free);
    if (!bio) throw std::bad_alloc();
    std::size_t count = 0;
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        X509_free(cert);
        ++count;
    }
    // The loop ends on "no start line" at the end of the text; that is not an error worth
    // leaving in this thread's OpenSSL error queue, where the next handshake would find it.
    ERR_clear_error();
    return count;
}

// libcurl's global set-up is not thread-safe; it runs once, at start-up, before the first
// request can exist (no request runs without the trust, which is made here).
void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw base::RuntimeError("the HTTPS client library could not be initialised");
    });
}

// ---------------------------------------------------------------- handles

struct EasyDeleter {
    void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
    void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void append(Slist& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) throw std::bad_alloc();
    (void)list.release();
    list.reset(grown);
}

template <typename T>
void set(CURL* h, CURLoption option, T value) {
    CURLcode rc = curl_easy_setopt(h, option, value);
    if (rc != CURLE_OK)
        throw base::RuntimeError(std::string("HTTPS client option refused: ") + curl_easy_strerror(rc));
}

long milliseconds(double seconds) {
    if (!(seconds > 0)) return 1;
    double ms = std::ceil(seconds * 1000.0);
    return ms > 2e9 ? 2000000000L : std::max(1L, long(ms));
}

// Sockets are close-on-exec like every descriptor of the program: a child started while an
// upload runs (a browser, a relaunched build) must not inherit a connection.
curl_socket_t open_cloexec_socket(void*, curlsocktype, curl_sockaddr* address) {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// What every request of the process shares, HTTPS or loopback: the URL as given and only
// the one scheme, a connection of its own that no child inherits, no signals (requests run
// on many threads).
void common_settings(CURL* c, const std::string& url, const char* scheme, char* errbuf) {
    set(c, CURLOPT_ERRORBUFFER, errbuf);
    set(c, CURLOPT_NOSIGNAL, 1L);
    set(c, CURLOPT_OPENSOCKETFUNCTION, &open_cloexec_socket);
    set(c, CURLOPT_URL, url.c_str());
    set(c, CURLOPT_PROTOCOLS_STR, scheme);
    set(c, CURLOPT_FORBID_REUSE, 1L);
    set(c, CURLOPT_FRESH_CONNECT, 1L);
}

// The settings every HTTPS request adds: the one trust, verification on, HTTP/1.1.
Easy new_handle(const std::string& url, const Trust& trust, char* errbuf) {
    Easy h(curl_easy_init());
    if (!h) throw base::RuntimeError("the HTTPS client could not create a request");
    CURL* c = h.get();
    common_settings(c, url, "https", errbuf);
    set(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(c, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    // A presigned URL is signed over its exact path; "/../" or "/./" must go out as written.
    set(c, CURLOPT_PATH_AS_IS, 1L);
    set(c, CURLOPT_SSL_VERIFYPEER, 1L);
    set(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // Trust exactly the bundle read at start-up: the build's default CA file and folder
    // are switched off, so the system store can never widen it.
    set(c, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(c, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    curl_blob blob{const_cast<char*>(trust.ca_pem.data()), trust.ca_pem.size(), CURL_BLOB_NOCOPY};
    set(c, CURLOPT_CAINFO_BLOB, &blob);
    // A name lookup runs on a thread of the client's, and a transfer that ends while the
    // lookup still waits (its connect time-out, a caller's deadline) would otherwise join
    // that thread: a resolver that never answers then holds the caller for the system's
    // whole retry cycle (90 s with timeout:30 attempts:3). The lookup is left to finish alone.
    set(c, CURLOPT_QUICK_EXIT, 1L);
    return h;
}

std::string client_text(CURLcode rc, const char* errbuf) {
    if (errbuf && errbuf[0]) return errbuf;
    return curl_easy_strerror(rc);
}

[[noreturn]] void raise_transport(CURLcode rc, const char* errbuf) {
    if (rc == CURLE_OPERATION_TIMEDOUT) throw base::TimeoutError("timed out");
    if (rc == CURLE_OUT_OF_MEMORY) throw std::bad_alloc();
    throw TransportError(client_text(rc, errbuf));
}

// ---------------------------------------------------------------- status and headers

std::string_view trim(std::string_view s) {
    const char* ws = " \t\r\n";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Collects the status line and headers of each response the transfer sees (interim 1xx
// and followed redirects included); `final` is set at the blank line that ends the
// headers of the response the caller gets.
struct HeaderBlock {
    long status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> fields;
    bool final = false;
    bool follow_redirects = false;

    void line(std::string_view raw) {
        if (raw.rfind("HTTP/", 0) == 0) {
            fields.clear();
            status = 0;
            reason.clear();
            // "HTTP/1.1 307 Temporary Redirect": the phrase is everything after the code.
            std::string_view rest = raw.substr(raw.find(' ') == std::string_view::npos ? raw.size() : raw.find(' ') + 1);
            std::size_t i = 0;
            while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9' && i < 3) status = status * 10 + (rest[i++] - '0');
            rest.remove_prefix(i);
            if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
            while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.remove_suffix(1);
            reason.assign(rest);
            return;
        }
        if (trim(raw).empty()) {
            if (status >= 100 && status < 200) return;  // an interim answer; the real one follows
            if (follow_redirects && is_followed_redirect()) return;
            final = true;
            return;
        }
        auto colon = raw.find(':');
        if (colon == std::string_view::npos) return;
        fields.emplace_back(std::string(trim(raw.substr(0, colon))), std::string(trim(raw.substr(colon + 1))));
    }

    // The statuses the client follows when it follows redirects, given a Location.
    bool is_followed_redirect() const {
        if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return false;
        for (const auto& [name, value] : fields)
            if (iequals(name, "Location") && !value.empty()) return true;
        return false;
    }

    std::optional<std::string> get(std::string_view name) const {
        std::optional<std::string> found;
        for (const auto& [n, v] : fields)
            if (iequals(n, name)) found = v;
        return found;
    }
};

// ---------------------------------------------------------------- one transfer

struct MultiDeleter {
    void operator()(CURLM* m) const noexcept { curl_multi_cleanup(m); }
};
using Multi = std::unique_ptr<CURLM, MultiDeleter>;

// One request on a multi handle of its own, driven here rather than by curl_easy_perform so
// that its caller's rules (a cancel, a deadline, the wait without progress) are looked at
// while libcurl waits on the connection. The PUT and the GET state derive from it; their
// callbacks get it as their user data.
struct Transfer {
    // The handle refers to these until it goes away, so they are declared (and destroyed)
    // around it.
    std::shared_ptr<const Trust> trust;
    Slist request_headers;
    std::array<char, CURL_ERROR_SIZE> errbuf{};
    Easy easy;
    Multi multi;
    bool attached = false;
    bool done = false;
    CURLcode result = CURLE_OK;
    // The connection stands (TCP and TLS): from here on a wait is judged by its progress,
    // before it by the client's connect time-out.
    bool connected = false;
    // The last time a byte went out or came in (or the connection was made).
    Clock::time_point last_progress = Clock::now();
    curl_off_t up_seen = 0, down_seen = 0;

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() {
        if (attached) curl_multi_remove_handle(multi.get(), easy.get());
    }

    // Throws RuntimeError before the trust setting exists.
    CURL* open(const std::string& url) {
        trust = current_trust();
        easy = new_handle(url, *trust, errbuf.data());
        CURL* c = easy.get();
        set(c, CURLOPT_NOPROGRESS, 0L);
        set(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
        set(c, CURLOPT_XFERINFODATA, this);
        return c;
    }

    void start() {
        multi.reset(curl_multi_init());
        if (!multi) throw std::bad_alloc();
        if (curl_multi_add_handle(multi.get(), easy.get()) != CURLM_OK)
            throw base::RuntimeError("the HTTPS client could not start a request");
        attached = true;
    }

    void mark_connected() {
        connected = true;
        last_progress = Clock::now();
    }
    void mark_progress() { last_progress = Clock::now(); }

    // Time left of a wait without progress that may last `idle`, counted from the last
    // progress or from `since`, whichever is later. Before the connection stands the
    // client's connect time-out rules, and this never runs out.
    Clock::duration idle_left(double idle, Clock::time_point since = {}) const {
        if (!connected) return Clock::duration::max();
        const auto from = std::max(last_progress, since);
        return from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(idle)) - Clock::now();
    }

    // Drives the transfer until it ends or `stop()` holds, looking at `stop` after every
    // round of work. Between rounds it waits on the connection for at most `next_wait()`
    // milliseconds. A failure of the multi interface itself throws TransportError.
    template <typename Stop, typename NextWait>
    void run_until(Stop stop, NextWait next_wait) {
        while (true) {
            int running = 0;
            CURLMcode mc = curl_multi_perform(multi.get(), &running);
            if (mc != CURLM_OK) throw TransportError(curl_multi_strerror(mc));
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
                if (msg->msg == CURLMSG_DONE) {
                    done = true;
                    result = msg->data.result;
                }
            }
            if (running == 0) done = true;
            if (done || stop()) return;
            // libcurl shortens the wait to its own next timer (the connect time-out...).
            mc = curl_multi_poll(multi.get(), nullptr, 0, std::max(next_wait(), 1), nullptr);
            if (mc != CURLM_OK) throw TransportError(curl_multi_strerror(mc));
        }
    }

    // Progress is any change of the byte counts, each send and receive included.
    static int on_progress(void* userdata, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
        auto* t = static_cast<Transfer*>(userdata);
        if (up != t->up_seen || down != t->down_seen) {
            t->up_seen = up;
            t->down_seen = down;
            t->mark_progress();
        }
        return 0;
    }
};

// A wait on the connection that ends when `left` has passed, and never before; a minute at
// most, where nothing of ours runs out.
int poll_ms_at_most_a_minute(Clock::duration left) {
    constexpr long long LONGEST = 60000;
    if (left >= std::chrono::milliseconds(LONGEST)) return int(LONGEST);
    return int(std::clamp<long long>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 1, LONGEST));
}

// ---------------------------------------------------------------- PUT

// How often a PUT looks at its cancel event while libcurl waits on the socket and no body
// read comes to test it: while it connects and shakes hands, while a server that stopped
// reading blocks the send, and while the answer is awaited.
constexpr int PUT_CANCEL_POLL_MS = 50;
// What a cancel set once the whole body is out still leaves the server for its answer. A
// store that took the whole file answers at once, and that answer says whether the file got
// there; a server that drags its answer out (header lines one by one, interim answers
// without end) does not hold a cancelled call for longer.
constexpr auto PUT_ANSWER_GRACE = std::chrono::milliseconds(500);

struct PutState : Transfer {
    std::string_view body;
    std::size_t position = 0;
    std::size_t block_size = 8192;
    const base::Event* cancel = nullptr;
    bool cancelled = false;
    bool body_done = false;     // the read that took the body's last bytes was made
    HeaderBlock headers;

    std::optional<Clock::time_point> cancel_seen;  // when the loop first found the cancel set

    bool cancel_set() const { return cancel && cancel->is_set(); }

    // The connection stands and the read that took the body's last bytes was made (for an
    // empty body: the request goes out), so the server may have the whole file.
    bool answer_awaited() const { return connected && body_done; }

    // Whether the cancel ends the transfer now. It is watched in every phase, connecting and
    // the TLS handshake included, besides the test at every body read; once the answer is
    // awaited, the server has PUT_ANSWER_GRACE from then to finish it.
    bool cancel_ends_now() {
        if (!cancel_set()) return false;
        if (!answer_awaited()) return true;
        const auto now = Clock::now();
        if (!cancel_seen) cancel_seen = now;
        return now - *cancel_seen >= PUT_ANSWER_GRACE;
    }
};

size_t put_read(char* buffer, size_t size, size_t nitems, void* userdata) {
    auto* s = static_cast<PutState*>(userdata);
    // The cancel test comes before any byte is taken, the final empty read included.
    if (s->cancel_set()) {
        s->cancelled = true;
        return CURL_READFUNC_ABORT;
    }
    std::size_t n = std::min({size * nitems, s->block_size, s->body.size() - s->position});
    std::memcpy(buffer, s->body.data() + s->position, n);
    s->position += n;
    if (s->position == s->body.size()) s->body_done = true;
    return n;
}

int put_connected(void* userdata, char*, char*, int, int) {
    auto* s = static_cast<PutState*>(userdata);
    s->mark_connected();
    // The client never pulls an empty body, yet that body's one read must still test the
    // cancel: it is tested here, once the connection stands, just before the request goes out.
    if (s->body.empty() && s->cancel_set()) {
        s->cancelled = true;
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

size_t put_header(char* buffer, size_t size, size_t nitems, void* userdata) {
    auto* s = static_cast<PutState*>(userdata);
    s->mark_progress();
    s->headers.line(std::string_view(buffer, size * nitems));
    // The status is all the upload needs: stop here, so a response body is never read and
    // a server that keeps its body open cannot hold the call.
    return s->headers.final ? 0 : size * nitems;
}

size_t discard_body(char*, size_t size, size_t nitems, void*) { return size * nitems; }

}  // namespace

// ---------------------------------------------------------------- public: trust

void init_tls_trust(const std::filesystem::path& ca_bundle) {
    std::string pem = base::files::read_all(ca_bundle);
    if (count_certificates(pem) == 0)
        throw base::ValueError("the CA bundle " + ca_bundle.string() + " holds no certificate");
    global_init_once();
    auto trust = std::make_shared<const Trust>(Trust{std::move(pem)});
    std::lock_guard lock(trust_mutex());
    trust_slot() = std::move(trust);
}

HttpError::HttpError(long status, std::string reason)
    : base::Error("HTTPError", "HTTP Error " + base::numbers::integer(std::int64_t(status)) + ": " + reason),
      status_(status),
      reason_(std::move(reason)) {}

// ---------------------------------------------------------------- public: PUT

PutResult put(const PutRequest& request) {
    PutState state;
    state.body = request.body;
    state.block_size = std::max<std::size_t>(1, request.block_size);
    state.cancel = request.cancel;
    state.body_done = request.body.empty();

    CURL* c = state.open(request.url);
    // "user:pass@" in a URL would make the client add an Authorization header of its own;
    // the upload sends only its two headers, so such a URL is refused before connecting.
    set(c, CURLOPT_DISALLOW_USERNAME_IN_URL, 1L);
    append(state.request_headers, "Content-Type: " + request.content_type);
    // No "Expect: 100-continue" round trip and no "Accept": the request carries the two
    // headers of the upload and what HTTP itself needs (Host, Content-Length).
    append(state.request_headers, "Expect:");
    append(state.request_headers, "Accept:");
    set(c, CURLOPT_HTTPHEADER, state.request_headers.get());
    set(c, CURLOPT_UPLOAD, 1L);
    // A known length: the body goes out plain under Content-Length, never chunked.
    set(c, CURLOPT_INFILESIZE_LARGE, curl_off_t(request.body.size()));
    set(c, CURLOPT_READFUNCTION, &put_read);
    set(c, CURLOPT_READDATA, &state);
    set(c, CURLOPT_HEADERFUNCTION, &put_header);
    set(c, CURLOPT_HEADERDATA, &state);
    set(c, CURLOPT_WRITEFUNCTION, &discard_body);
    set(c, CURLOPT_PREREQFUNCTION, &put_connected);
    set(c, CURLOPT_PREREQDATA, &state);
    set(c, CURLOPT_FOLLOWLOCATION, 0L);
    // The socket time-out bounds connecting here, and each wait without progress in the
    // loop below; never the transfer as a whole.
    set(c, CURLOPT_CONNECTTIMEOUT_MS, milliseconds(request.socket_timeout));
    // libcurl asks for a whole upload buffer per body read and hands each read to TLS in
    // one write: a buffer of one block makes every block one write of full-size records
    // (small blocks would each become a record, a send and a poll of their own). libcurl
    // takes 16 KiB to 2 MiB.
    set(c, CURLOPT_UPLOAD_BUFFERSIZE,
        long(std::clamp<std::size_t>(state.block_size, std::size_t(16) << 10, std::size_t(2) << 20)));

    bool timed_out = false;
    std::string multi_error;
    try {
        state.start();
        state.run_until(
            [&] {
                if (state.cancel_ends_now()) return state.cancelled = true;
                if (state.idle_left(request.socket_timeout) <= Clock::duration::zero()) return timed_out = true;
                return false;
            },
            [&] {
                const int idle = poll_ms_at_most_a_minute(state.idle_left(request.socket_timeout));
                return state.cancel ? std::min(idle, PUT_CANCEL_POLL_MS) : idle;
            });
    } catch (const TransportError& e) {
        multi_error = e.what();
    }

    PutResult result;
    result.status = state.headers.final ? state.headers.status : 0;
    if (state.cancelled) {
        result.outcome = PutResult::Outcome::Cancelled;
        return result;
    }
    if (state.headers.final) {
        if (state.headers.status >= 200 && state.headers.status <= 299) {
            result.outcome = PutResult::Outcome::Sent;
        } else {
            result.outcome = PutResult::Outcome::Failed;
            result.error = HttpError(state.headers.status, state.headers.reason).what();
        }
        return result;
    }
    const CURLcode rc = state.result;
    const char* errbuf = state.errbuf.data();
    result.outcome = PutResult::Outcome::Failed;
    if (!multi_error.empty()) result.error = multi_error;
    else if (timed_out)
        result.error = "timed out: nothing went out or came in for " + base::numbers::shortest(request.socket_timeout) +
                       " seconds";
    else if (rc == CURLE_OK) result.error = "the server sent no response";
    // libcurl's own text ("Login denied") would say a server refused a login; no server was
    // asked.
    else if (rc == CURLE_LOGIN_DENIED)
        result.error = "refused before connecting: the URL carries user information (\"name@\" or "
                       "\"name:password@\" before the host), and an upload never sends credentials";
    // libcurl refuses a response header line over its size limit with its out-of-memory
    // code and no text. Once the request is out and the answer has begun, that is what the
    // code means; "out of memory" would send whoever reads the reason the wrong way.
    else if (rc == CURLE_OUT_OF_MEMORY && errbuf[0] == '\0' && (state.body_done || state.headers.status != 0))
        result.error = "the server's response header is too large (a header line over " +
                       base::numbers::integer(std::int64_t(CURL_MAX_HTTP_HEADER)) + " bytes)";
    // A connect that waited out the socket time-out; the client's own text says which step.
    else if (rc == CURLE_OPERATION_TIMEDOUT) result.error = "timed out: " + client_text(rc, errbuf);
    else result.error = client_text(rc, errbuf);
    return result;
}

// ---------------------------------------------------------------- public: GET

namespace {

// Past this much unread body the transfer pauses until the reader catches up, so a fast
// server cannot grow the buffer without bound.
constexpr std::size_t PAUSE_AT = 1 << 20;

}  // namespace

struct GetResponse::State : Transfer {
    HeaderBlock headers;
    std::string buffer;
    std::size_t buffer_pos = 0;
    bool paused = false;
    std::optional<Clock::time_point> deadline;

    std::size_t buffered() const { return buffer.size() - buffer_pos; }

    static size_t on_header(char* data, size_t size, size_t nitems, void* userdata) {
        auto* s = static_cast<State*>(userdata);
        s->mark_progress();
        s->headers.line(std::string_view(data, size * nitems));
        return size * nitems;
    }

    static size_t on_body(char* data, size_t size, size_t nitems, void* userdata) {
        auto* s = static_cast<State*>(userdata);
        std::size_t n = size * nitems;
        // A followed redirect's own body is not the caller's.
        if (!s->headers.final) return n;
        if (s->buffered() >= PAUSE_AT) {
            s->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        if (s->buffer_pos > 0 && s->buffer_pos == s->buffer.size()) {
            s->buffer.clear();
            s->buffer_pos = 0;
        }
        s->buffer.append(data, n);
        s->mark_progress();
        return n;
    }

    static int on_connected(void* userdata, char*, char*, int, int) {
        static_cast<State*>(userdata)->mark_connected();
        return CURL_PREREQFUNC_OK;
    }

    // Drives the transfer until `ready()` holds or it ends. Before the connection stands
    // the client's connect time-out applies; after it, `idle` bounds each wait in which no
    // byte arrives, counted from `since` at the earliest. The deadline, when there is one,
    // bounds it all: a header line or a redirect resets the idle wait but never moves the
    // deadline.
    template <typename Ready>
    void pump(Ready ready, double idle, Clock::time_point since) {
        run_until(
            [&] {
                if (ready()) return true;
                if (idle_left(idle, since) <= Clock::duration::zero()) throw base::TimeoutError("timed out");
                if (deadline && Clock::now() >= *deadline) throw base::TimeoutError("timed out");
                return false;
            },
            [&] {
                auto left = idle_left(idle, since);
                if (deadline) left = std::min(left, *deadline - Clock::now());
                return poll_ms_at_most_a_minute(left);
            });
    }
};

GetResponse::GetResponse(std::unique_ptr<State> state) : state_(std::move(state)) {}
GetResponse::GetResponse(GetResponse&&) noexcept = default;
GetResponse& GetResponse::operator=(GetResponse&&) noexcept = default;
GetResponse::~GetResponse() = default;

GetResponse GetResponse::open(const GetRequest& request) {
    auto s = std::make_unique<State>();
    s->headers.follow_redirects = request.follow_redirects;
    s->deadline = request.deadline;
    CURL* c = s->open(request.url);
    append(s->request_headers, "User-Agent: " + request.user_agent);
    set(c, CURLOPT_HTTPHEADER, s->request_headers.get());
    set(c, CURLOPT_HTTPGET, 1L);
    set(c, CURLOPT_HEADERFUNCTION, &State::on_header);
    set(c, CURLOPT_HEADERDATA, s.get());
    set(c, CURLOPT_WRITEFUNCTION, &State::on_body);
    set(c, CURLOPT_WRITEDATA, s.get());
    set(c, CURLOPT_PREREQFUNCTION, &State::on_connected);
    set(c, CURLOPT_PREREQDATA, s.get());
    double connect_timeout = request.operation_timeout;
    if (request.deadline) {
        const auto now = Clock::now();
        if (now >= *request.deadline) throw base::TimeoutError("timed out");
        connect_timeout = std::min(connect_timeout, std::chrono::duration<double>(*request.deadline - now).count());
    }
    set(c, CURLOPT_CONNECTTIMEOUT_MS, milliseconds(connect_timeout));
    if (request.follow_redirects) {
        set(c, CURLOPT_FOLLOWLOCATION, 1L);
        set(c, CURLOPT_MAXREDIRS, 10L);
    }
    s->start();

    State* st = s.get();
    st->pump([st] { return st->headers.final; }, request.operation_timeout, Clock::now());
    if (!st->headers.final) {
        if (st->result == CURLE_OK) throw TransportError("the server sent no response");
        raise_transport(st->result, st->errbuf.data());
    }
    if (st->headers.status < 200 || st->headers.status > 299) throw HttpError(st->headers.status, st->headers.reason);
    return GetResponse(std::move(s));
}

long GetResponse::status() const { return state_->headers.status; }

std::optional<std::string> GetResponse::header(std::string_view name) const { return state_->headers.get(name); }

std::string GetResponse::read(std::size_t max_bytes, double timeout_seconds) {
    State* s = state_.get();
    if (max_bytes == 0) return {};
    if (s->buffered() == 0 && !s->done) {
        if (s->paused) {
            s->paused = false;
            CURLcode rc = curl_easy_pause(s->easy.get(), CURLPAUSE_CONT);
            if (rc != CURLE_OK) raise_transport(rc, s->errbuf.data());
        }
        s->pump([s] { return s->buffered() > 0; }, timeout_seconds, Clock::now());
    }
    if (s->buffered() == 0) {
        if (s->done && s->result != CURLE_OK) raise_transport(s->result, s->errbuf.data());
        return {};
    }
    std::size_t n = std::min(max_bytes, s->buffered());
    std::string out = s->buffer.substr(s->buffer_pos, n);
    s->buffer_pos += n;
    return out;
}

// ---------------------------------------------------------------- public: loopback POST

LoopbackAnswer post_loopback(const LoopbackPost& request) {
    char errbuf[CURL_ERROR_SIZE] = {};
    CURLcode rc = CURLE_OK;
    long status = 0;
    try {
        global_init_once();
        Easy h(curl_easy_init());
        if (!h) return {LoopbackAnswer::Outcome::Failed, 0, "the HTTP client could not create a request"};
        CURL* c = h.get();
        const std::string url = "http://127.0.0.1:" + base::numbers::integer(static_cast<std::uint64_t>(request.port)) + "/";
        Slist headers;
        // No "Expect: 100-continue" round trip before the body.
        append(headers, "Expect:");
        for (const auto& [name, value] : request.headers) append(headers, name + ": " + value);
        common_settings(c, url, "http", errbuf);
        set(c, CURLOPT_NOPROXY, "*");
        set(c, CURLOPT_POST, 1L);
        set(c, CURLOPT_POSTFIELDS, request.body.data());
        set(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        set(c, CURLOPT_HTTPHEADER, headers.get());
        set(c, CURLOPT_CONNECTTIMEOUT_MS, milliseconds(request.timeout));
        set(c, CURLOPT_TIMEOUT_MS, milliseconds(request.timeout));
        set(c, CURLOPT_WRITEFUNCTION, &discard_body);
        rc = curl_easy_perform(c);
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    } catch (const base::Error& e) {
        return {LoopbackAnswer::Outcome::Failed, 0, e.what()};
    }
    using Outcome = LoopbackAnswer::Outcome;
    switch (rc) {
        case CURLE_OK: return {Outcome::Answered, status, {}};
        // Closed, or reset, before a status line: a server that made room for others.
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
            if (status == 0) return {Outcome::Unanswered, 0, client_text(rc, errbuf)};
            return {Outcome::Answered, status, {}};
        case CURLE_COULDNT_CONNECT: return {Outcome::Refused, 0, client_text(rc, errbuf)};
        case CURLE_OPERATION_TIMEDOUT: return {Outcome::TimedOut, 0, client_text(rc, errbuf)};
        case CURLE_OUT_OF_MEMORY: throw std::bad_alloc();
        default: return {Outcome::Failed, 0, client_text(rc, errbuf)};
    }
}

}  // namespace platform::https
