// The buffered unit walk and the one-pass extract-and-hash: every clip gives the same
// messages whatever the buffer size (so units and box headers cut by a buffer's end at any
// byte are read right), the whole-file read hashes every byte, and a failed read gives
// neither messages nor a hash.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/hash.h"
#include "core/storage/internal/clip_reader.h"
#include "core/storage/sei.h"
#include "support/mp4_writer.h"

namespace sei = core::storage::sei;
namespace mp4 = support::mp4;
namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

using Seqs = std::vector<std::uint64_t>;

std::string sei_frame(std::uint64_t seq) {
    SeiMetadata m;
    m.set_version(1);
    m.set_frame_seq_no(seq);
    m.set_vehicle_speed_mps(13.4f);
    m.set_latitude_deg(37.5);
    m.set_longitude_deg(-122.25);
    return mp4::nal(mp4::sei_unit(m.SerializeAsString()));
}

std::string frames(std::uint64_t first, int count, std::size_t slice = 300) {
    std::string units;
    for (int i = 0; i < count; ++i) {
        units += sei_frame(first + static_cast<std::uint64_t>(i));
        units += mp4::nal(mp4::slice_unit(slice));
    }
    return units;
}

Seqs seqs(const std::vector<SeiMetadata>& messages) {
    Seqs out;
    for (const auto& m : messages) out.push_back(m.frame_seq_no());
    return out;
}

Seqs range(std::uint64_t first, int count) {
    Seqs out;
    for (int i = 0; i < count; ++i) out.push_back(first + static_cast<std::uint64_t>(i));
    return out;
}

class TempFile {
public:
    explicit TempFile(const std::string& bytes) {
        std::string tmpl = (fs::temp_directory_path() / "sei_walk.XXXXXX").string();
        const int fd = ::mkstemp(tmpl.data());
        if (fd < 0) throw std::runtime_error("mkstemp");
        ::close(fd);
        path_ = tmpl;
        mp4::write_file(path_, bytes);
    }
    ~TempFile() { ::unlink(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Bytes in memory; counts what is asked for, and fails every read that reaches fail_from
// (a drive pulled part-way).
class MemorySource : public sei::detail::ByteSource {
public:
    explicit MemorySource(std::string bytes, std::uint64_t fail_from = UINT64_MAX)
        : bytes_(std::move(bytes)), fail_from_(fail_from) {}
    std::uint64_t size() const override { return bytes_.size(); }
    std::size_t read_at(std::uint64_t offset, char* buf, std::size_t n) override {
        ++reads;
        if (offset + n > fail_from_) throw base::OSError(5, "Input/output error");
        if (offset >= bytes_.size()) return 0;
        n = std::min<std::size_t>(n, bytes_.size() - offset);
        std::memcpy(buf, bytes_.data() + offset, n);
        bytes_read += n;
        largest_read = std::max(largest_read, n);
        return n;
    }
    std::uint64_t bytes_read = 0;
    std::size_t largest_read = 0;
    int reads = 0;

private:
    std::string bytes_;
    std::uint64_t fail_from_;
};

struct Fixture {
    const char* name;
    std::string bytes;
    Seqs want;
};

// Well-formed clips and the malformed ones, each with what it must yield.
std::vector<Fixture> fixtures() {
    const std::string units = frames(0, 3);
    const std::string car = mp4::car_layout(units);
    const std::string head = mp4::ftyp() + mp4::moov();
    const std::string last = sei_frame(3);
    return {
        {"car layout", car, range(0, 3)},
        {"index first", mp4::index_first_layout(units), range(0, 3)},
        {"64-bit mdat size", mp4::ftyp() + mp4::box64("mdat", units) + mp4::moov(), range(0, 3)},
        {"long video units", mp4::car_layout(frames(0, 4, 5000)), range(0, 4)},
        {"recording cut inside mdat", car.substr(0, car.size() - mp4::moov().size() - 100), {}},
        {"size 0 box before moov",
         mp4::ftyp() + mp4::box_claiming("free", 0, "") + mp4::moov() + mp4::box("mdat", units), {}},
        {"moov first, mdat size 0 runs to the end", head + mp4::box_claiming("mdat", 0, units), range(0, 3)},
        {"mdat size 0 first breaks the chain", mp4::ftyp() + mp4::box_claiming("mdat", 0, units + mp4::moov()), {}},
        {"64-bit size cut by the end of the file",
         mp4::ftyp() + mp4::box("mdat", units) + mp4::u32be(1) + "free" + "\0\0\0\0\0\0\0"s, {}},
        {"box running past the end", mp4::ftyp() + mp4::box_claiming("free", 1000, ""), {}},
        {"moov header alone counts", mp4::ftyp() + mp4::box("mdat", units) + mp4::box_claiming("moov", 5000, ""),
         range(0, 3)},
        {"no mdat", head, {}},
        {"invalid atom size before mdat", head + mp4::box_claiming("free", 4, "") + mp4::box("mdat", units), {}},
        {"negative mdat size", head + mp4::box_claiming("mdat", 4, units), {}},
        {"empty mdat", head + mp4::box("mdat", "") + frames(9, 1), {}},
        {"only the first mdat", head + mp4::box("mdat", frames(0, 1)) + mp4::box("mdat", frames(5, 1)), range(0, 1)},
        {"short read inside a unit", head + mp4::box_claiming("mdat", 0, units + last.substr(0, last.size() - 3)),
         range(0, 3)},
        {"length beyond the file",
         head + mp4::box_claiming("mdat", 0, units + mp4::u32be(0xffffffffu) + "\x06\x05" + std::string(100, '\x42')),
         range(0, 3)},
        {"last unit runs past its box",
         head + mp4::box_claiming("mdat", static_cast<std::uint32_t>(8 + units.size() + 6), units + last),
         range(0, 4)},
        {"hostile 64-bit sizes", mp4::moov() + mp4::box64_claiming("free", UINT64_MAX - 3, "") + mp4::box("mdat", units),
         {}},
        {"empty file", "", {}},
        {"garbage", std::string(64, '\xff'), {}},
        // The marker in the second-to-last byte leaves an empty payload: no row, although an
        // empty encoding would decode to a message of defaults.
        {"empty payload between frames",
         mp4::car_layout(sei_frame(1) + mp4::nal("\x06\x05\x01\x69\x80") + sei_frame(2)), {1, 2}},
        // A 64-bit box that leaves exactly a bare moov header at the end of the file.
        {"moov header in the last 8 bytes after a 64-bit box",
         mp4::ftyp() + mp4::box("mdat", units) + mp4::box64_claiming("free", 16, "") + mp4::box_claiming("moov", 8, ""),
         range(0, 3)},
        // The same box's 8-byte size as the file's last 8 bytes: readable, but no moov.
        {"64-bit size in the last 8 bytes",
         mp4::ftyp() + mp4::box("mdat", units) + mp4::box64_claiming("free", 8, ""), {}},
    };
}

// Buffer sizes from a single byte up, so that every header, prefix and unit lies across a
// buffer's end somewhere; the last is the size used in production.
const std::size_t BUFFER_SIZES[] = {1, 3, 7, 16, 61, 4096, std::size_t{1} << 20};

TEST(SeiWalk, EveryBufferSizeGivesTheSameMessagesAndHash) {
    for (const Fixture& f : fixtures()) {
        const std::string digest = base::hash::sha256_hex(f.bytes);
        TempFile file(f.bytes);
        EXPECT_EQ(seqs(sei::extract_sei_messages(file.path())), f.want) << f.name;

        const int fd = ::open(file.path().c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const sei::ExtractedClip clip = sei::extract_and_hash(fd);
        EXPECT_EQ(seqs(clip.messages), f.want) << f.name;
        EXPECT_EQ(clip.sha256, digest) << f.name;
        // The caller keeps the descriptor.
        EXPECT_EQ(::close(fd), 0) << f.name;

        for (std::size_t size : BUFFER_SIZES) {
            std::vector<char> buffer(size);
            MemorySource walk_source(f.bytes);
            EXPECT_EQ(seqs(sei::detail::extract_from(walk_source, buffer)), f.want) << f.name << ", buffer " << size;
            MemorySource hash_source(f.bytes);
            const sei::ExtractedClip hashed = sei::detail::extract_and_hash_from(hash_source, buffer);
            EXPECT_EQ(seqs(hashed.messages), f.want) << f.name << ", buffer " << size;
            EXPECT_EQ(hashed.sha256, digest) << f.name << ", buffer " << size;
        }
    }
}

// The box-chain scan of the whole-file read against the walk it replaces, on every cut of
// a chain of plain, 64-bit, zero-sized and lying boxes.
TEST(SeiWalk, MoovScanAgreesWithHasMoovOnEveryPrefix) {
    const std::string chain = mp4::ftyp() + mp4::box64("free", "abc") + mp4::box("mdat", frames(0, 1)) +
                              mp4::box64_claiming("skip", 16, "") + mp4::moov();
    for (std::size_t len = 0; len <= chain.size(); ++len) {
        std::string bytes = chain.substr(0, len);
        for (std::size_t chunk : {std::size_t{1}, std::size_t{5}, std::size_t{4096}}) {
            MemorySource source(bytes);
            std::vector<char> window(4096);
            sei::detail::ClipStream stream(source, window);
            sei::detail::MoovScan scan(bytes.size());
            for (std::size_t at = 0; at < bytes.size(); at += chunk)
                scan.feed(at, std::string_view(bytes).substr(at, chunk));
            EXPECT_EQ(scan.found(), sei::detail::has_moov(stream)) << "length " << len << ", chunk " << chunk;
        }
    }
}

// Reads that fail part-way through, during the walk or after it (while only the digest
// still needs the bytes): no messages and no hash.
TEST(SeiWalk, ReadFailureGivesNeitherMessagesNorHash) {
    const std::string clip = mp4::car_layout(frames(0, 20));
    std::vector<char> buffer(256);
    for (std::uint64_t fail_from : {std::uint64_t{0}, std::uint64_t{clip.size() / 2}, std::uint64_t{clip.size() - 4}}) {
        MemorySource source(clip, fail_from);
        const sei::ExtractedClip got = sei::detail::extract_and_hash_from(source, buffer);
        EXPECT_TRUE(got.messages.empty()) << fail_from;
        EXPECT_FALSE(got.sha256.has_value()) << fail_from;
    }

    // A descriptor that cannot be read at all (a folder).
    const int dir_fd = ::open(fs::temp_directory_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0);
    const sei::ExtractedClip got = sei::extract_and_hash(dir_fd);
    ::close(dir_fd);
    EXPECT_TRUE(got.messages.empty());
    EXPECT_FALSE(got.sha256.has_value());
}

// Of a long video unit only its first bytes are read: the walk reads again at the next
// unit's header, never the rest of the unit, and never more than its buffer at once.
TEST(SeiWalk, LongVideoUnitsAreNotRead) {
    const std::size_t slice = std::size_t{3} << 20;
    const std::string clip = mp4::car_layout(frames(0, 4, slice));
    MemorySource source(clip);
    EXPECT_EQ(seqs(sei::detail::extract_from(source)), range(0, 4));
    EXPECT_LE(source.largest_read, std::size_t{1} << 20);
    EXPECT_LT(source.bytes_read, clip.size() / 2);

    // The whole-file read, by contrast, reads every byte once.
    MemorySource whole(clip);
    std::vector<char> buffer(std::size_t{1} << 20);
    EXPECT_EQ(seqs(sei::detail::extract_and_hash_from(whole, buffer).messages), range(0, 4));
    EXPECT_EQ(whole.bytes_read, clip.size());
}

// The stripping copies the stretches between dropped bytes whole; against the byte-at-a-time
// rule on every string of up to 8 bytes over 00, 03 and 01.
TEST(SeiWalk, StripMatchesTheByteAtATimeRule) {
    auto reference = [](const std::string& data) {
        std::string out;
        int zeros = 0;
        for (char c : data) {
            if (c == '\x03' && zeros >= 2) {
                zeros = 0;
                continue;
            }
            out.push_back(c);
            zeros = c == '\0' ? zeros + 1 : 0;
        }
        return out;
    };
    const char alphabet[] = {'\0', '\x03', '\x01'};
    std::string data;
    for (int len = 0; len <= 8; ++len) {
        int combos = 1;
        for (int i = 0; i < len; ++i) combos *= 3;
        for (int n = 0; n < combos; ++n) {
            data.clear();
            for (int i = 0, rest = n; i < len; ++i, rest /= 3) data.push_back(alphabet[rest % 3]);
            ASSERT_EQ(sei::detail::strip_emulation_prevention_bytes(data), reference(data)) << "case " << n << " of length " << len;
        }
    }
}

}  // namespace
