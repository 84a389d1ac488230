#pragma once
// JSON values at the bridge boundary and in record files. Key order is kept and
// integers stay apart from floats (5 vs 5.0), because the page sees both.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace base {

using Json = nlohmann::ordered_json;

namespace json {

// Text that is not JSON (a kind of ValueError), its message telling where:
// "Expecting value: line 1 column 1 (char 0)".
class JSONDecodeError : public ValueError {
public:
    explicit JSONDecodeError(const std::string& message) : ValueError("JSONDecodeError", message) {}
};

// Parses a JSON text. Rejects a byte-order mark, NaN, Infinity, trailing garbage, raw text
// that is not UTF-8 and other lone surrogates with JSONDecodeError. Integers stay integers
// (non-negative ones unsigned, as nlohmann keeps them) unless beyond 64 bits. A lone
// surrogate escape \udc80..\udcff becomes the raw byte 0x80..0xff, so names that are not
// UTF-8 round-trip through dump().
Json parse(std::string_view text);

struct DumpOptions {
    int indent = -1;         // -1: one line with ", " and ": "; n >= 0: n blanks per level
    bool sort_keys = false;  // by code point, as the page-independent files want
    bool ascii_only = true;  // false: characters outside ASCII as themselves (UTF-8)
    bool non_finite_as_null = false;  // NaN and infinities as null, for a reader whose JSON has no word for them
};

// Writes the program's layout: ASCII only (\uXXXX escapes, surrogate pairs above U+FFFF;
// bytes that are not UTF-8 as \udcXX, also when ascii_only is off), floats as the shortest round-trip text with ".0" on
// whole values and exponent form outside 1e-4..1e16 ("1e-05", "1e+16", "-0.0"), NaN and
// infinities as NaN/Infinity/-Infinity. Indented output has no trailing newline, and an
// empty object or array stays "{}" / "[]".
std::string dump(const Json& value, const DumpOptions& options = {});

// The same text appended to `out`, which grows once: the text's length is worked out
// before it is written, so a large value never makes `out` move while it is written.
void dump_to(std::string& out, const Json& value, const DumpOptions& options = {});

// The length of dump(value, options), without writing it.
std::size_t dump_size(const Json& value, const DumpOptions& options = {});

// A list written item by item, for a list too large to be held as a tree: each item is
// written when it comes, into blocks that never move once written, and the whole is copied
// once into its final place. The text is dump()'s for the list of the same items, in the
// default layout.
//
//   ListText files;
//   for (...) files.push_back(item);            // item: one small Json, dropped after
//   std::string out = "{\"r\": ";
//   out.reserve(out.size() + files.size() + 1);
//   files.append_to(out);
class ListText {
public:
    void push_back(const Json& item);
    std::size_t size() const { return size_ + 2; }  // with its brackets
    std::size_t items() const { return items_; }
    void append_to(std::string& out) const;
    // The same, letting go of each block once it is copied, so the text is never held twice.
    void move_to(std::string& out) &&;
    std::string str() const;

private:
    static constexpr std::size_t BLOCK = std::size_t{1} << 20;
    std::vector<std::string> blocks_;
    std::size_t size_ = 0;  // bytes in the blocks
    std::size_t items_ = 0;
};

// The name an error shows for a value's kind, as the program names types: "dict", "list",
// "str", "int", "float", "bool", "NoneType".
std::string type_name(const Json& value);

}  // namespace json
}  // namespace base
