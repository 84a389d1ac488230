// Page arguments and record files reach the JSON reader as untrusted text. Any bytes must
// give a value or a JSONDecodeError, never another failure; a value must equal what
// nlohmann's ordered reader makes of the same text whenever that reader accepts it too
// (same key order, same rule for a repeated key, same numbers); and a value written by
// dump() must read back as itself.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"

namespace {

namespace js = base::json;
using base::Json;

bool all_finite(const Json& value) {
    if (value.is_number_float()) return std::isfinite(value.get<double>());
    if (value.is_structured()) {
        for (const auto& item : value) {
            if (!all_finite(item)) return false;
        }
    }
    return true;
}

// Integers stay integers and floats floats (nlohmann's == calls 5 and 5.0 equal).
bool same_number_kinds(const Json& a, const Json& b) {
    if (a.is_number_float() != b.is_number_float()) return false;
    if (a.is_object()) {
        for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
            if (ia.key() != ib.key() || !same_number_kinds(ia.value(), ib.value())) return false;
        }
    } else if (a.is_array()) {
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!same_number_kinds(a[i], b[i])) return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Json value;
    try {
        value = js::parse(text);
    } catch (const js::JSONDecodeError&) {
        return 0;
    }

    const Json reference = Json::parse(text, nullptr, false);
    if (!reference.is_discarded() && (value != reference || !same_number_kinds(value, reference))) std::abort();

    // NaN and the infinities are written (the page's own reader takes them) but not read.
    if (!all_finite(value)) return 0;
    for (const js::DumpOptions options : {js::DumpOptions{}, js::DumpOptions{.indent = 2, .sort_keys = false}}) {
        const std::string written = js::dump(value, options);
        const Json back = js::parse(written);
        if (js::dump(back, options) != written || back != value || !same_number_kinds(back, value)) std::abort();
    }
    return 0;
}
