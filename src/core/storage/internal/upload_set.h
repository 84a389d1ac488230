#pragma once
// Seams of the upload-set preparation, reachable by its tests.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"

namespace core::storage::footage::detail {

// prepare_upload_set with at most `readers` clip readers: 0 reads every clip on the calling
// thread at its turn; nothing lets the preparation choose (one per core). Benchmarks compare
// the two; the result and the staged bytes are the same either way.
base::Json prepare_upload_set(const base::Json& minutes, const std::vector<std::string>& roots,
                              const base::Json& staging_dir, const base::Json& thresholds,
                              std::optional<unsigned> readers);

// SHA-256 of a file's bytes as 64 lower-case hex digits, read in 1 MiB pieces. Throws the
// fitting OSError when the file cannot be opened or read.
std::string sha256_file(const std::string& path);

// The five eligibility thresholds, each exactly as the page sent it (null included) or
// its compiled default. Throws TypeError when `thresholds` is neither empty/false nor a map.
struct Thresholds {
    base::Json min_speed_kmh, max_speed_kmh, night_start_time, night_end_time, min_sei_rows_per_minute;
};
Thresholds resolve_thresholds(const base::Json& thresholds);

// Mean of the speed samples by compensated summation, rounded to 2 decimals (ties to even).
double average_speed(const std::vector<double>& samples);

// The integer that a minute name's 12th and 13th characters (its hour) spell, read as an
// integer literal is read: white space around it and a sign allowed, any decimal digits.
// Throws ValueError when they spell none, TypeError when the name is not text.
std::int64_t stem_hour(const base::Json& stem);

// Refuses (ValueError) a minute name that would name a path rather than a file in the
// staging folder: empty, ".", "..", or holding a separator or NUL.
void check_plain_stem(const base::Json& stem);

// Our side of a verdict comparison against a threshold the page sent.
using Operand = std::variant<std::int64_t, double>;
// a <=> threshold with the exactness of mixed integer/float comparison: negative, zero or
// positive; nothing when either side is NaN. Throws TypeError for a threshold that is no
// number (null, text, list, map); a boolean counts as 0 or 1.
std::optional<int> compare(const Operand& a, const base::Json& threshold, const char* op);

// One minute's verdict against the thresholds: the tests run in order and stop at the
// first that fails, so a threshold after a failed test is never read.
bool is_eligible(std::int64_t row_count, std::int64_t hour, double avg_speed_kmh, const Thresholds& t);

}  // namespace core::storage::footage::detail
