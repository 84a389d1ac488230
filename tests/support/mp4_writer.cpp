/*
 * Builds MP4 bytes from big-endian size fields and four-character box headers, combining them with
 * length-prefixed NAL units, emulation-escaped SEI units and filler slices into whole-file
 * layouts. Every box header goes through header(), which insists on a 4-byte type.
 * ClipStreamWriter writes ftyp and an mdat header that claims size 0, collects units in a buffer
 * flushed at 1 MiB, then in finish() appends moov, flushes, and patches the real mdat size at the
 * remembered offset. File errors throw std::runtime_error with the errno text.
 */
#include "support/mp4_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace support::mp4 {
namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Partial writes are continued and EINTR is retried until every byte is out.
void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("write");
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string header(std::string_view type, std::uint32_t size) {
    if (type.size() != 4) throw std::invalid_argument("box type must be 4 bytes");
    return u32be(size) + std::string(type);
}

}  // namespace

std::string u32be(std::uint32_t v) {
    std::string s(4, '\0');
    // The first byte takes bits 31..24: 0x01020304 becomes 01 02 03 04.
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (24 - 8 * i));
    return s;
}

std::string u64be(std::uint64_t v) {
    // High 32 bits first, then low.
    return u32be(static_cast<std::uint32_t>(v >> 32)) + u32be(static_cast<std::uint32_t>(v));
}

std::string box(std::string_view type, std::string_view body) {
    // 8 counts the 4-byte size and the 4-byte type, so a 100-byte body gives size 108.
    return box_claiming(type, static_cast<std::uint32_t>(8 + body.size()), body);
}

std::string box64(std::string_view type, std::string_view body) {
    // 16 adds the 8-byte large-size field to the 8-byte header.
    return box64_claiming(type, 16 + body.size(), body);
}

std::string box_claiming(std::string_view type, std::uint32_t size, std::string_view body) {
    return header(type, size) + std::string(body);
}

std::string box64_claiming(std::string_view type, std::uint64_t size, std::string_view body) {
    // A 32-bit size of 1 signals that the real size follows the type as 64 bits.
    return header(type, 1) + u64be(size) + std::string(body);
}

std::string ftyp() {
    // Major brand mp42, minor version 0, compatible brands isom and mp42.
    return box("ftyp", std::string("mp42") + u32be(0) + "isommp42");
}

std::string moov() {
    // mvhd is 8 + 100 = 108 bytes, so moov is 116.
    return box("moov", box("mvhd", std::string(100, '\0')));
}

std::string nal(std::string_view unit) {
    return u32be(static_cast<std::uint32_t>(unit.size())) + std::string(unit);
}

std::string escape(std::string_view rbsp) {
    std::string out;
    out.reserve(rbsp.size() + rbsp.size() / 16);
    int zeros = 0;
    for (char c : rbsp) {
        auto b = static_cast<unsigned char>(c);
        // Zeros reset after an inserted 0x03: 00 00 00 00 becomes 00 00 03 00 00, and a trailing
        // 00 00 is left as is.
        if (zeros >= 2 && b <= 0x03) {
            out.push_back('\x03');
            zeros = 0;
        }
        out.push_back(c);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

std::string sei_unit(std::string_view payload, const SeiFraming& framing) {
    // The body is the 0x42 run, 0x69 and the escaped payload; the size field counts all of it.
    std::string body(static_cast<std::size_t>(framing.marker_run), '\x42');
    body.push_back('\x69');
    body += escape(payload);

    std::string unit;
    unit.push_back(static_cast<char>(framing.nal_header));
    unit.push_back(static_cast<char>(framing.payload_type));
    std::size_t size = body.size();
    // Sizes of 255 or more are coded as 0xFF bytes plus the rest: 300 gives FF 2D, and exactly 255
    // gives FF 00.
    for (; size >= 255; size -= 255) unit.push_back('\xff');
    unit.push_back(static_cast<char>(size));
    unit += body;
    // The 0x80 trailing byte follows the body and is not counted in the size.
    unit.push_back('\x80');
    return unit;
}

std::string slice_unit(std::size_t size, std::uint8_t nal_header) {
    std::string unit(size, '\0');
    // Deterministic non-zero filler, like entropy-coded data; never 00 00 0x sequences.
    std::uint32_t x = 0x9e3779b9u;
    for (std::size_t i = 0; i < size; ++i) {
        // An xorshift step with shifts 13, 17 and 5; the same seed gives the same bytes on every
        // call.
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Masking to 0x7f and setting bit 0 keeps each byte within 0x01..0x7f, so no zero byte
        // ever appears.
        unit[i] = static_cast<char>((x & 0x7f) | 0x01);
    }
    // The first two bytes are then overwritten with the NAL header and 0x88.
    if (size > 0) unit[0] = static_cast<char>(nal_header);
    if (size > 1) unit[1] = '\x88';
    return unit;
}

std::string car_layout(std::string_view mdat_body) {
    return ftyp() + box("mdat", mdat_body) + moov();
}

std::string index_first_layout(std::string_view mdat_body) {
    return ftyp() + moov() + box("mdat", mdat_body);
}

void write_file(const std::string& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail("open " + path);
    try {
        write_all(fd, bytes);
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (::close(fd) != 0) fail("close " + path);
}

ClipStreamWriter::ClipStreamWriter(const std::string& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) fail("open " + path);
    put(ftyp());
    // written_ counts buffered bytes too, so this is the file offset where the mdat header begins.
    mdat_start_ = written_;
    // A placeholder size of 0 that finish() overwrites.
    put(box_claiming("mdat", 0, ""));
}

ClipStreamWriter::~ClipStreamWriter() {
    if (fd_ >= 0) ::close(fd_);
}

void ClipStreamWriter::put(std::string_view bytes) {
    buffer_.append(bytes);
    written_ += bytes.size();
    // The buffer is written once it reaches 1 MiB, so memory stays near that size.
    if (buffer_.size() >= (1u << 20)) {
        write_all(fd_, buffer_);
        buffer_.clear();
    }
}

void ClipStreamWriter::add_unit(std::string_view unit) {
    put(u32be(static_cast<std::uint32_t>(unit.size())));
    put(unit);
}

std::uint64_t ClipStreamWriter::finish() {
    // mdat_start_ is the header's offset, so the size includes the 8-byte header and every unit,
    // but not moov.
    std::uint64_t mdat_size = written_ - mdat_start_;
    // The limit is checked before moov is appended or anything is patched.
    if (mdat_size > UINT32_MAX) throw std::length_error("mdat too large for a 32-bit box");
    put(moov());
    // The buffer is written first so the mdat header is in the file before pwrite overwrites it;
    // pwrite leaves the file offset unchanged.
    write_all(fd_, buffer_);
    buffer_.clear();
    std::string size = u32be(static_cast<std::uint32_t>(mdat_size));
    if (::pwrite(fd_, size.data(), size.size(), static_cast<off_t>(mdat_start_)) != 4) fail("pwrite");
    if (::close(fd_) != 0) {
        // fd_ is cleared before throwing, so the destructor does not close the descriptor a second
        // time.
        fd_ = -1;
        fail("close");
    }
    fd_ = -1;
    // The total includes moov.
    return written_;
}

}  // namespace support::mp4
