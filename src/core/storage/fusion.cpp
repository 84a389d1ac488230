#include "core/storage/fusion.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/hash.h"
#include "base/numbers.h"
#include "base/text.h"
#include "base/unicode.h"
#include "core/storage/dashcam.pb.h"

namespace core::storage::fusion {
namespace {

// The value columns: the clip schema's fields (dashcam.proto) in declaration order, taken
// from the schema itself, as the per-camera CSV takes its header. Columns are looked up by
// these names, so an input may hold them in any order and may hold others besides.
struct Columns {
    std::vector<std::string> names;
    // The places of the columns that fusion reads for itself.
    std::size_t frame_seq_no = 0;
    std::size_t latitude = 0;
    std::size_t longitude = 0;
};

std::size_t place_of(int field_number) {
    const auto* field = SeiMetadata::descriptor()->FindFieldByNumber(field_number);
    if (field == nullptr) throw base::RuntimeError("the clip schema has no field " + std::to_string(field_number));
    return static_cast<std::size_t>(field->index());
}

const Columns& columns() {
    static const Columns c = [] {
        Columns made;
        const google::protobuf::Descriptor* type = SeiMetadata::descriptor();
        for (int i = 0; i < type->field_count(); ++i) made.names.push_back(type->field(i)->name());
        made.frame_seq_no = place_of(SeiMetadata::kFrameSeqNoFieldNumber);
        made.latitude = place_of(SeiMetadata::kLatitudeDegFieldNumber);
        made.longitude = place_of(SeiMetadata::kLongitudeDegFieldNumber);
        return made;
    }();
    return c;
}

constexpr std::array<std::string_view, 3> PROVENANCE_FIELDS = {"source", "source_seq", "matched"};

// How many rows of the other camera one alignment search may look at. Cameras drift by a
// few frames at most; a wider search would risk pairing two passes over the same spot.
constexpr std::size_t SYNC_WINDOW = 60;

class UnicodeDecodeError : public base::ValueError {
public:
    explicit UnicodeDecodeError(const std::string& message)
        : base::ValueError("UnicodeDecodeError", message) {}
};

class UnicodeEncodeError : public base::ValueError {
public:
    explicit UnicodeEncodeError(const std::string& message)
        : base::ValueError("UnicodeEncodeError", message) {}
};

// ---------------------------------------------------------------------------------------
// Strict UTF-8 decoding faults, in the usual codec wording that the page shows for a failed
// call ("'utf-8' codec can't decode byte 0xff in position 7: invalid start byte").

std::string hex_byte(unsigned char b) {
    std::string text = "0x";
    text += base::hex_digit(b >> 4u);
    text += base::hex_digit(b);
    return text;
}

std::string decode_fault(std::string_view bytes, std::size_t start, std::size_t end,
                         std::string_view reason) {
    std::string message = "'utf-8' codec can't decode ";
    if (end - start == 1) {
        message += "byte " + hex_byte(static_cast<unsigned char>(bytes[start])) + " in position " +
                   base::numbers::integer(static_cast<std::uint64_t>(start));
    } else {
        message += "bytes in position " + base::numbers::integer(static_cast<std::uint64_t>(start)) +
                   "-" + base::numbers::integer(static_cast<std::uint64_t>(end - 1));
    }
    message += ": ";
    message += reason;
    return message;
}

// Locates the first fault of bytes that failed strict validation.
std::string describe_utf8_fault(std::string_view bytes) {
    const std::size_t n = bytes.size();
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    std::size_t i = 0;
    while (i < n) {
        const unsigned char lead = at(i);
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xbf;  // allowed range of the second byte
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xc2 && lead <= 0xdf) {
            length = 2;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            length = 3;
            if (lead == 0xe0) low = 0xa0;    // overlong
            if (lead == 0xed) high = 0x9f;   // surrogates
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            length = 4;
            if (lead == 0xf0) low = 0x90;    // overlong
            if (lead == 0xf4) high = 0x8f;   // above U+10FFFF
        } else {
            return decode_fault(bytes, i, i + 1, "invalid start byte");
        }
        for (std::size_t k = 1; k < length; ++k) {
            if (i + k >= n) return decode_fault(bytes, i, n, "unexpected end of data");
            const unsigned char b = at(i + k);
            const bool ok = k == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xbf);
            if (!ok) return decode_fault(bytes, i, i + k, "invalid continuation byte");
        }
        i += length;
    }
    return "'utf-8' codec can't decode the input";
}

// ---------------------------------------------------------------------------------------
// One camera's rows. Only the value columns that the header names are kept; every other
// column is parsed and dropped, so memory follows the number of rows and kept cells, not
// the width of a hostile header.

constexpr std::size_t ABSENT = static_cast<std::size_t>(-1);

struct Table {
    // Kept columns in header order; position[field] is the field's place among them, or
    // ABSENT when the header lacks it.
    std::vector<std::size_t> position;
    std::size_t width = 0;
    std::size_t row_count = 0;
    // The kept texts of all rows, back to back in row and column order.
    std::string texts;
    // Per row width + 1 offsets into `texts`: kept cell q spans [bounds[q], bounds[q + 1]).
    std::vector<std::size_t> bounds;

    Table() : position(columns().names.size(), ABSENT) {}

    std::string_view value(std::size_t row, std::size_t field) const {
        const std::size_t q = position[field];
        if (q == ABSENT) return {};
        const std::size_t* b = bounds.data() + row * (width + 1) + q;
        return std::string_view(texts).substr(b[0], b[1] - b[0]);
    }
};

// Reads the spreadsheet dialect with the forgiving rules of the common CSV readers (Python's
// csv module), so a damaged or hand-edited file gives its nearest reading rather than an
// error, and the same bytes fuse the same way wherever they are read: optional quotes with "" for a quote, lines ended by LF,
// CR LF or a lone CR, a quoted field that may span lines, a stray quote inside an unquoted
// field kept as text, text after a closing quote appended to the field, and an unclosed
// quote running to the end of the input. The first record, even an empty one, is the
// header; later empty records are skipped; a column the header lacks, or a field missing
// from a short row, reads as empty text; of repeated header names the last one counts.
class CsvReader {
public:
    explicit CsvReader(Table& table) : table_(table) { begin_record(); }

    void read(std::string_view in) {
        const std::size_t n = in.size();
        input_ = in;
        // Kept texts are pieces of the input, so they never outgrow it.
        table_.texts.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            // Inside a field, ordinary characters go in one piece; only the characters that
            // can change the state go through the machine one at a time.
            if (state_ == State::StartField && !is_special(in[i])) state_ = State::InField;
            if (state_ == State::InField || state_ == State::InQuotedField) {
                const std::size_t stop = state_ == State::InField ? field_end(in, i) : quote_at(in, i);
                if (stop > i) {
                    add_chars(in.substr(i, stop - i));
                    i = stop;
                    if (i == n) break;
                }
            }
            const char ch = in[i];
            process(static_cast<unsigned char>(ch));
            if (ch == '\n' || (ch == '\r' && (i + 1 == n || in[i + 1] != '\n'))) end_line();
        }
        if (n > 0 && in[n - 1] != '\n' && in[n - 1] != '\r') end_line();
        if (state_ == State::InQuotedField) {
            save_field();
            end_record();
        }
        // Drop the start offset of the record that never began.
        table_.bounds.resize(table_.row_count * (table_.width + 1));
    }

private:
    enum class State { StartRecord, StartField, InField, InQuotedField, QuoteInQuotedField, EatCrNl };
    static constexpr int END_OF_LINE = -1;

    static bool is_newline(int c) { return c == '\n' || c == '\r'; }

    // A character that a field cannot simply start with.
    static bool is_special(char c) { return c == ',' || c == '"' || c == '\n' || c == '\r'; }

    // The end of an unquoted field's text from i: its comma, CR, LF or the input's end. In
    // a quoted field line ends are text, so that text runs to the next quote.
    static std::size_t field_end(std::string_view in, std::size_t i) {
        const std::size_t n = in.size();
        while (i < n) {
            const char c = in[i];
            if (c == ',' || c == '\n' || c == '\r') break;
            ++i;
        }
        return i;
    }

    static std::size_t quote_at(std::string_view in, std::size_t i) {
        const std::size_t at = in.find('"', i);
        return at == std::string_view::npos ? in.size() : at;
    }

    void end_line() {
        process(END_OF_LINE);
        // A record ends with its line unless a quoted field is still open.
        if (state_ == State::StartRecord) end_record();
    }

    void end_field_and_maybe_record(int c) {
        save_field();
        state_ = c == END_OF_LINE ? State::StartRecord : State::EatCrNl;
    }

    void process(int c) {
        switch (state_) {
            case State::StartRecord:
                if (c == END_OF_LINE) return;
                if (is_newline(c)) {
                    state_ = State::EatCrNl;
                    return;
                }
                state_ = State::StartField;
                [[fallthrough]];
            case State::StartField:
                if (is_newline(c) || c == END_OF_LINE) {
                    end_field_and_maybe_record(c);
                } else if (c == '"') {
                    state_ = State::InQuotedField;
                } else if (c == ',') {
                    save_field();
                } else {
                    add_char(c);
                    state_ = State::InField;
                }
                return;
            case State::InField:
                if (is_newline(c) || c == END_OF_LINE) {
                    end_field_and_maybe_record(c);
                } else if (c == ',') {
                    save_field();
                    state_ = State::StartField;
                } else {
                    add_char(c);
                }
                return;
            case State::InQuotedField:
                if (c == END_OF_LINE) return;
                if (c == '"') {
                    state_ = State::QuoteInQuotedField;
                } else {
                    add_char(c);
                }
                return;
            case State::QuoteInQuotedField:
                if (c == '"') {
                    add_char(c);
                    state_ = State::InQuotedField;
                } else if (c == ',') {
                    save_field();
                    state_ = State::StartField;
                } else if (is_newline(c) || c == END_OF_LINE) {
                    end_field_and_maybe_record(c);
                } else {
                    add_char(c);
                    state_ = State::InField;
                }
                return;
            case State::EatCrNl:
                if (c == END_OF_LINE) {
                    state_ = State::StartRecord;
                } else if (!is_newline(c)) {
                    // Lines end right after their CR or LF, so nothing else can follow here;
                    // should it ever, it starts the next record rather than being lost.
                    state_ = State::StartRecord;
                    process(c);
                }
                return;
        }
    }

    void begin_record() {
        column_ = 0;
        kept_done_ = 0;
        if (!in_header_) {
            record_bounds_ = table_.bounds.size();
            table_.bounds.push_back(table_.texts.size());
        }
        begin_field();
    }

    void begin_field() {
        keep_ = false;
        if (in_header_) {
            header_field_.clear();
            return;
        }
        keep_ = kept_done_ < kept_columns_.size() && kept_columns_[kept_done_] == column_;
    }

    void add_char(int c) {
        if (in_header_) {
            header_field_ += static_cast<char>(c);
        } else if (keep_) {
            table_.texts += static_cast<char>(c);
        }
    }

    void add_chars(std::string_view text) {
        if (in_header_) {
            header_field_ += text;
        } else if (keep_) {
            table_.texts += text;
        }
    }

    void save_field() {
        if (in_header_) {
            for (std::size_t f = 0; f < fields_.size(); ++f) {
                if (header_field_ == fields_[f]) column_of_field_[f] = column_;
            }
        } else if (keep_) {
            table_.bounds.push_back(table_.texts.size());
            ++kept_done_;
        }
        ++column_;
        begin_field();
    }

    void end_record() {
        if (in_header_) {
            in_header_ = false;
            finish_header();
        } else if (column_ == 0) {
            // An empty line: no row.
            table_.bounds.resize(record_bounds_);
        } else {
            // Kept columns missing from a short row read as empty text.
            table_.bounds.resize(record_bounds_ + table_.width + 1, table_.texts.size());
            ++table_.row_count;
        }
        state_ = State::StartRecord;
        begin_record();
    }

    void finish_header() {
        std::vector<std::pair<std::size_t, std::size_t>> kept;  // (column, field)
        for (std::size_t f = 0; f < fields_.size(); ++f) {
            if (column_of_field_[f]) kept.emplace_back(*column_of_field_[f], f);
        }
        std::sort(kept.begin(), kept.end());
        table_.width = kept.size();
        for (std::size_t q = 0; q < kept.size(); ++q) {
            kept_columns_.push_back(kept[q].first);
            table_.position[kept[q].second] = q;
        }
        // Room for one row per line break, so the offsets are not copied again and again
        // as they grow; capped, since a hostile file may be nothing but line breaks.
        constexpr std::size_t MOST_RESERVED = std::size_t{1} << 22;
        const auto breaks = static_cast<std::size_t>(std::count(input_.begin(), input_.end(), '\n'));
        table_.bounds.reserve(std::min((breaks + 1) * (table_.width + 1), MOST_RESERVED));
    }

    Table& table_;
    const std::vector<std::string>& fields_ = columns().names;
    std::string_view input_;
    State state_ = State::StartRecord;
    bool in_header_ = true;
    std::string header_field_;
    // Of repeated header names the last one counts, as when a row is read into a map.
    std::vector<std::optional<std::size_t>> column_of_field_ = std::vector<std::optional<std::size_t>>(fields_.size());
    std::vector<std::size_t> kept_columns_;  // ascending
    std::size_t column_ = 0;     // of the field being read
    std::size_t kept_done_ = 0;  // kept cells of the record read so far
    std::size_t record_bounds_ = 0;
    bool keep_ = false;
};

Table read_sei_csv(std::string_view sei_data) {
    if (!base::unicode::is_valid_utf8(sei_data)) throw UnicodeDecodeError(describe_utf8_fault(sei_data));
    Table table;
    CsvReader(table).read(sei_data);
    return table;
}

// ---------------------------------------------------------------------------------------
// Alignment.

// A run of one camera's rows (all of them, or its leading or trailing rows) with its label.
struct RowList {
    const Table* table = nullptr;
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string_view label;

    std::size_t size() const { return end - begin; }
    std::string_view value(std::size_t i, std::size_t field) const { return table->value(begin + i, field); }
};

// Index pairs (lead row, other row), both strictly increasing.
using SyncMap = std::vector<std::pair<std::size_t, std::size_t>>;

// Pairs rows of `other` with rows of `lead` that carry the same coordinate texts. The search
// only moves forward, so a spot passed twice in a minute cannot pair frames of two moments,
// and each search looks at no more than `window` rows.
SyncMap sync_to_base(const RowList& lead, const RowList& other, std::size_t window) {
    SyncMap map;
    const std::size_t latitude = columns().latitude;
    const std::size_t longitude = columns().longitude;
    const std::size_t other_size = other.size();
    std::size_t p = 0;
    for (std::size_t k = 0; k < lead.size() && p < other_size; ++k) {
        const std::string_view lat = lead.value(k, latitude);
        const std::string_view lon = lead.value(k, longitude);
        if (lat.empty() || lon.empty()) continue;
        const std::size_t stop = p + std::min(window, other_size - p);
        for (std::size_t j = p; j < stop; ++j) {
            if (other.value(j, latitude) == lat && other.value(j, longitude) == lon) {
                map.emplace_back(k, j);
                p = j + 1;
                break;
            }
        }
    }
    return map;
}

struct Candidate {
    const RowList* list;
    std::size_t index;
};

void write_field(std::string& out, std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
        out += text;
        return;
    }
    out += '"';
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

class FusedWriter {
public:
    explicit FusedWriter(std::size_t expected_size) {
        out_.reserve(expected_size);
        for (std::size_t f = 0; f < columns_.names.size(); ++f) {
            if (f > 0) out_ += ',';
            out_ += columns_.names[f];
        }
        for (std::string_view name : PROVENANCE_FIELDS) {
            out_ += ',';
            out_ += name;
        }
        out_ += "\r\n";
    }

    // One output row from its candidates, the leading one first; `frame_seq_no` becomes the
    // running row number, and the number as read survives only as `source_seq`.
    void write_coalesced(const std::vector<Candidate>& candidates) {
        const std::size_t frame_seq_no = columns_.frame_seq_no;
        for (std::size_t f = 0; f < columns_.names.size(); ++f) {
            if (f > 0) out_ += ',';
            if (f == frame_seq_no) {
                char digits[24];
                out_.append(digits, std::to_chars(digits, digits + sizeof digits, next_number_).ptr);
                continue;
            }
            for (const Candidate& c : candidates) {
                const std::string_view text = c.list->value(c.index, f);
                if (!text.empty()) {
                    write_field(out_, text);
                    break;
                }
            }
        }
        std::string_view source = candidates.front().list->label;
        std::string_view source_seq;
        for (const Candidate& c : candidates) {
            const std::string_view seq = c.list->value(c.index, frame_seq_no);
            if (!seq.empty()) {
                source = c.list->label;
                source_seq = seq;
                break;
            }
        }
        matched_.clear();
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            if (i > 0) matched_ += '|';
            matched_ += candidates[i].list->label;
        }
        out_ += ',';
        write_field(out_, source);
        out_ += ',';
        write_field(out_, source_seq);
        out_ += ',';
        write_field(out_, matched_);
        out_ += "\r\n";
        ++next_number_;
    }

    std::string take() { return std::move(out_); }

private:
    const Columns& columns_ = columns();
    std::string out_;
    std::string matched_;
    std::uint64_t next_number_ = 0;
};

// One output row per row of `lead`, joined by whatever rows of `others` were synced to it.
void write_section(FusedWriter& writer, const RowList& lead, const std::vector<const RowList*>& others,
                   const std::vector<SyncMap>& maps) {
    std::vector<std::size_t> cursors(others.size(), 0);
    std::vector<Candidate> candidates;
    for (std::size_t k = 0; k < lead.size(); ++k) {
        candidates.clear();
        candidates.push_back({&lead, k});
        for (std::size_t o = 0; o < others.size(); ++o) {
            const SyncMap& map = maps[o];
            std::size_t& cursor = cursors[o];
            if (cursor < map.size() && map[cursor].first == k) {
                candidates.push_back({others[o], map[cursor].second});
                ++cursor;
            }
        }
        writer.write_coalesced(candidates);
    }
}

// The rows that the non-base cameras hold before (or after) the base's timeline: the
// longest list leads, the others are synced to it, and their unmatched rows are dropped.
void merge_boundary_rows(FusedWriter& writer, const std::vector<RowList>& labeled_row_lists) {
    std::vector<const RowList*> non_empty;
    for (const RowList& list : labeled_row_lists) {
        if (list.size() > 0) non_empty.push_back(&list);
    }
    if (non_empty.empty()) return;
    std::size_t sub_base = 0;
    for (std::size_t i = 1; i < non_empty.size(); ++i) {
        if (non_empty[i]->size() > non_empty[sub_base]->size()) sub_base = i;
    }
    std::vector<const RowList*> others;
    std::vector<SyncMap> maps;
    for (std::size_t i = 0; i < non_empty.size(); ++i) {
        if (i == sub_base) continue;
        others.push_back(non_empty[i]);
        maps.push_back(sync_to_base(*non_empty[sub_base], *non_empty[i], SYNC_WINDOW));
    }
    write_section(writer, *non_empty[sub_base], others, maps);
}

// The timeline camera: the most rows; among equals "front", else the earliest.
std::size_t choose_base(const std::vector<FusionInput>& inputs, const std::vector<Table>& tables) {
    std::size_t most = 0;
    for (const Table& t : tables) most = std::max(most, t.row_count);
    std::optional<std::size_t> first_longest;
    for (std::size_t i = 0; i < tables.size(); ++i) {
        if (tables[i].row_count != most) continue;
        if (inputs[i].camera == "front") return i;
        if (!first_longest) first_longest = i;
    }
    return *first_longest;
}

}  // namespace

FusionResult fuse_sei_files(const std::vector<FusionInput>& sei_inputs) {
    if (sei_inputs.empty()) throw base::ValueError("sei_inputs is empty");

    std::vector<Table> tables;
    tables.reserve(sei_inputs.size());
    for (const FusionInput& input : sei_inputs) tables.push_back(read_sei_csv(input.sei_data));

    std::vector<RowList> cameras;
    cameras.reserve(sei_inputs.size());
    for (std::size_t i = 0; i < sei_inputs.size(); ++i) {
        cameras.push_back(RowList{&tables[i], 0, tables[i].row_count, sei_inputs[i].camera});
    }

    const std::size_t base = choose_base(sei_inputs, tables);
    std::vector<const RowList*> others;
    std::vector<SyncMap> maps;
    std::vector<RowList> leading;
    std::vector<RowList> trailing;
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        if (i == base) continue;
        const RowList& camera = cameras[i];
        SyncMap map = sync_to_base(cameras[base], camera, SYNC_WINDOW);
        if (map.empty()) {
            leading.push_back(camera);
            trailing.push_back(RowList{camera.table, camera.end, camera.end, camera.label});
        } else {
            // Unmatched rows between the first and the last match belong to no moment of the
            // base's timeline and are left out.
            leading.push_back(RowList{camera.table, 0, map.front().second, camera.label});
            trailing.push_back(RowList{camera.table, map.back().second + 1, camera.end, camera.label});
        }
        others.push_back(&camera);
        maps.push_back(std::move(map));
    }

    // The fused rows follow the longest input's rows, plus three short columns each.
    std::size_t longest = 0;
    for (const FusionInput& input : sei_inputs) longest = std::max(longest, input.sei_data.size());
    FusedWriter writer(longest + longest / 4 + 1024);
    merge_boundary_rows(writer, leading);
    write_section(writer, cameras[base], others, maps);
    merge_boundary_rows(writer, trailing);

    FusionResult result;
    result.data = writer.take();
    // The values come from validated input, so only a camera label can spoil the encoding.
    if (!base::unicode::is_valid_utf8(result.data)) {
        throw UnicodeEncodeError("'utf-8' codec can't encode a camera label that is not valid UTF-8");
    }
    result.sha256 = base::hash::sha256_hex(result.data);
    return result;
}

}  // namespace core::storage::fusion
