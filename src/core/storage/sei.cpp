// Reading a clip: the box chain, the first mdat's NAL units, and the metadata messages in
// the car's SEI units; alone or together with the SHA-256 of the whole file.
#include "core/storage/sei.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

#include "base/error.h"
#include "base/files.h"
#include "base/hash.h"
#include "core/storage/internal/clip_reader.h"

namespace core::storage::sei {

namespace detail {

// ---------------------------------------------------------------------------------------
// Reading the clip

FileSource::FileSource(const std::string& path)
    // The clip sits on a removable drive that anyone may have written: never follow a
    // link, never block on a FIFO, and accept nothing but a regular file.
    : owned_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)) {
    if (!owned_) base::OSError::raise_errno(errno);
    fd_ = owned_.get();
    struct stat st {};
    if (::fstat(fd_, &st) != 0) base::OSError::raise_errno(errno);
    if (!S_ISREG(st.st_mode)) base::OSError::raise_errno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    size_ = static_cast<std::uint64_t>(st.st_size);
}

FileSource::FileSource(int borrowed_fd) : fd_(borrowed_fd) {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) base::OSError::raise_errno(errno);
    size_ = static_cast<std::uint64_t>(st.st_size);
}

std::size_t FileSource::read_at(std::uint64_t offset, char* buf, std::size_t n) {
    std::size_t got = 0;
    constexpr auto max_off = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    while (got < n) {
        if (offset > max_off - got) break;  // no byte of a real file lies out there
        ssize_t r = ::pread(fd_, buf + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            base::OSError::raise_errno(errno);
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

namespace {

// About the span that readahead brings in anyway; large enough that a minute of frames
// costs a few dozen reads, small enough to stay in the cache while it is walked.
constexpr std::size_t BUFFER_BYTES = std::size_t{1} << 20;

}  // namespace

std::span<char> thread_buffer() {
    // Not zeroed: the pages are touched only by the reads that fill them.
    thread_local std::unique_ptr<char[]> buffer;
    if (!buffer) buffer.reset(new char[BUFFER_BYTES]);
    return {buffer.get(), BUFFER_BYTES};
}

ClipStream::ClipStream(ByteSource& source, std::span<char> buffer)
    : source_(source), buffer_(buffer), size_(source.size()) {}

ClipStream::ClipStream(ByteSource& source, std::span<char> buffer, ChunkSink& sink)
    : source_(source), buffer_(buffer), sink_(&sink), size_(source.size()) {}

void ClipStream::skip(std::uint64_t n) {
    pos_ = n > UINT64_MAX - pos_ ? UINT64_MAX : pos_ + n;
}

bool ClipStream::load_next_chunk() {
    if (at_end_) return false;
    const std::uint64_t next = buffer_start_ + buffer_len_;
    const std::size_t got = source_.read_at(next, buffer_.data(), buffer_.size());
    // A short chunk is the end of the file: read_at comes back short nowhere else.
    at_end_ = got < buffer_.size();
    if (got == 0) return false;
    buffer_start_ = next;
    buffer_len_ = got;
    sink_->consume(next, std::string_view(buffer_.data(), got));
    return true;
}

bool ClipStream::load() {
    if (pos_ >= buffer_start_ && pos_ - buffer_start_ < buffer_len_) return true;
    if (sink_ != nullptr) {
        // The walks only move forward, and every byte they pass must reach the sink.
        if (pos_ < buffer_start_) throw std::logic_error("whole-file clip stream moved back");
        while (pos_ - buffer_start_ >= buffer_len_)
            if (!load_next_chunk()) return false;
        return true;
    }
    if (pos_ >= size_) return false;
    // A short gap after the buffer is read rather than skipped: reads that follow each other
    // keep the kernel's readahead streaming from a cold drive, while a jump makes every
    // refill wait for the device. Only a long video unit is worth the jump.
    std::uint64_t from = pos_;
    const std::uint64_t end = buffer_start_ + buffer_len_;
    if (buffer_len_ > 0 && pos_ >= end && pos_ - end <= buffer_.size() / 4) from = end;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), size_ - from));
    buffer_start_ = from;
    buffer_len_ = source_.read_at(from, buffer_.data(), want);
    return pos_ - buffer_start_ < buffer_len_;
}

std::size_t ClipStream::read(char* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n && load()) {
        const auto offset = static_cast<std::size_t>(pos_ - buffer_start_);
        const std::size_t take = std::min(n - got, buffer_len_ - offset);
        std::memcpy(out + got, buffer_.data() + offset, take);
        got += take;
        pos_ += take;
    }
    return got;
}

bool ClipStream::read_exact(std::string& out, std::uint64_t n) {
    // A length field may announce far more than the file holds: compare before reserving.
    if (pos_ > size_ || n > size_ - pos_) return false;
    const std::size_t start = out.size();
    const auto want = static_cast<std::size_t>(n);
    out.resize(start + want);
    const std::size_t got = read(out.data() + start, want);
    if (got < want) {
        out.resize(start + got);  // the file shrank under us
        return false;
    }
    return true;
}

std::string_view ClipStream::buffered() const {
    if (pos_ < buffer_start_ || pos_ - buffer_start_ >= buffer_len_) return {};
    const auto offset = static_cast<std::size_t>(pos_ - buffer_start_);
    return {buffer_.data() + offset, buffer_len_ - offset};
}

void ClipStream::drain() {
    if (sink_ == nullptr) return;
    while (load_next_chunk()) {
    }
}

namespace {

std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::uint64_t be64(const unsigned char* p) {
    return (std::uint64_t{be32(p)} << 32) | be32(p + 4);
}

bool read_full(ClipStream& fp, unsigned char* out, std::size_t n) {
    return fp.read(reinterpret_cast<char*>(out), n) == n;
}

}  // namespace

bool has_moov(ClipStream& fp) {
    const std::uint64_t file_size = fp.size();
    std::uint64_t pos = 0;
    while (file_size >= 8 && pos <= file_size - 8) {
        unsigned char header[8];
        fp.seek(pos);
        if (!read_full(fp, header, 8)) return false;
        // A complete moov header counts, even when the box itself is cut short.
        if (std::memcmp(header + 4, "moov", 4) == 0) return true;
        std::uint64_t size = be32(header);
        if (size == 1) {
            if (file_size - pos - 8 < 8) return false;
            unsigned char wide[8];
            if (!read_full(fp, wide, 8)) return false;
            size = be64(wide);
        }
        if (size < 8 || size > file_size - pos) return false;
        pos += size;
    }
    return false;
}

// The same walk as has_moov, a header at a time as its bytes arrive.
void MoovScan::feed(std::uint64_t offset, std::string_view bytes) {
    const std::uint64_t end = offset + bytes.size();
    while (state_ == State::walking) {
        if (file_size_ < 8 || pos_ > file_size_ - 8) {
            state_ = State::ended;
            return;
        }
        // 8 header bytes, then 8 more when the size field says 1.
        const std::size_t need = have_ < 8 ? 8 : 16;
        const std::uint64_t at = pos_ + have_;  // never before offset: chunks come in order
        if (at >= end) return;
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(need - have_, end - at));
        std::memcpy(header_ + have_, bytes.data() + (at - offset), take);
        have_ += take;
        if (have_ < need) return;
        if (need == 16) {
            advance(be64(header_ + 8));
            continue;
        }
        if (std::memcmp(header_ + 4, "moov", 4) == 0) {
            state_ = State::found;
            return;
        }
        const std::uint64_t size = be32(header_);
        if (size != 1) {
            advance(size);
        } else if (file_size_ - pos_ - 8 < 8) {
            state_ = State::ended;
        }
    }
}

void MoovScan::advance(std::uint64_t box_size) {
    if (box_size < 8 || box_size > file_size_ - pos_) {
        state_ = State::ended;
        return;
    }
    pos_ += box_size;
    have_ = 0;
}

MdatSpan find_mdat(ClipStream& fp) {
    fp.seek(0);
    while (true) {
        unsigned char header[8];
        if (!read_full(fp, header, 8)) throw base::RuntimeError("mdat atom not found");
        std::uint64_t size = be32(header);
        std::uint64_t header_size = 8;
        if (size == 1) {
            unsigned char wide[8];
            if (!read_full(fp, wide, 8)) throw base::RuntimeError("truncated extended atom size");
            size = be64(wide);
            header_size = 16;
        }
        if (std::memcmp(header + 4, "mdat", 4) == 0) {
            MdatSpan span{fp.tell(), std::nullopt};
            if (size == header_size) {
                // An empty mdat holds no units; taken as "to the end of the file" it would
                // walk the index boxes that follow as if they were video.
                span.size = 0;
            } else if (size != 0) {
                std::uint64_t body = size - header_size;  // wraps when size < header
                span.size = size < header_size
                                ? -static_cast<std::int64_t>(header_size - size)
                                : static_cast<std::int64_t>(std::min<std::uint64_t>(body, INT64_MAX));
            }
            return span;
        }
        if (size < header_size) throw base::RuntimeError("invalid MP4 atom size");
        fp.skip(size - header_size);
    }
}

NalUnits::NalUnits(ClipStream& fp, std::uint64_t offset, std::optional<std::int64_t> size)
    : fp_(fp), size_(size) {
    fp_.seek(offset);
}

std::optional<std::string_view> NalUnits::next() {
    while (!done_ && (!size_ || consumed_ < *size_)) {
        unsigned char prefix[4];
        if (!read_full(fp_, prefix, 4)) break;
        const std::uint64_t length = be32(prefix);
        consumed_ += 4 + static_cast<std::int64_t>(length);
        if (length < 2) {
            fp_.skip(length);
            continue;
        }
        // Most units lie whole in the buffer: look at them in place.
        if (const std::string_view ahead = fp_.buffered(); ahead.size() >= length) {
            fp_.skip(length);
            if ((ahead[0] & 0x1F) != NAL_ID_SEI || static_cast<unsigned char>(ahead[1]) != NAL_SEI_ID_USER_DATA_UNREGISTERED)
                continue;
            return ahead.substr(0, length);
        }
        unsigned char head[2];
        if (!read_full(fp_, head, 2)) break;
        if ((head[0] & 0x1F) != NAL_ID_SEI || head[1] != NAL_SEI_ID_USER_DATA_UNREGISTERED) {
            fp_.skip(length - 2);
            continue;
        }
        unit_.assign({static_cast<char>(head[0]), static_cast<char>(head[1])});
        if (!fp_.read_exact(unit_, length - 2)) break;
        return std::string_view(unit_);
    }
    done_ = true;
    return std::nullopt;
}

namespace {

// The escaped message bytes of one SEI unit: after the 0x42 run and the 0x69 marker, up to
// the unit's last byte.
std::optional<std::string_view> escaped_payload(std::string_view nal) {
    if (nal.size() < 2) return std::nullopt;
    // Byte 2, the payload size, is skipped unread: the car's payloads are short enough to
    // code it in one byte.
    for (std::size_t i = 3; i + 1 < nal.size(); ++i) {
        auto b = static_cast<unsigned char>(nal[i]);
        if (b == 0x42) continue;
        if (b == 0x69) return nal.substr(i + 1, nal.size() - 1 - (i + 1));
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> extract_proto_payload(std::string_view nal) {
    const std::optional<std::string_view> escaped = escaped_payload(nal);
    if (!escaped) return std::nullopt;
    return strip_emulation_prevention_bytes(*escaped);
}

void strip_emulation_prevention_bytes(std::string_view data, std::string& out) {
    // A 0x03 is dropped when the two bytes copied last are zeros, both copied after the
    // previous drop (a drop starts the zero count afresh). Only the 0x03 bytes need a look,
    // and the stretches between drops are copied whole.
    out.clear();
    out.reserve(data.size());
    std::size_t copy_from = 0;
    std::size_t counted_from = 0;  // zeros before this index no longer count
    for (std::size_t i = data.find('\x03'); i != std::string_view::npos; i = data.find('\x03', i + 1)) {
        if (i >= counted_from + 2 && data[i - 1] == '\0' && data[i - 2] == '\0') {
            out.append(data.substr(copy_from, i - copy_from));
            copy_from = i + 1;
            counted_from = i + 1;
        }
    }
    out.append(data.substr(copy_from));
}

std::string strip_emulation_prevention_bytes(std::string_view data) {
    std::string out;
    strip_emulation_prevention_bytes(data, out);
    return out;
}

// ---------------------------------------------------------------------------------------
// Extraction

namespace {

// A one-minute clip and a second to spare.
constexpr std::size_t CLIP_FRAMES_HINT = SEI_FPS * 61;

// The messages of the first mdat's SEI units, in file order.
std::vector<SeiMetadata> walk_units(ClipStream& fp) {
    const MdatSpan mdat = find_mdat(fp);
    std::vector<SeiMetadata> messages;
    NalUnits units(fp, mdat.offset, mdat.size);
    std::string payload;  // one allocation for the clip, not one per frame
    while (auto unit = units.next()) {
        const std::optional<std::string_view> escaped = escaped_payload(*unit);
        if (!escaped) continue;
        strip_emulation_prevention_bytes(*escaped, payload);
        if (payload.empty()) continue;
        if (payload.size() > static_cast<std::size_t>(INT_MAX)) continue;
        // Once a clip has a second of frames, room for the whole minute at once: growing by
        // doubling would copy the list a dozen times and touch twice its memory, and fresh
        // pages are what an extraction pays most for after the read itself.
        if (messages.size() == SEI_FPS) messages.reserve(CLIP_FRAMES_HINT);
        SeiMetadata& message = messages.emplace_back();
        if (!message.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
            messages.pop_back();
            continue;
        }
        // Fields beyond the schema's are ignored by every user; holding them would only let
        // a hostile clip grow the list.
        if (!message.GetReflection()->GetUnknownFields(message).empty()) message.DiscardUnknownFields();
    }
    // A short clip does not keep a minute's room while its messages are held.
    if (messages.size() < messages.capacity() / 2) messages.shrink_to_fit();
    return messages;
}

std::vector<SeiMetadata> walk_clip(ByteSource& source, std::span<char> buffer) {
    {
        // The box headers lie far apart (the index sits at the end of the car's clips), so
        // the chain is walked through a small window of its own: reading a whole buffer at
        // each header would read the index, and then the file's start once more.
        char window[4096];
        ClipStream chain(source, window);
        if (!has_moov(chain)) return {};
    }
    ClipStream fp(source, buffer);
    return walk_units(fp);
}

// Every chunk of a whole-file read goes to the digest and to the box-chain scan.
class HashAndScan : public ChunkSink {
public:
    explicit HashAndScan(std::uint64_t file_size) : moov(file_size) {}
    void consume(std::uint64_t offset, std::string_view bytes) override {
        hash.update(bytes);
        moov.feed(offset, bytes);
    }
    base::hash::Sha256 hash;
    MoovScan moov;
};

}  // namespace

std::vector<SeiMetadata> extract_from(ByteSource& source, std::span<char> buffer) {
    // Every unusable clip answers with the empty list, and a failure part-way drops what was
    // decoded: a half-read clip must not pass for a complete one.
    try {
        return walk_clip(source, buffer);
    } catch (const base::OSError&) {
        return {};
    } catch (const base::RuntimeError&) {
        return {};
    } catch (const std::bad_alloc&) {
        return {};
    }
}

std::vector<SeiMetadata> extract_from(ByteSource& source) {
    try {
        return extract_from(source, thread_buffer());
    } catch (const std::bad_alloc&) {
        return {};
    }
}

ExtractedClip extract_and_hash_from(ByteSource& source, std::span<char> buffer) {
    try {
        HashAndScan sink(source.size());
        ClipStream fp(source, buffer, sink);
        std::vector<SeiMetadata> messages;
        // The walk runs before the chain is known to reach moov (that box comes last in the
        // car's clips); a clip without one drops its messages at the end. A malformed clip
        // ends the walk only: the rest of the file is still read for its digest.
        try {
            messages = walk_units(fp);
        } catch (const base::RuntimeError&) {
            messages.clear();
        } catch (const std::bad_alloc&) {
            messages = {};
        }
        fp.drain();
        if (!sink.moov.found()) messages = {};
        return {std::move(messages), sink.hash.hex_digest()};
    } catch (const base::OSError&) {
        return {};
    }
}

}  // namespace detail

std::vector<SeiMetadata> extract_sei_messages(const std::string& vid_path) {
    try {
        detail::FileSource source(vid_path);
        return detail::extract_from(source);
    } catch (const base::OSError&) {
        return {};
    } catch (const std::bad_alloc&) {
        return {};
    }
}

ExtractedClip extract_and_hash(int fd) {
    try {
        detail::FileSource source(fd);
        return detail::extract_and_hash_from(source, detail::thread_buffer());
    } catch (const base::OSError&) {
        return {};
    }
}

}  // namespace core::storage::sei
