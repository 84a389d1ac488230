/*
 * Checks the pipeline that pulls SeiMetadata protobuf messages out of SEI NAL units inside MP4
 * clips and turns them into per-camera CSV files, speed samples, sampled trip points and per-day
 * GPS log files. Clips are assembled in memory with the mp4 writer helpers, written to a temporary
 * directory and read back through sei::extract_sei_messages. Results are compared as lists of
 * frame sequence numbers, so a test sees both which messages survived and their order. Lower-level
 * pieces in sei::detail are driven directly where a byte-exact input is easier to state than a
 * whole clip. The GPS log tests run in a fixture that pins the time zone, since file names carry a
 * local date.
 */
#include "core/storage/sei.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "base/error.h"
#include "base/files.h"
#include "base/hash.h"
#include "core/storage/internal/clip_reader.h"
#include "core/storage/internal/sei_csv.h"
#include "support/mp4_writer.h"
#include "support/scoped_tz.h"
#include "support/temp_dir.h"

namespace sei = core::storage::sei;
namespace mp4 = support::mp4;
namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

using test_support::TempDir;
using test_support::ScopedTz;

// Turns a hex string into raw bytes, two digits per byte; an odd trailing digit is ignored because
// the loop needs both digits of a pair, so "abc" gives one byte.
std::string unhex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// Inverse of unhex for readable comparisons: lowercase, high nibble first; iterating as unsigned
// char keeps bytes at or above 0x80 from indexing the digit table with a negative value.
std::string hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// The message the car writes for a moving frame; its encoding holds zero runs, so the
// escaped form carries emulation-prevention bytes.
SeiMetadata golden_message() {
    // The fields exercise formatting edge cases: an autopilot value with no enum name, a float
    // that is not exact in binary, and doubles that print in exponent form.
    SeiMetadata m;
    m.set_version(1);
    m.set_gear_state(SeiMetadata::GEAR_DRIVE);
    m.set_frame_seq_no(42);
    m.set_vehicle_speed_mps(13.4f);
    m.set_accelerator_pedal_position(0.1f);
    m.set_autopilot_state(static_cast<SeiMetadata::AutopilotState>(7));
    m.set_latitude_deg(37.5);
    m.set_longitude_deg(-122.25);
    m.set_heading_deg(100.0);
    m.set_linear_acceleration_mps2_x(1e-7);
    m.set_linear_acceleration_mps2_y(1e16);
    return m;
}

// The CSV row golden_message must produce: unset fields print as 0 or false, speed keeps two
// decimals, and the unnamed autopilot value prints as its number.
const char* const GOLDEN_LINE =
    "1,GEAR_DRIVE,42,13.40,0.1000000014901161,0,false,false,false,7,37.5,-122.25,100,1e-07,1e+16,0\r\n";

// Every frame shares the golden fields and differs only in frame_seq_no, which is what the
// extraction tests compare.
SeiMetadata frame(std::uint64_t seq) {
    SeiMetadata m = golden_message();
    m.set_frame_seq_no(seq);
    return m;
}

// SEI unit then a slice, per frame, as the car muxes them.
std::string frames(std::uint64_t first, int count) {
    std::string units;
    for (int i = 0; i < count; ++i) {
        // i is widened before the addition so the sum stays in the unsigned 64-bit range of first.
        units += mp4::nal(mp4::sei_unit(frame(first + static_cast<std::uint64_t>(i)).SerializeAsString()));
        // Each SEI unit is followed by a non-SEI unit, so the walk must step over video data
        // between messages.
        units += mp4::nal(mp4::slice_unit(300));
    }
    return units;
}

// Reduces decoded messages to their sequence numbers so a test compares which messages survived
// and in what order.
std::vector<std::uint64_t> seqs(const std::vector<SeiMetadata>& messages) {
    std::vector<std::uint64_t> out;
    for (const auto& m : messages) out.push_back(m.frame_seq_no());
    return out;
}

// extract_sei_messages takes a path, so the bytes go through a real file in a fresh temporary
// directory on each call.
std::vector<std::uint64_t> extract_bytes(const std::string& bytes) {
    TempDir dir;
    mp4::write_file(dir.file("clip.mp4"), bytes);
    return seqs(sei::extract_sei_messages(dir.file("clip.mp4")));
}

// range(5, 3) is {5, 6, 7}; a count of 0 gives an empty list.
std::vector<std::uint64_t> range(std::uint64_t first, int count) {
    std::vector<std::uint64_t> out;
    for (int i = 0; i < count; ++i) out.push_back(first + static_cast<std::uint64_t>(i));
    return out;
}

// ---------------------------------------------------------------------------------------
// Payload framing

TEST(SeiPayload, GoldenEncodingAndItsEscapedForm) {
    // Pins the exact serialization of the golden message, so a change in the schema or the encoder
    // shows up here before it shows up in clips.
    const std::string payload = golden_message().SerializeAsString();
    EXPECT_EQ(hex(payload),
              "08011001182a25666656412dcdcccc3d5007590000000000c04240610000000000905ec0690000000000"
              "0059407148afbc9af2d77a3e790080e03779c34143");
    // Stripping the escaped form must give back the payload byte for byte, so the escape helper
    // and the stripper are checked against each other as well as against fixed bytes.
    const std::string escaped = mp4::escape(payload);
    EXPECT_EQ(hex(escaped),
              "08011001182a25666656412dcdcccc3d50075900000300000300c042406100000300000300905ec06900"
              "0003000003000059407148afbc9af2d77a3e790080e03779c34143");
    EXPECT_EQ(sei::detail::strip_emulation_prevention_bytes(escaped), payload);
}

TEST(SeiPayload, StripEmulationPreventionBytes) {
    struct Case { const char* in; const char* out; };
    // The rule these cases pin: a 0x03 is dropped only when it directly follows at least two zero
    // bytes, whatever comes after it, including nothing; one zero is not enough, and a removed
    // 0x03 resets the zero count.
    const Case cases[] = {
        {"00000301", "000001"},
        {"000003000003", "00000000"},
        {"0003", "0003"},
        {"00000303", "000003"},    // the second 0x03 follows no zeros, so it stays
        {"0000000301", "00000001"},  // three zeros still count as "two or more"
        {"000003", "0000"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hex(sei::detail::strip_emulation_prevention_bytes(unhex(c.in))), c.out) << c.in;
}

TEST(SeiPayload, ExtractProtoPayloadScansTheMarkerRun) {
    struct Case { const char* unit; std::optional<const char*> payload; };
    // Read together, the cases show the expected layout: byte 0 is the unit header, byte 1 the
    // payload type, byte 2 is skipped, and from byte 3 a run of 0x42 bytes must end in 0x69. The
    // payload is everything after that marker except the final byte, with escapes removed; any
    // other byte in the run, or a marker that is the last byte, gives no payload.
    const Case cases[] = {
        {"060520424269aabbcc80", "aabbcc"},
        {"0605206900000301ff80", "000001ff"},  // marker right at byte 3; escapes removed
        {"06052041aabb80", std::nullopt},       // neither 0x42 nor 0x69
        {"060520424242", std::nullopt},          // no marker before the last byte
        {"0605206980", ""},                      // marker second-to-last: empty payload
        {"0605696980", ""},                      // byte 2 is never read
        {"06054269", std::nullopt},              // four bytes never carry a payload
        {"0605ff2c42690880", std::nullopt},      // two-byte size puts 0x2c at byte 3
        {"06", std::nullopt},
    };
    for (const Case& c : cases) {
        auto got = sei::detail::extract_proto_payload(unhex(c.unit));
        // ASSERT stops at the first mismatch in presence, so *c.payload below is only read when it
        // exists.
        ASSERT_EQ(got.has_value(), c.payload.has_value()) << c.unit;
        if (got) {
            EXPECT_EQ(hex(*got), *c.payload) << c.unit;
        }
    }
}

// ---------------------------------------------------------------------------------------
// Box chain and units

TEST(SeiExtract, LayoutsAndBoxChains) {
    const std::string units = frames(0, 3);
    // The car layout is the normal recording shape; its size is reused below to cut a copy short
    // inside mdat.
    const std::string car = mp4::car_layout(units);
    struct Case { const char* name; std::string bytes; std::vector<std::uint64_t> want; };
    // From these cases: boxes are walked by their headers from offset 0 until both moov and mdat
    // are seen; a moov header alone suffices, a size-0 mdat extends to the end of the file, any
    // other size 0 or a size below the header ends the walk, and only the first mdat is read. A
    // chain that breaks before reaching both yields no messages.
    const Case cases[] = {
        {"car layout", car, range(0, 3)},
        {"index first", mp4::index_first_layout(units), range(0, 3)},
        {"64-bit mdat size", mp4::ftyp() + mp4::box64("mdat", units) + mp4::moov(), range(0, 3)},
        {"recording cut inside mdat", car.substr(0, car.size() - mp4::moov().size() - 100), {}},
        {"size 0 box before moov",
         mp4::ftyp() + mp4::box_claiming("free", 0, "") + mp4::moov() + mp4::box("mdat", units), {}},
        {"moov first, mdat size 0 runs to the end",
         mp4::ftyp() + mp4::moov() + mp4::box_claiming("mdat", 0, units), range(0, 3)},
        {"mdat size 0 first breaks the chain", mp4::ftyp() + mp4::box_claiming("mdat", 0, units + mp4::moov()), {}},
        {"64-bit size cut by the end of the file", mp4::ftyp() + mp4::box("mdat", units) + mp4::u32be(1) + "free" + "\0\0\0\0\0\0\0"s, {}},
        {"box running past the end", mp4::ftyp() + mp4::box_claiming("free", 1000, "") , {}},
        {"moov header alone counts", mp4::ftyp() + mp4::box("mdat", units) + mp4::box_claiming("moov", 5000, ""), range(0, 3)},
        {"no mdat", mp4::ftyp() + mp4::moov(), {}},
        {"box smaller than its header before mdat", mp4::ftyp() + mp4::moov() + mp4::box_claiming("free", 4, "") + mp4::box("mdat", units), {}},
        {"64-bit size 8..15 passes the chain but not the mdat search",
         mp4::moov() + mp4::box64_claiming("free", 12, "") + mp4::box("mdat", units), {}},
        {"negative mdat size yields nothing", mp4::ftyp() + mp4::moov() + mp4::box_claiming("mdat", 4, units), {}},
        {"only the first mdat", mp4::ftyp() + mp4::moov() + mp4::box("mdat", frames(0, 1)) + mp4::box("mdat", frames(5, 1)), range(0, 1)},
        {"empty file", "", {}},
        {"garbage", std::string(64, '\xff'), {}},
    };
    for (const Case& c : cases) EXPECT_EQ(extract_bytes(c.bytes), c.want) << c.name;
}

// An mdat whose size equals its header holds nothing; the bytes after it belong to other
// boxes and must not be read as video.
TEST(SeiExtract, EmptyMdatYieldsNoUnitsFromWhatFollows) {
    // The stray frame would decode as sequence 9 if the bytes after an empty mdat were taken as
    // its content; both the 32-bit and 64-bit header forms are checked.
    const std::string stray = frames(9, 1);
    EXPECT_EQ(extract_bytes(mp4::ftyp() + mp4::moov() + mp4::box("mdat", "") + stray), std::vector<std::uint64_t>{});
    EXPECT_EQ(extract_bytes(mp4::ftyp() + mp4::moov() + mp4::box64("mdat", "") + stray), std::vector<std::uint64_t>{});
}

TEST(SeiExtract, UnitWalk) {
    const std::string a = mp4::sei_unit(frame(1).SerializeAsString());
    const std::string b = mp4::sei_unit(frame(2).SerializeAsString());
    // Both lambdas take the unit by value, so a and b stay intact and each case edits its own
    // copy; byte 0 is the unit header and byte 1 the SEI payload type.
    auto with_header = [](std::string unit, char header) { unit[0] = header; return unit; };
    auto with_type = [](std::string unit, char type) { unit[1] = type; return unit; };
    // A payload that does not decode as SeiMetadata, used to show that one bad unit does not stop
    // the walk.
    const std::string bad_payload = mp4::sei_unit("\xff\xff\xff\xff");
    struct Case { const char* name; std::string units; std::vector<std::uint64_t> want; };
    // An H.264 unit header keeps the unit type in its low five bits, so 0x66 and 0x06 both mean
    // SEI while 0x65 does not; a unit whose SEI payload type is not the expected one is skipped
    // whole.
    const Case cases[] = {
        {"units of length 0 and 1 are stepped over",
         mp4::nal("") + mp4::nal("\x06") + mp4::nal(a) + mp4::nal("") + mp4::nal(b), {1, 2}},
        {"header 0x66 is SEI too, 0x65 is not",
         mp4::nal(with_header(a, '\x66')) + mp4::nal(with_header(b, '\x65')), {1}},
        {"payload type 4 first yields nothing", mp4::nal(with_type(a, '\x04')) + mp4::nal(b), {2}},
        {"undecodable payload is dropped, the rest stay", mp4::nal(a) + mp4::nal(bad_payload) + mp4::nal(b), {1, 2}},
        {"long payload: two-byte size hides the marker",
         mp4::nal(mp4::sei_unit(std::string(300, '\x08'))) + mp4::nal(b), {2}},
        {"marker run of any length", mp4::nal(mp4::sei_unit(frame(3).SerializeAsString(), {.marker_run = 0})) +
                                     mp4::nal(mp4::sei_unit(frame(4).SerializeAsString(), {.marker_run = 7})), {3, 4}},
    };
    for (const Case& c : cases) {
        // Each case runs in both layouts so unit walking does not depend on where moov sits.
        EXPECT_EQ(extract_bytes(mp4::car_layout(c.units)), c.want) << c.name << " (car)";
        EXPECT_EQ(extract_bytes(mp4::index_first_layout(c.units)), c.want) << c.name << " (index first)";
    }
}

TEST(SeiExtract, EveryPayloadUndecodableGivesEmptyList) {
    std::string units;
    // Every unit carries a payload the test expects to be dropped, so the clip is well formed yet
    // yields no messages.
    for (int i = 0; i < 4; ++i) units += mp4::nal(mp4::sei_unit("\x0f\x0f"));
    EXPECT_TRUE(extract_bytes(mp4::car_layout(units)).empty());
}

// Truncation inside mdat (moov first, so the chain is intact): the walk stops quietly and
// keeps what it decoded.
TEST(SeiExtract, ShortReadKeepsMessagesDecodedSoFar) {
    // moov comes first so the box chain is complete before mdat, and a size-0 mdat lets the cut
    // tail sit at the end of the file.
    const std::string head = mp4::ftyp() + mp4::moov();
    const std::string good = frames(0, 2);
    // A whole unit for frame 7, cut at different points below; a 4-byte length prefix precedes the
    // header, so 2 bytes stop inside the prefix and 5 inside the header.
    const std::string unit = mp4::nal(mp4::sei_unit(frame(7).SerializeAsString()));
    struct Case { const char* name; std::string tail; };
    const Case cases[] = {
        {"inside a length prefix", unit.substr(0, 2)},
        {"inside the NAL header", unit.substr(0, 5)},
        {"inside the body", unit.substr(0, unit.size() - 3)},
        // A prefix that announces 4 GiB: nothing is reserved for it.
        {"length beyond the file", mp4::u32be(0xffffffffu) + "\x06\x05" + std::string(100, '\x42')},
    };
    // Whatever the cut, frames 0 and 1 before it are kept and frame 7 never appears.
    for (const Case& c : cases)
        EXPECT_EQ(extract_bytes(head + mp4::box_claiming("mdat", 0, good + c.tail)), range(0, 2)) << c.name;
}

// The last unit is read whole even where it runs past the end of its mdat box.
TEST(SeiExtract, LastUnitMayRunPastItsBox) {
    // The claimed size 8 + units + 6 covers the 8-byte header, both whole frames and the first 6
    // bytes of the third unit, its 4-byte prefix and 2 body bytes; the rest lies past the box yet
    // still decodes as frame 2.
    const std::string units = frames(0, 2);
    const std::string unit = mp4::nal(mp4::sei_unit(frame(2).SerializeAsString()));
    const std::string file = mp4::ftyp() + mp4::moov() +
                             mp4::box_claiming("mdat", static_cast<std::uint32_t>(8 + units.size() + 6), units + unit);
    EXPECT_EQ(extract_bytes(file), range(0, 3));
}

// Reads fail part-way (a pulled USB drive): whatever was decoded is dropped.
class FailingSource : public sei::detail::ByteSource {
public:
    // fail_from_ is an absolute offset: any read whose end lies beyond it throws, imitating a
    // device that vanishes mid-read.
    FailingSource(std::string bytes, std::uint64_t fail_from) : bytes_(std::move(bytes)), fail_from_(fail_from) {}
    std::uint64_t size() const override { return bytes_.size(); }
    std::size_t read_at(std::uint64_t offset, char* buf, std::size_t n) override {
        // A read that merely reaches into the failing region throws before copying anything, even
        // if part of it lies before fail_from_.
        if (offset + n > fail_from_) throw base::OSError(5, "Input/output error");
        // Past the end of the bytes a read returns 0 instead of throwing, like a short read at end
        // of file.
        if (offset >= bytes_.size()) return 0;
        // Clamped to what remains, so a read near the end returns fewer than n bytes.
        n = std::min<std::size_t>(n, bytes_.size() - offset);
        std::memcpy(buf, bytes_.data() + offset, n);
        return n;
    }

private:
    std::string bytes_;
    std::uint64_t fail_from_;
};

TEST(SeiExtract, ReadErrorAfterDecodingDropsEverything) {
    const std::string head = mp4::ftyp() + mp4::moov();
    const std::string clip = head + mp4::box("mdat", frames(0, 20));
    // UINT64_MAX means reads never fail, giving the baseline of all 20 frames.
    FailingSource intact(clip, UINT64_MAX);
    EXPECT_EQ(seqs(sei::detail::extract_from(intact)), range(0, 20));
    // Failing only in the last 2000 bytes lets earlier frames decode first; extract_from then
    // returns an empty list, not the partial one, and no exception escapes.
    FailingSource failing(clip, clip.size() - 2000);
    EXPECT_TRUE(sei::detail::extract_from(failing).empty());
}

TEST(SeiExtract, RefusesWhatIsNotARegularFile) {
    TempDir dir;
    const std::string clip = mp4::car_layout(frames(0, 1));
    mp4::write_file(dir.file("clip.mp4"), clip);
    // The regular file gives one message, so the empty results below come from the kind of path,
    // not from the clip.
    ASSERT_EQ(sei::extract_sei_messages(dir.file("clip.mp4")).size(), 1u);
    fs::create_symlink(dir.file("clip.mp4"), dir.file("link.mp4"));
    ASSERT_EQ(::mkfifo(dir.file("fifo.mp4").c_str(), 0600), 0);
    for (const char* name : {"link.mp4", "fifo.mp4", "missing.mp4", ""})
        EXPECT_TRUE(sei::extract_sei_messages(dir.file(name)).empty()) << name;
}

// Length fields at their extremes must neither wrap the arithmetic nor size an allocation.
TEST(SeiExtract, HostileSizesAreSafe) {
    const std::string units = frames(0, 1);
    const std::string cases[] = {
        mp4::box64_claiming("free", UINT64_MAX, "") + mp4::moov() + mp4::box("mdat", units),
        mp4::moov() + mp4::box64_claiming("free", UINT64_MAX - 3, "") + mp4::box("mdat", units),
        mp4::moov() + mp4::box64_claiming("free", 16 + (std::uint64_t{1} << 63), "") + mp4::box("mdat", units),
        mp4::moov() + mp4::box_claiming("free", 0xffffffffu, "") + mp4::box("mdat", units),
        mp4::moov() + mp4::box64_claiming("mdat", UINT64_MAX, units),
        mp4::moov() + mp4::box64_claiming("mdat", 1, units),
        mp4::moov() + mp4::box_claiming("mdat", 0, mp4::u32be(0xffffffffu) + "\x06\x05"),
    };
    // Only the mdat claiming UINT64_MAX yields frame 0: the moov before it completes the chain and
    // its units are read up to the end of the file. An mdat whose 64-bit size is 1, below its own
    // header, yields nothing.
    const std::vector<std::vector<std::uint64_t>> want = {{}, {}, {}, {}, {0}, {}, {}};
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(extract_bytes(cases[i]), want[i]) << i;
}

// ---------------------------------------------------------------------------------------
// Per-camera CSV

const char* const HEADER =
    "version,gear_state,frame_seq_no,vehicle_speed_mps,accelerator_pedal_position,"
    "steering_wheel_angle,blinker_on_left,blinker_on_right,brake_applied,autopilot_state,"
    "latitude_deg,longitude_deg,heading_deg,linear_acceleration_mps2_x,"
    "linear_acceleration_mps2_y,linear_acceleration_mps2_z\r\n";

TEST(SeiCsv, GoldenFiles) {
    TempDir dir;
    // An empty message list still writes the header line.
    sei::write_sei_csv({}, dir.file("empty.sei"));
    const std::string empty = base::files::read_all(dir.file("empty.sei"));
    EXPECT_EQ(empty, HEADER);
    // Byte count and SHA-256 are checked beside the text so line endings and encoding are pinned
    // exactly.
    EXPECT_EQ(empty.size(), 282u);
    EXPECT_EQ(base::hash::sha256_hex(empty), "15cc138adc194cd10b2a1b7c61b2fbbdf7e94c7ed278862c360fca51a14f5e05");

    // A default message shows how zero values print: enums by their value-0 name, speed with two
    // decimals, other numbers as a bare 0.
    sei::write_sei_csv({SeiMetadata{}}, dir.file("defaults.sei"));
    const std::string defaults = base::files::read_all(dir.file("defaults.sei"));
    EXPECT_EQ(defaults, std::string(HEADER) + "0,GEAR_PARK,0,0.00,0,0,false,false,false,NONE,0,0,0,0,0,0\r\n");
    EXPECT_EQ(defaults.size(), 341u);
    EXPECT_EQ(base::hash::sha256_hex(defaults), "6eafd7488e9da2e833d3416c4aefaa2fd88372fa8e2d5924cd2426ac0097ae90");
}

TEST(SeiCsv, ClipToCsvLines) {
    TempDir dir;
    std::string units;
    // Slice units between SEI units produce no rows; three SEI units give three identical golden
    // rows after the header.
    for (int i = 0; i < 3; ++i) units += mp4::nal(mp4::sei_unit(golden_message().SerializeAsString())) + mp4::nal(mp4::slice_unit(50));
    mp4::write_file(dir.file("clip.mp4"), mp4::car_layout(units));
    sei::write_sei_csv(sei::extract_sei_messages(dir.file("clip.mp4")), dir.file("clip.sei"));
    EXPECT_EQ(base::files::read_all(dir.file("clip.sei")), std::string(HEADER) + GOLDEN_LINE + GOLDEN_LINE + GOLDEN_LINE);
}

// memcpy copies the bit pattern without breaking aliasing rules, so a test can feed an exact NaN
// encoding.
float float_from_bits(std::uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

double double_from_bits(std::uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

TEST(SeiCsv, ValueTexts) {
    using M = SeiMetadata;
    // Each case sets one field on a fresh message and checks only that column's text.
    struct Case { const char* field; void (*set)(M&); const char* text; };
    const Case cases[] = {
        {"accelerator_pedal_position", [](M& m) { m.set_accelerator_pedal_position(0.1f); }, "0.1000000014901161"},
        {"steering_wheel_angle", [](M& m) { m.set_steering_wheel_angle(-0.0f); }, "-0"},
        {"vehicle_speed_mps", [](M& m) { m.set_vehicle_speed_mps(0.1f); }, "0.10"},
        {"vehicle_speed_mps", [](M& m) { m.set_vehicle_speed_mps(0.125f); }, "0.12"},
        {"vehicle_speed_mps", [](M& m) { m.set_vehicle_speed_mps(0.375f); }, "0.38"},
        {"vehicle_speed_mps", [](M& m) { m.set_vehicle_speed_mps(-0.001f); }, "-0.00"},
        {"vehicle_speed_mps", [](M& m) { m.set_vehicle_speed_mps(float_from_bits(0xffc00000u)); }, "nan"},
        {"vehicle_speed_mps", [](M& m) { m.set_vehicle_speed_mps(-std::numeric_limits<float>::infinity()); }, "-inf"},
        {"latitude_deg", [](M& m) { m.set_latitude_deg(0.1); }, "0.1"},
        {"latitude_deg", [](M& m) { m.set_latitude_deg(0.30000000000000004); }, "0.3"},
        {"longitude_deg", [](M& m) { m.set_longitude_deg(double_from_bits(0xfff8000000000000ull)); }, "nan"},
        {"heading_deg", [](M& m) { m.set_heading_deg(100.0); }, "100"},
        {"heading_deg", [](M& m) { m.set_heading_deg(std::numeric_limits<double>::infinity()); }, "inf"},
        {"linear_acceleration_mps2_x", [](M& m) { m.set_linear_acceleration_mps2_x(0.0000001); }, "1e-07"},
        {"linear_acceleration_mps2_y", [](M& m) { m.set_linear_acceleration_mps2_y(1e16); }, "1e+16"},
        {"linear_acceleration_mps2_z", [](M& m) { m.set_linear_acceleration_mps2_z(123456789.123456789); }, "123456789.1234568"},
        {"gear_state", [](M& m) { m.set_gear_state(M::GEAR_DRIVE); }, "GEAR_DRIVE"},
        {"gear_state", [](M& m) { m.set_gear_state(static_cast<M::Gear>(-3)); }, "-3"},
        {"autopilot_state", [](M& m) { m.set_autopilot_state(static_cast<M::AutopilotState>(7)); }, "7"},
        {"autopilot_state", [](M& m) { m.set_autopilot_state(M::TACC); }, "TACC"},
        {"frame_seq_no", [](M& m) { m.set_frame_seq_no(UINT64_MAX); }, "18446744073709551615"},
        {"version", [](M& m) { m.set_version(UINT32_MAX); }, "4294967295"},
        {"brake_applied", [](M& m) { m.set_brake_applied(true); }, "true"},
        {"blinker_on_left", [](M&) {}, "false"},
    };
    for (const Case& c : cases) {
        M m;
        c.set(m);
        // The field is looked up by column name through the protobuf descriptor, so a misspelled
        // name fails the ASSERT instead of testing nothing.
        const auto* field = M::descriptor()->FindFieldByName(c.field);
        ASSERT_NE(field, nullptr) << c.field;
        EXPECT_EQ(sei::detail::format_field_value(*field, m), c.text) << c.field;
    }
}

TEST(SeiCsv, FieldsBeyondTheSchemaAreNotWritten) {
    TempDir dir;
    // Bytes appended after a serialized message still parse, as the ASSERT on one message
    // confirms, but add nothing to the CSV row.
    const std::string payload = golden_message().SerializeAsString() + "\x88\x01\x05\x92\x01\x03" "abc";
    mp4::write_file(dir.file("clip.mp4"), mp4::car_layout(mp4::nal(mp4::sei_unit(payload))));
    const auto messages = sei::extract_sei_messages(dir.file("clip.mp4"));
    ASSERT_EQ(messages.size(), 1u);
    sei::write_sei_csv(messages, dir.file("clip.sei"));
    EXPECT_EQ(base::files::read_all(dir.file("clip.sei")), std::string(HEADER) + GOLDEN_LINE);
}

TEST(SeiCsv, ReplacesAnExistingFile) {
    TempDir dir;
    // A 10000-byte file much longer than the new text shows whether an old tail is left behind.
    mp4::write_file(dir.file("old.sei"), std::string(10000, 'x'));
    sei::write_sei_csv({}, dir.file("old.sei"));
    EXPECT_EQ(base::files::read_all(dir.file("old.sei")), HEADER);
}

TEST(SeiCsv, WriteFailuresRaise) {
    TempDir dir;
    // A missing parent directory raises FileNotFoundError.
    EXPECT_THROW(sei::write_sei_csv({}, dir.file("missing/clip.sei")), base::FileNotFoundError);
    // A full disk shows only when the buffered text is written or at close.
    EXPECT_THROW(sei::write_sei_csv({}, "/dev/full"), base::OSError);
    // 3000 golden rows of 95 bytes each make about 285 KB, far more than the header alone, so both
    // the short and the long write are covered.
    std::vector<SeiMetadata> many(3000, golden_message());
    EXPECT_THROW(sei::write_sei_csv(many, "/dev/full"), base::OSError);
}

// ---------------------------------------------------------------------------------------
// Speed samples, trip points, day GPS logs

SeiMetadata at(double lat, double lon, float speed = 0.0f) {
    // Only position and speed are set; everything else keeps its default.
    SeiMetadata m;
    m.set_latitude_deg(lat);
    m.set_longitude_deg(lon);
    m.set_vehicle_speed_mps(speed);
    return m;
}

TEST(SeiGps, SpeedSamples) {
    auto speeds = [](std::initializer_list<float> mps) {
        std::vector<SeiMetadata> ms;
        for (float s : mps) ms.push_back(at(1, 1, s));
        return sei::speed_samples_kmh(ms);
    };
    EXPECT_EQ(speeds({}), std::vector<double>{});
    // Values are km/h, m/s times 3.6: 13.4 gives a result equal to the double 48.24 exactly, not
    // the product of the widened float.
    EXPECT_EQ(speeds({13.4f}), std::vector<double>{48.24});
    EXPECT_EQ(speeds({1, 2}), (std::vector<double>{3.6, 7.2}));
    // Five inputs keep the first, third and fifth speeds (1, 3, 5 m/s give 3.6, 10.8, 18.0), while
    // two inputs keep both.
    EXPECT_EQ(speeds({1, 2, 3, 4, 5}), (std::vector<double>{3.6, 10.8, 18.0}));
}

TEST(SeiGps, TripPoints) {
    // 2164 messages from a clip starting at 1000.0 s: points come from every 36th index, 0 through
    // 2160, giving 61, and index i is stamped start plus i/36 seconds in milliseconds, so index
    // 2160 lands at 1060000.
    std::vector<SeiMetadata> minute(2164, at(37.5, -122.25, 13.4f));
    auto points = sei::sample_trip_points({{1000.0, minute}});
    ASSERT_EQ(points.size(), 61u);
    EXPECT_EQ(points[0], (sei::TripPoint{1000000, 1000000, 37.5, -122.25, 0, 13.4, 0, 0, 0}));
    EXPECT_EQ(points[60].time, 1060000);

    // Fix rules, checked at the sampled indexes 0, 36, 72, 108 and 144.
    std::vector<SeiMetadata> fixes(145, at(0, 0));
    // Index 0 at (0, 0) and index 36 at (-0.0, 0.0) produce no point; (0, 5) does, and so does a
    // NaN latitude.
    fixes[36] = at(-0.0, 0.0);
    fixes[72] = at(0.0, 5.0);
    fixes[108] = at(std::nan(""), 0.0);
    fixes[144] = at(3.0, 0.0);
    // With a 0.5 s start, index 72 gives 500 + 2000 = 2500 ms, 108 gives 3500 and 144 gives 4500.
    points = sei::sample_trip_points({{0.5, fixes}});
    ASSERT_EQ(points.size(), 3u);
    EXPECT_EQ(points[0].time, 2500);
    EXPECT_EQ(points[0].lon, 5.0);
    EXPECT_TRUE(std::isnan(points[1].lat));
    EXPECT_EQ(points[1].time, 3500);
    EXPECT_EQ(points[2].time, 4500);

    // Under 36 messages: index 0 only. Equal times keep the earlier pair first.
    points = sei::sample_trip_points({{10.0, {at(1, 1), at(9, 9)}}, {5.0, std::vector<SeiMetadata>(37, at(2, 2))}, {10.0, {at(3, 3)}}});
    ASSERT_EQ(points.size(), 4u);
    EXPECT_EQ(points[0].lat, 2.0);
    EXPECT_EQ(points[1].time, 6000);
    EXPECT_EQ(points[2].lat, 1.0);
    EXPECT_EQ(points[2].time, 10000);
    EXPECT_EQ(points[3].lat, 3.0);
    EXPECT_EQ(points[3].time, 10000);

    // A NaN start and one of 1e300 s, far past what an int64 count of milliseconds holds, raise
    // ValueError.
    EXPECT_THROW(sei::sample_trip_points({{std::nan(""), {at(1, 1)}}}), base::ValueError);
    EXPECT_THROW(sei::sample_trip_points({{1e300, {at(1, 1)}}}), base::ValueError);
}

class SeiGpsLogs : public ::testing::Test {
protected:
    // Pins the zone for each test so the local date in log names is predictable; set() changes it
    // mid-test.
    ScopedTz tz_{"UTC"};
    TempDir dir_;
};

TEST_F(SeiGpsLogs, GoldenLog) {
    const std::vector<sei::TripPoint> points{{1000, 1000, 37.5, -122.25, 0, 13.4, 0, 0, 0}};
    const auto paths = sei::write_day_gps_logs(points, dir_.path().string());
    // The name is the local date of the point plus the first 8 hex digits of the SHA-256 of the
    // file text, so identical content gives an identical name.
    ASSERT_EQ(paths, std::vector<std::string>{dir_.file("1970-01-01-7c7b4b9e.log")});
    EXPECT_EQ(base::files::read_all(paths[0]), "1000,1000,37.5,-122.25,0,13.4,0,0,0\n");
    // The same points again: the same name, the same bytes.
    EXPECT_EQ(sei::write_day_gps_logs(points, dir_.path().string()), paths);
    EXPECT_EQ(base::files::read_all(paths[0]), "1000,1000,37.5,-122.25,0,13.4,0,0,0\n");

    // In a zone west of UTC the same moment is still the previous day.
    tz_.set("America/New_York");
    const auto west = sei::write_day_gps_logs(points, dir_.path().string());
    ASSERT_EQ(west.size(), 1u);
    EXPECT_EQ(fs::path(west[0]).filename().string().substr(0, 11), "1969-12-31-");
}

TEST_F(SeiGpsLogs, DaysValuesAndFailures) {
    // midnight and midnight - 1 lie on either side of a day boundary and -1 lies before the epoch,
    // so each point lands on its own day.
    const std::int64_t midnight = 86400 * 1000;
    const std::vector<sei::TripPoint> points{
        {midnight, midnight, 1e-05, -0.0, 0, 0.0, 0, 0, 0},
        {midnight - 1, midnight - 1, 5.0, std::nan(""), 0, 2.5e-05, 0, 0, 0},
        {-1, -1, 0.0001, 1e16, 0, 13.4, 0, 0, 0},
    };
    // Paths come back ordered by day, oldest first, although the points were given newest first.
    const auto paths = sei::write_day_gps_logs(points, dir_.path().string());
    ASSERT_EQ(paths.size(), 3u);
    // Log values keep a decimal point (5.0, -0.0, 0.0) and use exponent form for 1e16 and 2.5e-05,
    // unlike the CSV columns.
    const std::string day0 = "-1,-1,0.0001,1e+16,0,13.4,0,0,0\n";
    const std::string day1 = "86399999,86399999,5.0,nan,0,2.5e-05,0,0,0\n";
    const std::string day2 = "86400000,86400000,1e-05,-0.0,0,0.0,0,0,0\n";
    const std::string texts[] = {day0, day1, day2};
    const char* days[] = {"1969-12-31", "1970-01-01", "1970-01-02"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(paths[i], dir_.file(std::string(days[i]) + "-" + base::hash::sha256_hex(texts[i]).substr(0, 8) + ".log"));
        EXPECT_EQ(base::files::read_all(paths[i]), texts[i]);
    }

    // Each log is handed over before the next day's is written: a caller that moves it away
    // keeps the earlier days when a later one fails. Here a folder in the way fails day 2.
    TempDir out;
    // A directory with day 2's exact file name makes that write fail.
    fs::create_directory(out.file("1970-01-02-" + base::hash::sha256_hex(day2).substr(0, 8) + ".log"));
    std::vector<std::string> handed;
    auto move_away = [&](const std::string& path) {
        handed.push_back(fs::path(path).filename().string());
        // At each call out holds only the log being handed over and the blocking folder, showing
        // each log is written only after the previous one was handed over.
        EXPECT_EQ(std::distance(fs::directory_iterator(out.path()), fs::directory_iterator()), 2)
            << "only this log and the folder in the way";
        fs::rename(path, dir_.file("moved-" + handed.back()));
    };
    // The OSError propagates after the logs for days 0 and 1 were handed over.
    EXPECT_THROW(sei::write_day_gps_logs(points, out.path().string(), move_away), base::OSError);
    EXPECT_EQ(handed, (std::vector<std::string>{fs::path(paths[0]).filename().string(),
                                                fs::path(paths[1]).filename().string()}));

    // No points give no files.
    EXPECT_TRUE(sei::write_day_gps_logs({}, dir_.path().string()).empty());
    // A missing output directory raises FileNotFoundError.
    EXPECT_THROW(sei::write_day_gps_logs(points, dir_.file("missing")), base::FileNotFoundError);
    // A timestamp named for year 10000 raises ValueError instead of producing a file.
    const std::int64_t year_10000 = 253402300800LL * 1000;
    EXPECT_THROW(sei::write_day_gps_logs({{year_10000, year_10000, 1, 1, 0, 0, 0, 0, 0}}, dir_.path().string()),
                 base::ValueError);
}

}  // namespace
