/*
 * Reads one HTTP/1.x request from bytes fed in pieces, and writes a response's text. feed()
 * gathers the head in data_, checks only newly arrived bytes for a bare line feed, and looks for
 * the blank line. It then hands the head to parse_head, and Content-Length decides how many body
 * bytes follow. State moves Head, then Body, then Done, or to Failed through fail(), which drops
 * everything buffered.
 */
#include "platform/http_request.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

#include "base/numbers.h"
#include "base/text.h"

namespace platform::http {
namespace {

constexpr std::string_view END_OF_HEAD = "\r\n\r\n";

// Letters, digits and the listed punctuation; a method or header name holding anything else is
// refused.
bool is_token_char(unsigned char c) {
    return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool is_token(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

// Only spaces and tabs are trimmed; a stray carriage return stays in the value and is refused by
// the control-character check.
std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && base::ascii_lower(a) == base::ascii_lower(b);
}

// The head without its final blank line: a request line and header lines, CRLF-separated.
std::optional<Request> parse_head(std::string_view head) {
    Request request;
    std::size_t line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    // The request line needs exactly two spaces: "GET  / HTTP/1.1" gives sp1 = 3 and sp2 = 4, so
    // the target is empty and refused below.
    std::size_t sp1 = line.find(' ');
    std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return std::nullopt;
    request.method = line.substr(0, sp1);
    request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    request.version = line.substr(sp2 + 1);
    // The version must be eight characters, "HTTP/1." plus one digit, such as "HTTP/1.1".
    if (!is_token(request.method) || request.target.empty() || request.version.rfind("HTTP/1.", 0) != 0 ||
        request.version.size() != 8 || !std::isdigit(static_cast<unsigned char>(request.version[7])))
        return std::nullopt;
    for (unsigned char c : request.target)
        if (c <= ' ' || c == 0x7f) return std::nullopt;

    // A head that is only a request line leaves `at` at head.size(), so no header is read.
    std::size_t at = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (at < head.size()) {
        std::size_t end = head.find("\r\n", at);
        if (end == std::string_view::npos) end = head.size();
        std::string_view header = head.substr(at, end - at);
        // This may step past head.size() on the last line, which ends the loop.
        at = end + 2;
        std::size_t colon = header.find(':');
        // A line that starts with a blank would continue the previous one (obsolete
        // folding); two servers reading it differently is how requests get smuggled.
        if (colon == std::string_view::npos || !is_token(header.substr(0, colon))) return std::nullopt;
        std::string_view value = trim_blanks(header.substr(colon + 1));
        for (unsigned char c : value)
            if ((c < ' ' && c != '\t') || c == 0x7f) return std::nullopt;
        // Names are kept as sent; header() compares them without case.
        request.headers.emplace_back(std::string(header.substr(0, colon)), std::string(value));
    }
    return request;
}

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (equal_ignoring_case(key, name)) return value;
    return std::nullopt;
}

// Buffered bytes and any parsed request are dropped, so a failed reader holds nothing.
RequestReader::State RequestReader::fail(Failure failure) {
    failure_ = failure;
    request_.reset();
    data_.clear();
    return state_ = State::Failed;
}

std::size_t RequestReader::body_left() const {
    return state_ == State::Body ? length_ - request_->body.size() : 0;
}

RequestReader::State RequestReader::feed(std::string_view bytes) {
    if (state_ == State::Body) {
        // substr clamps to what is still wanted, so bytes past the body are dropped.
        request_->body.append(bytes.substr(0, body_left()));
        if (body_left() == 0) state_ = State::Done;
        return state_;
    }
    if (state_ != State::Head) return state_;

    data_.append(bytes);
    // The search backs up three bytes so that a blank line split across two feeds is still found;
    // with scanned_ = 10 it starts at 7.
    const std::size_t from = scanned_ < END_OF_HEAD.size() ? 0 : scanned_ - (END_OF_HEAD.size() - 1);
    const std::size_t end = data_.find(END_OF_HEAD, from);
    // A line of the head that ends in a bare line feed: no CRLF blank line may ever end
    // such a head, and waiting for one would hold the connection until its deadline.
    const std::size_t head_end = end == std::string::npos ? data_.size() : end + END_OF_HEAD.size();
    // Only up to the head's end: body bytes that came in the same feed may hold bare line feeds.
    for (std::size_t at = data_.find('\n', scanned_); at < head_end; at = data_.find('\n', at + 1))
        if (at == 0 || data_[at - 1] != '\r') return fail(Failure::Malformed);
    scanned_ = data_.size();
    if (end == std::string::npos) {
        // Without a blank line so far, the earliest one would end past the cap.
        if (data_.size() >= limits_.max_head) return fail(Failure::HeadTooLarge);
        return state_;
    }
    const std::size_t head_size = end + END_OF_HEAD.size();
    // A head of exactly max_head bytes, blank line included, is accepted.
    if (head_size > limits_.max_head) return fail(Failure::HeadTooLarge);

    request_ = parse_head(std::string_view(data_).substr(0, end));
    if (!request_) return fail(Failure::Malformed);
    if (request_->header("Transfer-Encoding")) return fail(Failure::Malformed);

    std::optional<std::string> length_text;
    for (const auto& [key, value] : request_->headers) {
        if (!equal_ignoring_case(key, "Content-Length")) continue;
        // A second Content-Length fails even when it repeats the same value.
        if (length_text) return fail(Failure::Malformed);
        length_text = value;
    }
    if (length_text) {
        if (length_text->empty() ||
            !std::all_of(length_text->begin(), length_text->end(), [](char c) { return c >= '0' && c <= '9'; }))
            return fail(Failure::Malformed);
        std::string_view digits = *length_text;
        while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
        if (digits.size() > 18) return fail(Failure::BodyTooLarge);
        length_ = static_cast<std::size_t>(std::stoull(std::string(digits)));
        if (length_ > limits_.max_body) return fail(Failure::BodyTooLarge);
    }

    // With no Content-Length, length_ is 0 and the body is empty. Otherwise the body takes at most
    // length_ bytes of what followed the head.
    request_->body = data_.substr(head_size, length_);
    data_.clear();
    // The head buffer is released: from here only request_->body grows.
    data_.shrink_to_fit();
    state_ = request_->body.size() < length_ ? State::Body : State::Done;
    return state_;
}

std::string response_text(std::string_view version, int status, std::string_view reason, const Headers& headers,
                          std::string_view body) {
    std::string out(version);
    out += ' ';
    out += base::numbers::integer(static_cast<std::int64_t>(status));
    out += ' ';
    out += reason;
    out += "\r\n";
    for (const auto& [name, value] : headers) {
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    out += "\r\n";
    out += body;
    return out;
}

}  // namespace platform::http
