// The redactor reads the whole diagnostics log at every start, and log lines carry text
// from outside (URLs, server answers). For any bytes: redacting twice changes nothing
// more than redacting once, and a secret written on a line of its own (behind a ";")
// between any two texts is masked completely while the texts around it are redacted as
// if on their own, also behind the JSON escape of a line break, stringified once or twice.
//
// Input layout: a selector byte (which secret name, which written form), then three
// texts separated by FF FE: before, value, after. The value keeps only printable ASCII
// that does not end a value in the chosen form.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/unicode.h"
#include "core/internal/logsafe.h"
#include "core/logsafe.h"

namespace {

using core::logsafe::redact;

constexpr std::array<std::string_view, 9> NAMES = {
    "access_token", "ID_TOKEN", "refresh_token", "resetPassCode", "Oid", "code", "otp", "hotp", "password",
};

std::string_view next_part(std::string_view& rest) {
    const std::size_t cut = rest.find("\xff\xfe");
    const std::string_view part = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 2);
    return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string once = redact(input);
    if (redact(once) != once) std::abort();
    // The writers' form, masked at every depth of percent-encoding, is settled too; a URL
    // shown normalised has nothing left to mask as it stands.
    const std::string every_depth = core::logsafe::redact_encoded(input);
    if (core::logsafe::redact_encoded(every_depth) != every_depth) std::abort();
    const std::string url = core::logsafe::redact_url(input, 3);
    if (core::logsafe::redact_url(url) != url) std::abort();
    if (size == 0) return 0;

    // An entry cut short is settled as the scrub reads it, and what it keeps of the text
    // is masked at least as the whole text masks it: no value that the cut ran through
    // shows a byte the uncut entry hides. Checked where the whole text holds one secret.
    const std::size_t keep = data[0] % size + 1;
    const std::string entry = core::logsafe::detail::redact_entry(input, keep);
    if (core::logsafe::redact_encoded(entry) != entry) std::abort();

    const unsigned selector = data[0];
    std::string_view rest = input.substr(1);
    const std::string before(next_part(rest));
    const std::string_view raw_value = next_part(rest);
    const std::string after(rest);
    const bool map_form = selector & 0x80;
    const std::string_view name = NAMES[(selector & 0x7F) % NAMES.size()];

    std::string value;
    for (const char c : raw_value) {
        const bool printable = c > 0x20 && c < 0x7F;
        const bool ends_value = map_form ? (c == '\'' || c == '\\') : (c == '&' || c == '#' || c == '\'' || c == '"');
        if (printable && !ends_value) value.push_back(c);
    }
    if (value.empty()) return 0;

    const std::string name_text(name);
    const std::string line = map_form ? "'" + name_text + "': '" + value + "'" : name_text + "=" + value;
    const std::string masked = map_form ? "'" + name_text + "': '***'" : name_text + "=***";
    // The ";" keeps a quoted name at the end of `before` from pairing with the line's own
    // quoted name across the line break, which the written form allows.
    if (redact(before + "\n;" + line + "\n" + after) != redact(before) + "\n;" + masked + "\n" + redact(after)) {
        std::abort();
    }
    // A page's JSON text carries the line break before the name as the escape \n, and a
    // text stringified once more escapes that escape: the value is masked at either depth
    // (checked where the escaped value stands nowhere else in the text).
    if (!map_form && base::unicode::is_valid_utf8(before) && base::unicode::is_valid_utf8(after)) {
        std::string text = base::json::dump(base::Json(before + "\n" + line + "\n" + after));
        std::string escaped = base::json::dump(base::Json(value));
        for (int depth = 0; depth < 2; ++depth) {
            const std::string_view inner = std::string_view(escaped).substr(1, escaped.size() - 2);
            const std::size_t at = text.find(inner);
            if (value.size() >= 4 && at != std::string::npos && text.find(inner, at + 1) == std::string::npos &&
                core::logsafe::redact_encoded(text).find(inner) != std::string::npos) {
                std::abort();
            }
            text = base::json::dump(base::Json(text));
            escaped = base::json::dump(base::Json(escaped.substr(1, escaped.size() - 2)));
        }
    }

    // Cut anywhere inside the value (or, quoted, before its closing quote), the entry
    // shows the line up to the value masked, then how much it left out.
    const std::string head = before + "\n;" + line;
    const std::string text = head + after;
    const std::size_t value_at = head.size() - value.size() - (map_form ? 1 : 0);
    const std::size_t cut_at = value_at + 1 + (selector * 7u) % value.size();
    const std::string cut = core::logsafe::detail::redact_entry(text, cut_at);
    const std::size_t mark = cut.rfind("\n;");
    if (mark == std::string::npos) {
        if (cut.starts_with("<text ")) return 0;  // too deep or too costly: nothing shown
        std::abort();
    }
    std::string expected = "\n;" + (map_form ? "'" + name_text + "': '***" : name_text + "=***");
    if (text.size() > cut_at) {
        expected += " [cut: " + std::to_string(text.size() - cut_at) + " more bytes not kept]";
    } else if (map_form) {
        expected += "'";
    }
    if (cut.substr(mark) != expected) std::abort();
    return 0;
}
