#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/numbers.h"
#include "base/text.h"
#include "base/unicode.h"

namespace base::json {

namespace {

// Deeper nesting than any file or page value of ours; it keeps a hostile text from
// exhausting the stack.
constexpr int MAX_DEPTH = 512;

// The members of one object while it is read. The ordered object looks a key up by a linear
// scan, so filling it member by member costs quadratic time in the member count; here a
// hash index over the member list finds a repeated key instead, once the object is big
// enough for the scan to cost more than the index.
class Members {
public:
    Members() = default;
    Members(const Members&) = delete;  // the index points at this object's own list
    Members& operator=(const Members&) = delete;

    // A repeated key keeps its first place and takes the last value.
    void add(std::string key, Json value) {
        // Below INDEX_FROM members a linear scan is cheaper than hashing. A key already present
        // gets the new value in its old slot, and nothing is appended.
        if (list_.size() < INDEX_FROM) {
            for (auto& member : list_) {
                if (member.first == key) {
                    member.second = std::move(value);
                    return;
                }
            }
            list_.emplace_back(std::move(key), std::move(value));
            // The list has just reached 16 members, so the index is built once over all of them;
            // from here on every add goes through it.
            if (list_.size() == INDEX_FROM) {
                for (std::size_t i = 0; i < list_.size(); ++i) index_.insert(i);
            }
            return;
        }
        // Appended first because the index hashes and compares through the list, so a position can
        // only be looked up once its key is stored there. If an equal key is already indexed, the
        // value moves into that earlier slot and the appended entry is dropped, so the index never
        // holds the dropped position.
        list_.emplace_back(std::move(key), std::move(value));
        const auto [found, added] = index_.insert(list_.size() - 1);
        if (!added) {
            list_[*found].second = std::move(list_.back().second);
            list_.pop_back();
        }
    }

    Json take() {
        Json object = Json::object();
        auto& stored = object.get_ref<Json::object_t&>();
        stored.reserve(list_.size());
        // The keys are distinct by now, so the object's own (scanning) insert is not needed.
        for (auto& [key, value] : list_) {
            // Keys and values are moved out, which leaves list_ hollow; parse_object calls take
            // only once, when the closing brace is read.
            stored.Json::object_t::Container::emplace_back(std::move(key), std::move(value));
        }
        return object;
    }

private:
    static constexpr std::size_t INDEX_FROM = 16;

    using List = std::vector<std::pair<std::string, Json>>;

    // The index holds positions in the list, so it stays valid when the list grows.
    struct KeyHash {
        const List* list;
        std::size_t operator()(std::size_t i) const { return std::hash<std::string_view>()((*list)[i].first); }
    };
    struct KeyEqual {
        const List* list;
        bool operator()(std::size_t a, std::size_t b) const { return (*list)[a].first == (*list)[b].first; }
    };

    List list_;
    // Both functors point at this object's own list_. A bucket count of 0 leaves the sizing to the
    // set.
    std::unordered_set<std::size_t, KeyHash, KeyEqual> index_{0, KeyHash{&list_}, KeyEqual{&list_}};
};

class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    Json document() {
        // A leading byte order mark is refused at offset 0 rather than skipped.
        if (text_.substr(0, 3) == "\xEF\xBB\xBF") fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
        skip_space();
        Json value = parse_value(0);
        skip_space();
        // Anything but whitespace after the first value fails; for example, "1 2" reports Extra
        // data at char 2.
        if (pos_ != text_.size()) fail("Extra data", pos_);
        return value;
    }

private:
    [[noreturn]] void fail(const std::string& what, std::size_t at) const {
        // Line, column and offset in characters, as other JSON readers report them.
        const std::string_view before = text_.substr(0, at);
        const std::size_t line_start = before.rfind('\n');
        const std::size_t line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
        const std::size_t column =
            unicode::length(line_start == std::string_view::npos ? before : before.substr(line_start + 1)) + 1;
        throw JSONDecodeError(what + ": line " + numbers::integer(static_cast<std::uint64_t>(line)) + " column " +
                              numbers::integer(static_cast<std::uint64_t>(column)) + " (char " +
                              numbers::integer(static_cast<std::uint64_t>(unicode::length(before))) + ")");
    }

    // Only the four whitespace characters that JSON allows are skipped; a form feed is not.
    void skip_space() {
        while (pos_ < text_.size() &&
               (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
            ++pos_;
        }
    }

    bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

    bool take_word(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    Json parse_value(int depth) {
        // parse_object and parse_array receive depth + 1 and pass it on to their members. A value
        // nested inside more than 512 brackets therefore fails here.
        if (depth > MAX_DEPTH) fail("Nesting too deep", pos_);
        if (pos_ >= text_.size()) fail("Expecting value", pos_);
        const char c = text_[pos_];
        if (c == '{') return parse_object(depth + 1);
        if (c == '[') return parse_array(depth + 1);
        if (c == '"') return Json(parse_string());
        // A number must begin with '-' or a digit, so "+1" or ".5" falls through to Expecting
        // value.
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number();
        if (take_word("null")) return Json(nullptr);
        if (take_word("true")) return Json(true);
        if (take_word("false")) return Json(false);
        fail("Expecting value", pos_);
    }

    Json parse_object(int depth) {
        ++pos_;
        skip_space();
        if (at('}')) {
            ++pos_;
            return Json::object();
        }
        Members members;
        while (true) {
            // Also reached after a comma, so a trailing comma as in {"a":1,} fails here.
            if (!at('"')) fail("Expecting property name enclosed in double quotes", pos_);
            std::string key = parse_string();
            skip_space();
            if (!at(':')) fail("Expecting ':' delimiter", pos_);
            ++pos_;
            skip_space();
            members.add(std::move(key), parse_value(depth));
            skip_space();
            if (at('}')) {
                ++pos_;
                return members.take();
            }
            if (!at(',')) fail("Expecting ',' delimiter", pos_);
            ++pos_;
            skip_space();
        }
    }

    Json parse_array(int depth) {
        ++pos_;
        Json array = Json::array();
        skip_space();
        if (at(']')) {
            ++pos_;
            return array;
        }
        while (true) {
            // A trailing comma as in [1,] comes back here and fails with Expecting value.
            array.push_back(parse_value(depth));
            skip_space();
            if (at(']')) {
                ++pos_;
                return array;
            }
            if (!at(',')) fail("Expecting ',' delimiter", pos_);
            ++pos_;
            skip_space();
        }
    }

    // Reads exactly four hex digits of either case into 0..0xFFFF. It returns -1 when the text
    // ends first or when any digit is not hex.
    int hex4(std::size_t at_pos) const {
        if (at_pos + 4 > text_.size()) return -1;
        int value = 0;
        for (std::size_t i = at_pos; i < at_pos + 4; ++i) {
            const char c = text_[i];
            int digit = -1;
            if (c >= '0' && c <= '9') digit = c - '0';
            else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
            if (digit < 0) return -1;
            value = value * 16 + digit;
        }
        return value;
    }

    std::string parse_string() {
        const std::size_t start = pos_;
        ++pos_;
        std::string out;
        while (true) {
            // The error points at the opening quote, not at the end of the text.
            if (pos_ >= text_.size()) fail("Unterminated string starting at", start);
            const unsigned char c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"') {
                ++pos_;
                return out;
            }
            // Raw bytes below 0x20 must be escaped inside a string.
            if (c < 0x20) fail("Invalid control character at", pos_);
            if (c == '\\') {
                parse_escape(out);
                continue;
            }
            if (c < 0x80) {
                out.push_back(static_cast<char>(c));
                ++pos_;
                continue;
            }
            // A run of bytes at or above 0x80 is checked as a whole. No ASCII byte can sit inside
            // a multi-byte sequence, so ending the run at the next ASCII byte never cuts a
            // character in two. A bad run fails at its first byte.
            const std::size_t run_start = pos_;
            while (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) >= 0x80) ++pos_;
            const std::string_view run = text_.substr(run_start, pos_ - run_start);
            if (!unicode::is_valid_utf8(run)) fail("Invalid UTF-8 in string", run_start);
            out.append(run);
        }
    }

    void parse_escape(std::string& out) {
        const std::size_t escape_at = pos_;
        // A backslash that is the last byte of the text leaves the string unterminated.
        if (pos_ + 1 >= text_.size()) fail("Unterminated string starting at", escape_at);
        const char kind = text_[pos_ + 1];
        pos_ += 2;
        switch (kind) {
            case '"': out.push_back('"'); return;
            case '\\': out.push_back('\\'); return;
            case '/': out.push_back('/'); return;
            case 'b': out.push_back('\b'); return;
            case 'f': out.push_back('\f'); return;
            case 'n': out.push_back('\n'); return;
            case 'r': out.push_back('\r'); return;
            case 't': out.push_back('\t'); return;
            case 'u': break;
            default: fail("Invalid \\escape", escape_at);
        }
        const int unit = hex4(pos_);
        if (unit < 0) fail("Invalid \\uXXXX escape", escape_at);
        pos_ += 4;
        char32_t code_point = static_cast<char32_t>(unit);
        if (unit >= 0xD800 && unit <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
            const int low = hex4(pos_ + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                code_point = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                             (static_cast<char32_t>(low) - 0xDC00);
                pos_ += 6;
            }
        }
        if (code_point >= 0xDC80 && code_point <= 0xDCFF) {
            // The escaped form of a name byte that is not UTF-8 (see dump()).
            out.push_back(static_cast<char>(code_point - 0xDC00));
            return;
        }
        if (code_point >= 0xD800 && code_point <= 0xDFFF) fail("Lone surrogate in \\uXXXX escape", escape_at);
        unicode::append_utf8(out, code_point);
    }

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    Json parse_number() {
        const std::size_t start = pos_;
        if (at('-')) ++pos_;
        // A leading 0 takes no more digits. In "01" the number ends after the 0, and the caller
        // then reports the 1 as Extra data or as a missing delimiter.
        if (at('0')) {
            ++pos_;
        } else if (pos_ < text_.size() && is_digit(text_[pos_])) {
            while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
        } else {
            fail("Expecting value", start);
        }
        bool is_float = false;
        // A fraction is taken only when a digit follows the point, so in "1." the point stays
        // unread and fails later.
        if (at('.') && pos_ + 1 < text_.size() && is_digit(text_[pos_ + 1])) {
            is_float = true;
            ++pos_;
            while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
        }
        if ((at('e') || at('E'))) {
            std::size_t p = pos_ + 1;
            if (p < text_.size() && (text_[p] == '+' || text_[p] == '-')) ++p;
            // An exponent counts only when it has digits. In "1e" the number ends before the e,
            // which then fails the caller's check.
            if (p < text_.size() && is_digit(text_[p])) {
                is_float = true;
                pos_ = p;
                while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
            }
        }
        const std::string_view token = text_.substr(start, pos_ - start);
        // A negative integer token goes to int64 and any other to uint64. A token that overflows
        // its type, such as 18446744073709551616, falls through to a double instead of failing.
        if (!is_float) {
            if (token[0] == '-') {
                std::int64_t value = 0;
                const auto r = std::from_chars(token.data(), token.data() + token.size(), value);
                if (r.ec == std::errc()) return Json(value);
            } else {
                std::uint64_t value = 0;
                const auto r = std::from_chars(token.data(), token.data() + token.size(), value);
                if (r.ec == std::errc()) return Json(value);
            }
        }
        return Json(to_double(token));
    }

    // from_chars refuses values beyond the double range; those become infinity or zero
    // as a correctly rounding reader makes them.
    static double to_double(std::string_view token) {
        double value = 0;
        const auto r = std::from_chars(token.data(), token.data() + token.size(), value);
        if (r.ec == std::errc()) return value;
        const bool negative = token[0] == '-';
        std::size_t i = negative ? 1 : 0;
        long long magnitude = 0;  // decimal exponent of the leading significant digit, roughly
        bool seen_significant = false;
        long long digits_before_point = 0;
        long long zeros_after_point = 0;
        bool after_point = false;
        for (; i < token.size() && token[i] != 'e' && token[i] != 'E'; ++i) {
            const char c = token[i];
            if (c == '.') {
                after_point = true;
                continue;
            }
            if (!seen_significant && c == '0') {
                if (after_point) ++zeros_after_point;
                continue;
            }
            seen_significant = true;
            if (!after_point) ++digits_before_point;
        }
        long long exponent = 0;
        if (i < token.size()) {
            ++i;
            bool exponent_negative = false;
            if (token[i] == '+' || token[i] == '-') exponent_negative = token[i++] == '-';
            for (; i < token.size(); ++i) {
                // The cap of 1,000,000,000 applies on each step, so an exponent of any length
                // cannot overflow long long, and the capped value still decides between infinity
                // and zero.
                exponent = std::min<long long>(exponent * 10 + (token[i] - '0'), 1'000'000'000LL);
            }
            if (exponent_negative) exponent = -exponent;
        }
        // In "1e400" there is one digit before the point and the exponent is 400, so magnitude 401
        // gives infinity. In "0.0001e-330" there are three zeros after the point and before the 1,
        // and the exponent is -330, so magnitude -333 gives 0.0. The sign is applied last.
        magnitude = digits_before_point > 0 ? digits_before_point + exponent : exponent - zeros_after_point;
        const double result = magnitude > 0 ? HUGE_VAL : 0.0;
        return negative ? -result : result;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// Where the writer puts its text: appended to a string, or only counted.
struct Append {
    std::string& out;
    void put(char c) { out.push_back(c); }
    void put(std::string_view text) { out.append(text); }
    void fill(std::size_t n, char c) { out.append(n, c); }
};

// Counts exactly the bytes that Append would add, call for call, so dump_size matches the length
// that dump produces.
struct Count {
    std::size_t n = 0;
    void put(char) { ++n; }
    void put(std::string_view text) { n += text.size(); }
    void fill(std::size_t k, char) { n += k; }
};

template <class Sink>
void put_hex4(Sink& sink, unsigned value) {
    char text[6] = {'\\', 'u', 0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) text[2 + i] = hex_digit(value >> (12 - 4 * i));
    sink.put(std::string_view(text, 6));
}

// Printable ASCII other than the quote and the backslash stands for itself.
bool plain(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

template <class Sink>
void put_code_point(Sink& sink, char32_t c, bool ascii_only) {
    switch (c) {
        case U'"': sink.put("\\\""); return;
        case U'\\': sink.put("\\\\"); return;
        case U'\n': sink.put("\\n"); return;
        case U'\r': sink.put("\\r"); return;
        case U'\t': sink.put("\\t"); return;
        case U'\b': sink.put("\\b"); return;
        case U'\f': sink.put("\\f"); return;
        default: break;
    }
    if (c >= 0x20 && c < 0x7F) {
        sink.put(static_cast<char>(c));
    } else if (!ascii_only && c > 0x7F && (c < 0xD800 || c > 0xDFFF)) {
        std::string utf8;
        unicode::append_utf8(utf8, c);
        sink.put(utf8);
    } else if (c >= 0x10000) {
        const char32_t v = c - 0x10000;
        put_hex4(sink, 0xD800 + (v >> 10));
        put_hex4(sink, 0xDC00 + (v & 0x3FF));
    } else {
        put_hex4(sink, c);
    }
}

// Runs of plain ASCII go out as they stand; only the bytes around them are decoded. A
// multi-byte sequence never holds an ASCII byte, so decoding each run of other bytes on
// its own reads them exactly as decoding the whole text would.
template <class Sink>
void put_string(Sink& sink, std::string_view text, bool ascii_only) {
    sink.put('"');
    std::size_t i = 0;
    while (i < text.size()) {
        // The longest run of plain ASCII goes out in one put.
        std::size_t run = i;
        while (run < text.size() && plain(static_cast<unsigned char>(text[run]))) ++run;
        if (run > i) sink.put(text.substr(i, run - i));
        i = run;
        if (i == text.size()) break;
        const auto c = static_cast<unsigned char>(text[i]);
        // Quote, backslash, control bytes and 0x7F are escaped one byte at a time.
        if (c < 0x80) {
            put_code_point(sink, c, ascii_only);
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80) ++end;
        for (char32_t cp : unicode::decode_lossless(text.substr(i, end - i))) put_code_point(sink, cp, ascii_only);
        i = end;
    }
    sink.put('"');
}

// NaN and the infinities come out as the bare words NaN, Infinity and -Infinity, which parse_value
// does not accept back.
std::string float_text(double x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x < 0 ? "-Infinity" : "Infinity";
    return numbers::shortest(x);
}

template <class Sink>
class Writer {
public:
    Writer(Sink& sink, const DumpOptions& options) : sink_(sink), options_(options) {}

    void write(const Json& value, int level) {
        switch (value.type()) {
            case Json::value_t::null: sink_.put("null"); return;
            case Json::value_t::boolean: sink_.put(value.get<bool>() ? "true" : "false"); return;
            case Json::value_t::number_integer: sink_.put(numbers::integer(value.get<std::int64_t>())); return;
            case Json::value_t::number_unsigned: sink_.put(numbers::integer(value.get<std::uint64_t>())); return;
            case Json::value_t::number_float: {
                const double x = value.get<double>();
                // With non_finite_as_null, NaN and the infinities become null.
                sink_.put(options_.non_finite_as_null && !std::isfinite(x) ? std::string("null") : float_text(x));
                return;
            }
            case Json::value_t::string:
                put_string(sink_, value.get_ref<const std::string&>(), options_.ascii_only);
                return;
            case Json::value_t::array: write_array(value, level); return;
            case Json::value_t::object: write_object(value, level); return;
            default: throw TypeError("Object of type bytes is not JSON serializable");
        }
    }

private:
    // Puts a separator before every item except the first. When indent is 0 or more, it also puts
    // a newline and indent × level spaces. With a negative indent, items are joined by ", " on one
    // line. With indent 2, an item at level 3 starts after 6 spaces.
    void new_item(bool first, int level) {
        if (!first) sink_.put(options_.indent < 0 ? ", " : ",");
        if (options_.indent >= 0) {
            sink_.put('\n');
            sink_.fill(static_cast<std::size_t>(options_.indent) * static_cast<std::size_t>(level), ' ');
        }
    }

    // The closing bracket goes on its own line at the container's level, one step to the left of
    // its items.
    void close(char bracket, int level) {
        if (options_.indent >= 0) {
            sink_.put('\n');
            sink_.fill(static_cast<std::size_t>(options_.indent) * static_cast<std::size_t>(level), ' ');
        }
        sink_.put(bracket);
    }

    void write_array(const Json& value, int level) {
        // Empty containers stay as [] and {} even when indentation is on.
        if (value.empty()) {
            sink_.put("[]");
            return;
        }
        sink_.put('[');
        bool first = true;
        for (const auto& item : value) {
            new_item(first, level + 1);
            first = false;
            write(item, level + 1);
        }
        close(']', level);
    }

    void write_object(const Json& value, int level) {
        if (value.empty()) {
            sink_.put("{}");
            return;
        }
        // Holds pointers into the value, so sorting only reorders the pairs and never copies keys
        // or members.
        std::vector<std::pair<const std::string*, const Json*>> members;
        members.reserve(value.size());
        for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(&it.key(), &it.value());
        if (options_.sort_keys) {
            // Code-point order; bytes that are not UTF-8 sort as their surrogates do.
            std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
                return unicode::decode_lossless(*a.first) < unicode::decode_lossless(*b.first);
            });
        }
        sink_.put('{');
        bool first = true;
        for (const auto& [key, item] : members) {
            new_item(first, level + 1);
            first = false;
            put_string(sink_, *key, options_.ascii_only);
            sink_.put(": ");
            write(*item, level + 1);
        }
        close('}', level);
    }

    Sink& sink_;
    const DumpOptions& options_;
};

}  // namespace

Json parse(std::string_view text) { return Parser(text).document(); }

std::string dump(const Json& value, const DumpOptions& options) {
    std::string out;
    Append sink{out};
    Writer<Append>(sink, options).write(value, 0);
    return out;
}

// Runs a full writing pass that only counts, so its result equals the size of what dump would
// return for the same options.
std::size_t dump_size(const Json& value, const DumpOptions& options) {
    Count sink;
    Writer<Count>(sink, options).write(value, 0);
    return sink.n;
}

void dump_to(std::string& out, const Json& value, const DumpOptions& options) {
    // Takes two passes over the value: the counting pass sizes out once, so the writing pass never
    // reallocates.
    out.reserve(out.size() + dump_size(value, options));
    Append sink{out};
    Writer<Append>(sink, options).write(value, 0);
}

void ListText::push_back(const Json& item) {
    // A new block starts only once the last one has reached BLOCK bytes, so a block can run past
    // the mark by the item that crossed it; the extra quarter of reserve is room for that.
    if (blocks_.empty() || blocks_.back().size() >= BLOCK) {
        blocks_.emplace_back();
        blocks_.back().reserve(BLOCK + BLOCK / 4);
    }
    std::string& block = blocks_.back();
    const std::size_t before = block.size();
    // The separator depends on the item count over all blocks, so each block after the first
    // begins with ", ", and the blocks join with nothing in between.
    if (items_ > 0) block += ", ";
    static const DumpOptions list_layout;
    Append sink{block};
    Writer<Append>(sink, list_layout).write(item, 0);
    // size_ counts the bytes written across all blocks, not including the brackets.
    size_ += block.size() - before;
    ++items_;
}

void ListText::append_to(std::string& out) const {
    out.reserve(out.size() + size());
    out.push_back('[');
    for (const std::string& block : blocks_) out.append(block);
    out.push_back(']');
}

// Callable only on an rvalue. Each block is freed right after it is copied out, so peak memory
// stays near the output plus one block, and the ListText is left empty.
void ListText::move_to(std::string& out) && {
    out.reserve(out.size() + size());
    out.push_back('[');
    for (std::string& block : blocks_) {
        out.append(block);
        // Swapping with an empty string releases the block's memory, which clear would keep.
        std::string().swap(block);
    }
    out.push_back(']');
    blocks_.clear();
    size_ = 0;
    items_ = 0;
}

std::string ListText::str() const {
    std::string out;
    append_to(out);
    return out;
}

// Both integer kinds map to int, and any kind not listed gives object.
std::string type_name(const Json& value) {
    switch (value.type()) {
        case Json::value_t::object: return "dict";
        case Json::value_t::array: return "list";
        case Json::value_t::string: return "str";
        case Json::value_t::boolean: return "bool";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "int";
        case Json::value_t::number_float: return "float";
        case Json::value_t::null: return "NoneType";
        case Json::value_t::binary: return "bytes";
        default: return "object";
    }
}

}  // namespace base::json
