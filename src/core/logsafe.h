#pragma once
// Masks the values of secret parameters (sign-in tokens and codes, one-time codes,
// password-reset codes, passwords) in diagnostic text, so they never reach the
// diagnostics log that users send to support.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/json.h"

namespace core::logsafe {

// Names what this masker can see; raised whenever it learns to see more. A log that a
// masker of another version scrubbed is scrubbed whole again by this one.
inline constexpr std::string_view MASKER_VERSION = "3";

// Replaces each secret value by "***" in both written forms, name=value (URL queries
// and fragments) and 'name': 'value' (JSON objects, printed maps). Names match in any
// letter case and stay as written; nothing else changes, line breaks included. Applying
// it to its own result changes nothing. Bytes that are not UTF-8 pass through unchanged.
std::string redact(std::string_view msg);

// redact() at every depth of percent-encoding: "oid%3D..." or "resetPassCode%25253D..."
// is masked as "oid=***" is. Behind every depth of the escapes a text carries (JSON's
// \n \t \r \b \f \" \\ \/ and \uXXXX with its surrogate pairs, the quoted form's \'
// \xXX \uXXXX \UXXXXXXXX) the written forms are sought too, and a value found there is
// masked where it stands, escapes and all: the text keeps its form, so a JSON text whose
// "\ncode=..." hid a value stays a JSON text with "\ncode=***". Text still escaped after
// 64 levels comes back as a fixed notice. Text that hides no secret below its surface comes back as
// redact() gives it; otherwise it comes back decoded down to the deepest depth that held
// a secret and masked at every depth (control characters that decoding made, other than
// white space, written as %XX again). Text still decoding after 64 passes comes back
// as a fixed notice instead, and so does text whose masking would need more than a
// bounded amount of work (decoding and masking 32 MiB, or 16 times its length when that
// is more; see OneBound for one bound over many texts): real lines need a small part of
// it. A notice keeps the text's head before its first "=", quote, "%" or backslash (a
// tag, a method's name, an error's type), where no value can stand. The writers of the diagnostics log pass
// their entries through redact_entry(), which keeps a bounded head; standard error and
// the scrub of an existing log pass their lines here.
std::string redact_encoded(std::string_view text);

// The most of one message that a log entry keeps: far above any real line, and small
// enough that masking it stays cheap whatever it holds.
inline constexpr std::size_t MAX_ENTRY_BYTES = 256 * 1024;

// The most of one outside text that a line embeds (a URL, a page's value): half an entry,
// so the line around it and the note of what was cut still fit in one entry. A callback
// URL as long as a command line can carry (one argument) fits whole.
inline constexpr std::size_t MAX_EMBEDDED_BYTES = MAX_ENTRY_BYTES / 2;

// The same for one callback URL as a whole, with values read as the URL's parameter
// parser reads them: up to the next "&" or "#", blanks and quotes included. The URL comes
// back decoded `shown_passes` times (the form a line names: 0 for a URL as received, 3
// for its normalised form), or deeper where a secret lies deeper; there every control
// character is written as %XX again. Lines pass every URL
// from outside (command-line arguments, forwarded and delivered callbacks) through this,
// as received, before quoting or embedding it. Of a longer URL only the first
// MAX_EMBEDDED_BYTES are masked and shown, as redact_entry() cuts a message.
std::string redact_url(std::string_view url, int shown_passes = 0);

// A page's value other than a text, as one line of JSON for the log: each text in it
// (names and values) masked as a message of its own would be, characters outside ASCII
// written as themselves (so that the log's masking sees the names they spell), the
// layout otherwise base::json::dump()'s. Only the first MAX_EMBEDDED_BYTES of the JSON
// text are masked and shown, then " [cut: N more bytes not kept]". All its texts share one
// bound of work (see OneBound); a value that needs more is shown as a notice as a whole.
std::string redact_json(const base::Json& value);

// What a log entry shows of a message: redact_encoded() of it with each byte sequence
// that is not UTF-8 as U+FFFD (a log that is not UTF-8 is never scrubbed again). Of a
// longer message only the first MAX_ENTRY_BYTES bytes are kept, cut at a character; a
// value that runs into the cut is masked whole as if it ran on, and
// " [cut: N more bytes not kept]" follows. The result is a fixed point of redact_encoded(),
// so the scrub at the next start leaves the entry alone.
std::string redact_entry(std::string_view msg);

// While one lives, every masking above on this thread draws on one bound of work (that of
// an entry of MAX_ENTRY_BYTES) rather than one bound per text: a bridge call that logs a
// value of many texts costs at most one bound, and masking that would run over it gives a
// notice. A OneBound made while another lives on the thread joins it.
class OneBound {
public:
    OneBound();
    ~OneBound();
    OneBound(const OneBound&) = delete;
    OneBound& operator=(const OneBound&) = delete;

private:
    std::size_t left_ = 0;
    bool owner_ = false;
};

// What standard error shows of a text, by the log's rule: redact_entry() of it, with a
// final line break kept last, behind any note of what was cut.
std::string redact_line(std::string_view text);

}  // namespace core::logsafe
