#pragma once
// Builds MP4 bytes the way the car's dashcam lays out a clip: a chain of top-level boxes,
// H.264 NAL units with 4-byte length prefixes in `mdat`, and the car's SEI framing of the
// per-frame metadata. Tests assemble small clips from these pieces; benchmarks stream
// full-size clips to disk with ClipStreamWriter. Free of any test framework on purpose, so
// the benchmark and fuzz builds can compile it alone.
#include <cstdint>
#include <string>
#include <string_view>

namespace support::mp4 {

// Big-endian integers, as every MP4 and NAL length field is.
std::string u32be(std::uint32_t v);
std::string u64be(std::uint64_t v);

// A box whose 32-bit size counts header and body.
std::string box(std::string_view type, std::string_view body);
// A box with size field 1 and the real size in a 64-bit field after the type.
std::string box64(std::string_view type, std::string_view body);
// A box header that claims `size` whatever the body holds (0 = "runs to the end of the
// file", or a lie), followed by the body.
std::string box_claiming(std::string_view type, std::uint32_t size, std::string_view body);
// Same for a 64-bit size (the 32-bit field is 1).
std::string box64_claiming(std::string_view type, std::uint64_t size, std::string_view body);

std::string ftyp();
// An index box; the reader only looks for its header, so the body is a token.
std::string moov();

// One NAL unit with its 4-byte length prefix.
std::string nal(std::string_view unit);

// H.264 emulation prevention as an encoder applies it: a 0x03 goes in after two zero
// bytes whenever the next byte is 0x00..0x03.
std::string escape(std::string_view rbsp);

struct SeiFraming {
    std::uint8_t nal_header = 0x06;    // low five bits 6 = SEI
    std::uint8_t payload_type = 5;     // user data unregistered
    int marker_run = 2;                // 0x42 bytes before the 0x69 marker
};

// An SEI unit (no length prefix) carrying `payload` the car's way: NAL header, payload
// type, the H.264 payload size (0xFF bytes then the rest, counting run, marker and escaped
// payload), the 0x42 run, 0x69, the escaped payload and the 0x80 trailing byte.
std::string sei_unit(std::string_view payload, const SeiFraming& framing = {});

// A coded-slice unit (IDR by default) of exactly `size` bytes, standing for video data.
std::string slice_unit(std::size_t size, std::uint8_t nal_header = 0x65);

// Whole files around the NAL units of `mdat_body`.
// The car's layout: ftyp, mdat, moov (the index is written when the clip is closed).
std::string car_layout(std::string_view mdat_body);
// Index first (a re-muxed file): ftyp, moov, mdat.
std::string index_first_layout(std::string_view mdat_body);

// Writes bytes to a file, replacing it; throws std::runtime_error on failure.
void write_file(const std::string& path, std::string_view bytes);

// Streams a clip in the car's layout straight to disk, one unit at a time, so a full-size
// clip never sits in memory; finish() patches the mdat size and appends moov.
class ClipStreamWriter {
public:
    explicit ClipStreamWriter(const std::string& path);
    ~ClipStreamWriter();
    ClipStreamWriter(const ClipStreamWriter&) = delete;
    ClipStreamWriter& operator=(const ClipStreamWriter&) = delete;

    void add_unit(std::string_view unit);
    // Returns the file's total size.
    std::uint64_t finish();

private:
    void put(std::string_view bytes);
    int fd_ = -1;
    std::string buffer_;
    std::uint64_t mdat_start_ = 0;
    std::uint64_t written_ = 0;
};

}  // namespace support::mp4
