#include "core/logsafe.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/numbers.h"
#include "base/text.h"
#include "base/unicode.h"
#include "core/internal/logsafe.h"

namespace core::logsafe {
namespace {

// The secret parameter names. No name is a prefix of another (in any letter case), so
// the first one that matches is the only one that can.
constexpr std::array<std::string_view, 9> SECRETS = {
    "access_token", "id_token", "refresh_token", "resetPassCode", "oid",
    "code",         "otp",      "hotp",          "password",
};

constexpr std::string_view MASK = "***";

// The scan walks the UTF-8 bytes once, decoding as it goes; the whole log passes
// through here at every start, so it keeps no per-character tables. Bytes that are not
// UTF-8 stand as U+DC80..U+DCFF: neither a word character nor white space nor a quote.
using base::unicode::decode_at;

// Letters and digits of any script, and the underscore: a name glued to one of them is
// the tail of a longer word (xcode, my_code, 1code), not a parameter.
bool is_word(char32_t c) {
    if (c < 0x80) {
        return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'_';
    }
    if (c >= 0xD800 && c <= 0xDFFF) return false;
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

bool is_space(char32_t c) {
    if (c < 0x80) return c == U' ' || (c >= U'\t' && c <= U'\r') || (c >= 0x1C && c <= 0x1F);
    return base::unicode::is_space(c);
}

bool is_quote(char c) { return c == '\'' || c == '"'; }

// find_first_of with a set calls memchr once per byte; this is the scan every pass makes.
std::size_t next_quote(std::string_view s, std::size_t from) {
    for (std::size_t i = from; i < s.size(); ++i) {
        if (is_quote(s[i])) return i;
    }
    return std::string_view::npos;
}

// Case-insensitive comparison with one character of a name, by simple Unicode case
// mapping: besides the ASCII pair, U+0130 and U+0131 count as i, U+017F as s and the
// Kelvin sign as k.
bool char_matches(char32_t c, char name_char) {
    bool letter = (name_char >= 'a' && name_char <= 'z') || (name_char >= 'A' && name_char <= 'Z');
    if (!letter) return c == static_cast<unsigned char>(name_char);
    char lower = (name_char >= 'A' && name_char <= 'Z') ? static_cast<char>(name_char + 32) : name_char;
    if (c < 0x80) {
        char32_t folded = (c >= U'A' && c <= U'Z') ? c + 32 : c;
        return folded == static_cast<unsigned char>(lower);
    }
    switch (lower) {
        case 'i': return c == 0x0130 || c == 0x0131;
        case 's': return c == 0x017F;
        case 'k': return c == 0x212A;
        default: return false;
    }
}

// Byte offset just behind the secret name that starts at pos, if one does.
std::optional<std::size_t> secret_name_end(std::string_view s, std::size_t pos) {
    for (std::string_view name : SECRETS) {
        std::size_t p = pos;
        bool matched = true;
        for (char name_char : name) {
            if (p >= s.size()) {
                matched = false;
                break;
            }
            const base::unicode::Decoded d = decode_at(s, p);
            if (!char_matches(d.code_point, name_char)) {
                matched = false;
                break;
            }
            p += d.length;
        }
        if (matched) return p;
    }
    return std::nullopt;
}

// How far a name=value value runs: in text, up to an ampersand, number sign, white space
// or quote; in a callback URL, as its parameter parser reads it, up to an ampersand or
// number sign only (a blank or quote in a URL is part of the value the page receives).
enum class Values { Text, Url };

bool ends_url_value(char32_t c, Values values) {
    if (c == U'&' || c == U'#') return true;
    return values == Values::Text && (c == U'\'' || c == U'"' || is_space(c));
}

// A value found in a text: bytes [begin, end) are what the mask replaces.
struct Span {
    std::size_t begin;
    std::size_t end;
};

// `s` with each span (in order, none overlapping another) replaced by the mask.
std::string replaced(std::string_view s, const std::vector<Span>& spans) {
    if (spans.empty()) return std::string(s);
    std::string out;
    out.reserve(s.size());
    std::size_t copied = 0;
    for (const Span& span : spans) {
        out.append(s.substr(copied, span.begin - copied));
        out += MASK;
        copied = span.end;
    }
    out.append(s.substr(copied));
    return out;
}

// Whether a value that ends at a quote leaves the backslash that escapes that quote in
// place. The log's writers do: a JSON text whose value stood before "\"" stays a JSON text
// once it is masked. redact() as such takes the backslash into the value.
enum class QuoteEscape { InValue, Kept };

// name=value: at a word boundary, a secret name, "=", then one or more characters up
// to the end of the value.
void url_form_values(std::string_view s, Values values, std::vector<Span>& found,
                     QuoteEscape quote_escape = QuoteEscape::InValue) {
    std::size_t i = 0;
    bool after_word = false;
    while (i < s.size()) {
        const auto byte = static_cast<unsigned char>(s[i]);
        const base::unicode::Decoded cur = byte < 0x80 ? base::unicode::Decoded{byte, 1, true} : decode_at(s, i);
        if (!after_word && is_word(cur.code_point)) {
            if (auto name_end = secret_name_end(s, i); name_end && *name_end < s.size() && s[*name_end] == '=') {
                std::size_t value_end = *name_end + 1;
                char32_t last = U'=';
                while (value_end < s.size()) {
                    const base::unicode::Decoded v = decode_at(s, value_end);
                    if (ends_url_value(v.code_point, values)) break;
                    last = v.code_point;
                    value_end += v.length;
                }
                std::size_t masked_end = value_end;
                if (quote_escape == QuoteEscape::Kept && value_end < s.size() && is_quote(s[value_end])) {
                    std::size_t backslashes = 0;
                    while (value_end - backslashes > *name_end + 1 && s[value_end - backslashes - 1] == '\\') {
                        ++backslashes;
                    }
                    if (backslashes % 2 == 1 && value_end - 1 > *name_end + 1) masked_end = value_end - 1;
                }
                if (value_end > *name_end + 1) {
                    found.push_back({*name_end + 1, masked_end});
                    i = value_end;
                    after_word = is_word(last);
                    continue;
                }
            }
        }
        after_word = is_word(cur.code_point);
        i += cur.length;
    }
}

std::string mask_url_form(std::string_view s, Values values, QuoteEscape quote_escape) {
    std::vector<Span> found;
    url_form_values(s, values, found, quote_escape);
    return replaced(s, found);
}

std::size_t skip_space(std::string_view s, std::size_t pos) {
    while (pos < s.size()) {
        const base::unicode::Decoded d = decode_at(s, pos);
        if (!is_space(d.code_point)) break;
        pos += d.length;
    }
    return pos;
}

// Where a text ends: at its own end, or where a log entry cut it short. A value still
// open at a cut would have run on, and its closing quote lies in what was left out.
enum class End { Own, Cut };

struct QuotedValue {
    std::size_t end;  // byte offset just behind the value
    bool closed;      // by its own quote, rather than by a cut
};

// The value whose opening quote stands at open: up to the first unescaped repetition of
// that quote; nothing when the line ends first. A backslash takes the next character
// (never a line feed) into the value with it. Quotes, line feeds and backslashes are
// ASCII, so the bytes of other characters never look like one.
std::optional<QuotedValue> quoted_value(std::string_view s, std::size_t open, End end) {
    const char quote = s[open];
    std::size_t j = open + 1;
    while (j < s.size()) {
        char ch = s[j];
        if (ch == quote) return QuotedValue{j + 1, true};
        if (ch == '\n') return std::nullopt;
        if (ch == '\\') {
            if (j + 1 < s.size() && s[j + 1] == '\n') return std::nullopt;
            j += 2;
        } else {
            ++j;
        }
    }
    if (end == End::Cut) return QuotedValue{s.size(), false};
    return std::nullopt;
}

// Offset of the value's opening quote when a quoted-key prefix starts at the quote at
// pos: quote, secret name, quote, white space (line breaks too), colon, white space.
std::optional<std::size_t> map_value_open(std::string_view s, std::size_t pos) {
    auto name_end = secret_name_end(s, pos + 1);
    if (!name_end || *name_end >= s.size() || !is_quote(s[*name_end])) return std::nullopt;
    std::size_t k = skip_space(s, *name_end + 1);
    if (k >= s.size() || s[k] != ':') return std::nullopt;
    k = skip_space(s, k + 1);
    if (k >= s.size() || !is_quote(s[k])) return std::nullopt;
    return k;
}

// 'name': 'value' with either quote around the name and a value that ends at the first
// unescaped repetition of its own opening quote on the same line. A value cut short keeps
// no closing quote: the mask shows that it ran on.
void map_form_values(std::string_view s, End end, std::vector<Span>& found) {
    std::size_t i = 0;
    while ((i = next_quote(s, i)) != std::string_view::npos) {
        if (auto open = map_value_open(s, i)) {
            if (auto value = quoted_value(s, *open, end)) {
                found.push_back({*open + 1, value->closed ? value->end - 1 : value->end});
                i = value->end;
                continue;
            }
        }
        ++i;
    }
}

std::string mask_map_form(std::string_view s, End end) {
    std::vector<Span> found;
    map_form_values(s, end, found);
    return replaced(s, found);
}

// Each form needs its own sign in the text: most log lines have neither.
std::string mask(std::string_view s, Values values, End end, QuoteEscape quote_escape = QuoteEscape::InValue) {
    std::string out = s.find('=') == std::string_view::npos ? std::string(s) : mask_url_form(s, values, quote_escape);
    if (next_quote(out, 0) == std::string::npos) return out;
    return mask_map_form(out, end);
}

// Deeper than any chain of link-wrapping redirects re-encodes a link; a text still
// decoding after this many passes is built to hide something.
constexpr int MAX_DEPTH = 64;
constexpr std::string_view TOO_DEEP = "<text percent-encoded more than 64 levels deep, not shown>";

// Every depth is decoded and masked over the whole text, and settling may do that again:
// without a bound, a page's one long line of nested encodings holds a bridge thread for
// seconds. Real lines need a few passes; a text that needs more work than this (bytes
// decoded and masked, the larger of a floor and a multiple of its length) is not shown.
constexpr std::size_t WORK_FLOOR = std::size_t{32} << 20;
constexpr std::size_t WORK_PER_BYTE = 16;
constexpr std::string_view TOO_COSTLY = "<text too costly to mask, not shown>";

struct TooDeep {};
struct OutOfWork {};

// The work left to this thread's OneBound, while one lives.
thread_local std::size_t* shared_work_left = nullptr;

// A text's work: from the OneBound of its thread when one lives, else a bound of its own.
class Work {
public:
    explicit Work(std::size_t text_size)
        : own_(std::max(WORK_FLOOR, text_size * WORK_PER_BYTE)),
          left_(shared_work_left != nullptr ? shared_work_left : &own_) {}
    Work(const Work&) = delete;
    Work& operator=(const Work&) = delete;
    void spend(std::size_t bytes) {
        if (bytes > *left_) {
            *left_ = 0;  // a shared bound once overrun stays spent: later texts of the call fail fast
            throw OutOfWork{};
        }
        *left_ -= bytes;
    }

private:
    std::size_t own_;
    std::size_t* left_;
};

// ---- Escapes ----
// A text from outside may carry escapes of its own (a JSON text a page logs, quoted or
// stringified more than once), and the program's quoted form adds its own: "\n", "\u2028",
// "\xa0" put a letter right before a name that a line break, a separator or white space
// stood before. Each depth of escapes is decoded and searched for values, and a value
// found there is masked where it stands in the text, escapes and all: the text keeps its
// form, a JSON text stays one.

constexpr std::string_view TOO_DEEPLY_ESCAPED = "<text escaped more than 64 levels deep, not shown>";
struct TooDeeplyEscaped {};

// A text with one level of its escapes decoded, and for each of its bytes the bytes of the
// original text that it stands for.
struct View {
    std::string text;
    std::vector<std::size_t> from, to;

    // The original bytes that view bytes [begin, end) stand for; an empty range is the
    // place before the byte at `begin`.
    Span original(Span view) const {
        if (view.begin == view.end) {
            const std::size_t at = view.begin < text.size() ? from[view.begin] : (text.empty() ? 0 : to.back());
            return {at, at};
        }
        return {from[view.begin], to[view.end - 1]};
    }
};

std::optional<char32_t> hex_value(std::string_view s, std::size_t at, std::size_t digits) {
    if (at + digits > s.size()) return std::nullopt;
    char32_t value = 0;
    for (std::size_t i = at; i < at + digits; ++i) {
        const char c = s[i];
        unsigned d = 0;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
        value = value * 16 + d;
    }
    return value;
}

constexpr char32_t REPLACEMENT = 0xFFFD;

bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

struct Escape {
    char32_t code_point;
    std::size_t length;
};

// The escape at s[at] (a backslash): JSON's \n \t \r \b \f \" \\ \/ and \uXXXX with its
// surrogate pairs, and the quoted form's \' \xXX \uXXXX \UXXXXXXXX. A lone surrogate or
// a code point past U+10FFFF stands as U+FFFD: neither letter nor white space.
std::optional<Escape> escape_at(std::string_view s, std::size_t at) {
    if (at + 1 >= s.size()) return std::nullopt;
    switch (s[at + 1]) {
        case 'n': return Escape{U'\n', 2};
        case 't': return Escape{U'\t', 2};
        case 'r': return Escape{U'\r', 2};
        case 'b': return Escape{U'\b', 2};
        case 'f': return Escape{U'\f', 2};
        case '"': return Escape{U'"', 2};
        case '\'': return Escape{U'\'', 2};
        case '\\': return Escape{U'\\', 2};
        case '/': return Escape{U'/', 2};
        case 'x': {
            const auto v = hex_value(s, at + 2, 2);
            if (!v) return std::nullopt;
            return Escape{*v, 4};
        }
        case 'u': {
            const auto v = hex_value(s, at + 2, 4);
            if (!v) return std::nullopt;
            if (*v >= 0xD800 && *v <= 0xDBFF && at + 7 < s.size() && s[at + 6] == '\\' && s[at + 7] == 'u') {
                if (const auto low = hex_value(s, at + 8, 4); low && *low >= 0xDC00 && *low <= 0xDFFF) {
                    return Escape{0x10000 + ((*v - 0xD800) << 10) + (*low - 0xDC00), 12};
                }
            }
            return Escape{is_surrogate(*v) ? REPLACEMENT : *v, 6};
        }
        case 'U': {
            const auto v = hex_value(s, at + 2, 8);
            if (!v) return std::nullopt;
            return Escape{*v > 0x10FFFF || is_surrogate(*v) ? REPLACEMENT : *v, 10};
        }
        default: return std::nullopt;
    }
}

// The text below `above` (or below the original text, when there is no view above it)
// with one level of escapes decoded; nothing when it holds no escape.
std::optional<View> unescaped(std::string_view text, const View* above) {
    if (text.find('\\') == std::string_view::npos) return std::nullopt;
    View view;
    view.text.reserve(text.size());
    view.from.reserve(text.size());
    view.to.reserve(text.size());
    bool decoded = false;
    const auto add = [&](std::string_view bytes, std::size_t begin, std::size_t end) {
        const Span source = above ? Span{above->from[begin], above->to[end - 1]} : Span{begin, end};
        view.text.append(bytes);
        view.from.insert(view.from.end(), bytes.size(), source.begin);
        view.to.insert(view.to.end(), bytes.size(), source.end);
    };
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '\\') {
            if (const auto e = escape_at(text, i)) {
                std::string bytes;
                base::unicode::append_utf8(bytes, e->code_point);
                add(bytes, i, i + e->length);
                i += e->length;
                decoded = true;
                continue;
            }
        }
        add(text.substr(i, 1), i, i + 1);
        ++i;
    }
    if (!decoded) return std::nullopt;
    return view;
}

// `s` with every value that a depth of its escapes shows masked where it stands.
std::string mask_behind_escapes(std::string s, Values values, End end, Work& work) {
    std::vector<Span> found;
    std::optional<View> view = unescaped(s, nullptr);
    for (int depth = 1; view; ++depth) {
        if (depth > MAX_DEPTH) throw TooDeeplyEscaped{};
        work.spend(view->text.size());
        std::vector<Span> spans;
        url_form_values(view->text, values, spans, QuoteEscape::Kept);
        map_form_values(view->text, end, spans);
        for (const Span& span : spans) found.push_back(view->original(span));
        std::optional<View> below = unescaped(view->text, &*view);
        view = std::move(below);
    }
    if (found.empty()) return s;
    // Values found at different depths may overlap: each run of them becomes one mask.
    std::sort(found.begin(), found.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
    std::vector<Span> runs;
    for (const Span& span : found) {
        if (!runs.empty() && span.begin <= runs.back().end) {
            runs.back().end = std::max(runs.back().end, span.end);
        } else {
            runs.push_back(span);
        }
    }
    return replaced(s, runs);
}

// The written forms, on the text as it stands and behind every depth of its escapes.
std::string mask_seen_through(std::string_view s, Values values, End end, Work& work) {
    std::string out = mask(s, values, end, QuoteEscape::Kept);
    if (out.find('\\') == std::string::npos) return out;
    return mask_behind_escapes(std::move(out), values, end, work);
}

// A decoded control character could start a new, unstamped log line (or a forged one) in
// a URL; it is shown encoded again. In text, the white-space ones stay, as redact leaves
// them: they end values there, and encoded they would join the next word to a masked value.
std::string encode_controls(std::string_view s, Values values) {
    if (values == Values::Text) {
        return base::percent_encode(s, [](unsigned char b) { return (b >= 0x20 && b != 0x7F) || is_space(b); });
    }
    return base::percent_encode(s, [](unsigned char b) { return b >= 0x20 && b != 0x7F; });
}

// Masks at the depth given and at every depth of percent-decoding below it: each depth
// is decoded from the depth above after that one was masked, so a value whose "="
// appears only after some passes is masked at the depth where it appears, with every
// separator that was still encoded there counted as part of it. The text comes back
// decoded `shown_passes` times (fewer once decoding changes nothing), and further down to
// the deepest depth that held a secret: below that, decoding reveals nothing. Only the
// depth at hand and the one to show are held, never one copy per depth.
std::string mask_every_depth(std::string_view text, Values values, int shown_passes, End end, Work& work) {
    work.spend(text.size());
    std::string current = mask_seen_through(text, values, end, work);
    if (current.find('%') == std::string::npos) return current;
    std::string shown = current;
    int shown_depth = 0;
    for (int depth = 1;; ++depth) {
        work.spend(current.size());
        std::string decoded = base::unicode::percent_decode(current);
        if (decoded == current) break;
        if (depth > MAX_DEPTH) throw TooDeep{};
        work.spend(decoded.size());
        std::string masked = mask_seen_through(decoded, values, end, work);
        if (masked != decoded || depth <= shown_passes) {
            shown = masked;
            shown_depth = depth;
        }
        current = std::move(masked);
    }
    if (shown_depth == 0) return shown;
    // Decoded text is shown with its control characters encoded again. A line break
    // written as %0A no longer ends a quoted value, so a value that the break cut short at
    // this depth may now run on to a later quote: the shown form is masked as it stands.
    work.spend(shown.size());
    return mask_seen_through(encode_controls(shown, values), values, end, work);
}

// Only these signs start a value or hide one (behind an escape or an encoding): a text
// without any of them is shown as it is, at no cost, and whatever stands before the first
// of them holds no value.
constexpr std::string_view VALUE_SIGNS = "=\'\"%\\";

// A notice in place of a text that cannot be masked keeps the head before anything that
// could start or hide a value: the tag, the method and the error type of a line stay
// readable, and the head with the notice is itself a fixed point.
std::string notice(std::string_view text, std::string_view what) {
    std::string out(text.substr(0, text.find_first_of(VALUE_SIGNS)));
    out += what;
    return out;
}

// What a line shows must be settled: masking it again finds nothing more. Showing a depth
// can move where its values end (a control character written as %XX no longer ends one,
// and a masked value no longer holds the line break that ended the value before it), so
// the shown form goes through again until nothing changes. Each round only masks more or
// shows a deeper depth, so few rounds are ever needed.
// Throws OutOfWork when the text needs more work than its bound allows.
std::string settled_within_bound(std::string_view text, Values values, int shown_passes, End end) {
    if (text.find_first_of(VALUE_SIGNS) == std::string_view::npos) return std::string(text);
    Work work(text.size());
    try {
        std::string out = mask_every_depth(text, values, shown_passes, end, work);
        if (out == text) return out;  // nothing masked or decoded: the next round is this one
        for (int round = 0; round < MAX_DEPTH; ++round) {
            std::string again = mask_every_depth(out, values, 0, end, work);
            if (again == out) return out;
            out = std::move(again);
        }
    } catch (const TooDeep&) {
    } catch (const TooDeeplyEscaped&) {
        return notice(text, TOO_DEEPLY_ESCAPED);
    }
    return notice(text, TOO_DEEP);
}

std::string settled(std::string_view text, Values values, int shown_passes, End end) {
    try {
        return settled_within_bound(text, values, shown_passes, end);
    } catch (const OutOfWork&) {
        return notice(text, TOO_COSTLY);
    }
}

// Where a message longer than an entry keeps is cut: before a character that the cut
// would split, so the kept head stays valid UTF-8 where the message was.
std::size_t cut_point(std::string_view msg, std::size_t keep) {
    for (std::size_t back = 1; back <= 3 && back <= keep; ++back) {
        const auto b = static_cast<unsigned char>(msg[keep - back]);
        if ((b & 0xC0) == 0x80) continue;
        const base::unicode::Decoded d = decode_at(msg, keep - back);
        return d.valid && d.length > back ? keep - back : keep;
    }
    return keep;
}

std::string cut_note(std::size_t dropped) {
    // Led by a blank, so no value masked at the cut runs on into it; without quotes or
    // "=", so masking the entry again finds nothing in it.
    return " [cut: " + base::numbers::integer(static_cast<std::uint64_t>(dropped)) + " more bytes not kept]";
}

// Cut first, then mask: what a text from outside costs depends on what is kept of it,
// never on how long its sender made it.
std::string masked_head(std::string_view text, std::size_t keep, Values values, int shown_passes) {
    const std::size_t kept = cut_point(text, keep);
    return settled(text.substr(0, kept), values, shown_passes, End::Cut) + cut_note(text.size() - kept);
}

// A page's value as one line of JSON, each text masked before it is escaped: an escape
// would hide from the masker what stands before a name ("\ncode=") or around a value
// ("{\"password\": \"x\"}" inside a text).
class JsonLine {
public:
    explicit JsonLine(const base::Json& value) : total_(dump(value).size()) {}

    std::string text(const base::Json& value) {
        write(value);
        if (full_) out_ += cut_note(total_ - written_);
        return std::move(out_);
    }

private:
    static std::string dump(const base::Json& value) { return base::json::dump(value, {.ascii_only = false}); }

    void write(const base::Json& value) {
        if (full_) return;
        switch (value.type()) {
            case base::Json::value_t::string: string(value.get_ref<const std::string&>()); return;
            case base::Json::value_t::array: {
                if (value.empty()) return token("[]");
                token("[");
                bool first = true;
                for (const auto& item : value) {
                    if (!first) token(", ");
                    first = false;
                    write(item);
                }
                return token("]");
            }
            case base::Json::value_t::object: {
                if (value.empty()) return token("{}");
                token("{");
                bool first = true;
                for (auto it = value.begin(); it != value.end(); ++it) {
                    if (!first) token(", ");
                    first = false;
                    string(it.key());
                    token(": ");
                    write(it.value());
                }
                return token("}");
            }
            default: return token(dump(value));
        }
    }

    void token(std::string_view text) {
        if (full_) return;
        if (out_.size() >= MAX_EMBEDDED_BYTES) {
            full_ = true;
            return;
        }
        out_ += text;
        written_ += text.size();
    }

    void string(const std::string& text) {
        if (full_) return;
        const std::size_t room = out_.size() < MAX_EMBEDDED_BYTES ? MAX_EMBEDDED_BYTES - out_.size() : 0;
        if (room == 0) {
            full_ = true;
            return;
        }
        const std::string escaped = dump(base::Json(text));
        if (escaped.size() <= room) {
            std::string shown = dump(base::Json(settled_within_bound(text, Values::Text, 0, End::Own)));
            out_ += shown;
            written_ += escaped.size();
            return;
        }
        // The text runs past the line's share: its head, masked as cut short, and no
        // closing quote.
        const std::size_t kept = cut_point(text, std::min(text.size(), room));
        const std::string head(text.substr(0, kept));
        std::string shown = dump(base::Json(settled_within_bound(head, Values::Text, 0, End::Cut)));
        shown.pop_back();
        out_ += shown;
        written_ += dump(base::Json(head)).size() - 1;
        full_ = true;
    }

    std::size_t total_;
    std::size_t written_ = 0;
    bool full_ = false;
    std::string out_;
};

}  // namespace

std::string redact(std::string_view msg) { return mask(msg, Values::Text, End::Own); }

std::string redact_encoded(std::string_view text) { return settled(text, Values::Text, 0, End::Own); }

std::string redact_url(std::string_view url, int shown_passes) {
    if (url.size() > MAX_EMBEDDED_BYTES) return masked_head(url, MAX_EMBEDDED_BYTES, Values::Url, shown_passes);
    return settled(url, Values::Url, shown_passes, End::Own);
}

std::string redact_json(const base::Json& value) {
    // One bound for the whole value, however many texts it holds; over it, the value as a
    // whole is not shown.
    OneBound bound;
    try {
        return JsonLine(value).text(value);
    } catch (const OutOfWork&) {
        return std::string(TOO_COSTLY);
    }
}

OneBound::OneBound() {
    if (shared_work_left != nullptr) return;  // an outer one already bounds this thread
    left_ = std::max(WORK_FLOOR, MAX_ENTRY_BYTES * WORK_PER_BYTE);
    shared_work_left = &left_;
    owner_ = true;
}

OneBound::~OneBound() {
    if (owner_) shared_work_left = nullptr;
}

namespace detail {

std::string redact_entry(std::string_view msg, std::size_t keep) {
    if (msg.size() <= keep) return redact_encoded(base::unicode::utf8_with_replacement(msg));
    const std::size_t kept = cut_point(msg, keep);
    return settled(base::unicode::utf8_with_replacement(msg.substr(0, kept)), Values::Text, 0, End::Cut) +
           cut_note(msg.size() - kept);
}

}  // namespace detail

std::string redact_entry(std::string_view msg) { return detail::redact_entry(msg, MAX_ENTRY_BYTES); }

std::string redact_line(std::string_view text) {
    const bool line = !text.empty() && text.back() == '\n';
    if (line) text.remove_suffix(1);
    return redact_entry(text) + (line ? "\n" : "");
}

}  // namespace core::logsafe
