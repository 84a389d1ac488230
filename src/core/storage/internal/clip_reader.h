#pragma once
// The clip reader's parts, open to the tests: where the bytes come from, the buffered stream
// the walks read through, the box and unit walks, and the SEI framing.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "core/storage/sei.h"

namespace core::storage::sei::detail {

// Where a clip's bytes come from. Positional reads only: no shared file offset, and no
// mmap, since a pulled drive turns a mapped page into SIGBUS.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual std::uint64_t size() const = 0;
    // Up to n bytes at offset; fewer only at the end of the file. Throws base::OSError.
    virtual std::size_t read_at(std::uint64_t offset, char* buf, std::size_t n) = 0;
};

// The clip file: opened by path without following links and checked to be a regular file,
// or an open descriptor that the caller keeps owning.
class FileSource : public ByteSource {
public:
    explicit FileSource(const std::string& path);  // throws base::OSError
    explicit FileSource(int borrowed_fd);           // throws base::OSError when fstat fails
    std::uint64_t size() const override { return size_; }
    std::size_t read_at(std::uint64_t offset, char* buf, std::size_t n) override;

private:
    base::UniqueFd owned_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// Each stretch of the file that a whole-file stream reads, in file order, before the walk
// sees it.
class ChunkSink {
public:
    virtual ~ChunkSink() = default;
    virtual void consume(std::uint64_t offset, std::string_view bytes) = 0;
};

// The clip as the box and unit walks see it: a position that reads advance and skips move,
// reads that come back short only at the end of the file, all served from one caller-owned
// buffer.
//
// Random access (no sink): a read outside the buffer refills it with one pread at the read's
// position, so the rest of a long video unit is never read; a read that runs over the
// buffer's end, or lands a short gap past it, refills from that end, which keeps the reads
// sequential for the kernel's readahead.
//
// Whole file (with a sink): the buffer holds consecutive chunks from offset 0 and every
// chunk goes to the sink, so a skip reads what it passes over. Positions may only move
// forward past the chunks already read; drain() reads the rest of the file.
class ClipStream {
public:
    ClipStream(ByteSource& source, std::span<char> buffer);
    ClipStream(ByteSource& source, std::span<char> buffer, ChunkSink& sink);
    std::uint64_t size() const { return size_; }
    std::uint64_t tell() const { return pos_; }
    void seek(std::uint64_t pos) { pos_ = pos; }
    // Moving past the end is allowed; the next read then comes back empty.
    void skip(std::uint64_t n);
    // Up to n bytes into out.
    std::size_t read(char* out, std::size_t n);
    // Exactly n more bytes appended to out, or false when the file ends first. Nothing is
    // reserved for bytes the file does not hold.
    bool read_exact(std::string& out, std::uint64_t n);
    // Whole file: reads every chunk not read yet through the sink, up to the end of the file.
    void drain();
    // The bytes from the position to the buffer's end, as they are (no read); valid until
    // the next read.
    std::string_view buffered() const;

private:
    // Makes pos_ lie inside the buffer; false when no byte is there.
    bool load();
    bool load_next_chunk();

    ByteSource& source_;
    std::span<char> buffer_;
    ChunkSink* sink_ = nullptr;
    std::uint64_t size_;
    std::uint64_t pos_ = 0;
    std::uint64_t buffer_start_ = 0;
    std::size_t buffer_len_ = 0;
    bool at_end_ = false;  // whole file: the last chunk has been read
};

// The per-thread read buffer (about 1 MiB), allocated on the thread's first extraction and
// reused by every later one: fresh memory per clip costs a page fault per page.
std::span<char> thread_buffer();

// Whether the top-level box chain reaches a `moov` box.
bool has_moov(ClipStream& fp);

// has_moov over a file that arrives in consecutive chunks from offset 0, for a reader that
// must not seek: feed every chunk in order, then ask.
class MoovScan {
public:
    explicit MoovScan(std::uint64_t file_size) : file_size_(file_size) {}
    void feed(std::uint64_t offset, std::string_view bytes);
    // False as well when the file ended before the answer (as a short read gives).
    bool found() const { return state_ == State::found; }

private:
    void advance(std::uint64_t box_size);

    enum class State { walking, found, ended };
    std::uint64_t file_size_;
    std::uint64_t pos_ = 0;  // the box header being read
    unsigned char header_[16] = {};
    std::size_t have_ = 0;  // header bytes gathered at pos_
    State state_ = State::walking;
};

// The first top-level `mdat`: where its body starts and how many bytes the box says follow
// (negative for a size smaller than its header). No size means the box runs to the end of
// the file. Throws base::RuntimeError "mdat atom not found", "truncated extended atom size"
// or "invalid MP4 atom size".
struct MdatSpan {
    std::uint64_t offset = 0;
    std::optional<std::int64_t> size;
};
MdatSpan find_mdat(ClipStream& fp);

// The SEI units of payload type 5 in the mdat body, one at a time, each the whole unit
// without its length prefix. A short read ends the walk quietly.
class NalUnits {
public:
    NalUnits(ClipStream& fp, std::uint64_t offset, std::optional<std::int64_t> size);
    // The next unit, valid until the next call; nothing when the walk has ended.
    std::optional<std::string_view> next();

private:
    ClipStream& fp_;
    std::optional<std::int64_t> size_;
    std::int64_t consumed_ = 0;
    bool done_ = false;
    std::string unit_;
};

// The message bytes that one SEI unit carries after the 0x42 run and the 0x69 marker.
std::optional<std::string> extract_proto_payload(std::string_view nal);
std::string strip_emulation_prevention_bytes(std::string_view data);
// The same, replacing the contents of out (whose memory is kept for the next unit).
void strip_emulation_prevention_bytes(std::string_view data, std::string& out);

// extract_sei_messages on an already open clip: the same answers, a read failure included.
std::vector<SeiMetadata> extract_from(ByteSource& source);
std::vector<SeiMetadata> extract_from(ByteSource& source, std::span<char> buffer);

// extract_and_hash on an already open clip, through the given buffer.
ExtractedClip extract_and_hash_from(ByteSource& source, std::span<char> buffer);

}  // namespace core::storage::sei::detail
