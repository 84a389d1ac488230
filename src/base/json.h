#pragma once
// JSON values at the bridge boundary and in record files. Key order is kept and
// integers stay apart from floats (5 vs 5.0), because the page sees both.
#include <string>
#include <string_view>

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
};

// Writes the program's layout: ASCII only (\uXXXX escapes, surrogate pairs above U+FFFF;
// bytes that are not UTF-8 as \udcXX, also when ascii_only is off), floats as the shortest round-trip text with ".0" on
// whole values and exponent form outside 1e-4..1e16 ("1e-05", "1e+16", "-0.0"), NaN and
// infinities as NaN/Infinity/-Infinity. Indented output has no trailing newline, and an
// empty object or array stays "{}" / "[]".
std::string dump(const Json& value, const DumpOptions& options = {});

// The name an error shows for a value's kind, as the program names types: "dict", "list",
// "str", "int", "float", "bool", "NoneType".
std::string type_name(const Json& value);

}  // namespace json
}  // namespace base
