// Clips on a drive are hostile input: any byte sequence must give a list (maybe empty) of
// messages, never a crash, a hang, a wrapped size or an allocation sized by a length field.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/storage/internal/sei_csv.h"
#include "core/storage/sei.h"

namespace {

namespace sei = core::storage::sei;

std::string clip_path;

void remove_clip() {
    if (!clip_path.empty()) ::unlink(clip_path.c_str());
}

int open_clip_file() {
    const char* dir = std::getenv("TMPDIR");
    std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/sei_fuzz.XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) std::abort();
    clip_path = tmpl;
    std::atexit(remove_clip);
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // extract_sei_messages reads a path, so each input goes through one reused file.
    static const int fd = open_clip_file();
    if (::ftruncate(fd, 0) != 0) std::abort();
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) std::abort();
        done += static_cast<std::size_t>(n);
    }

    const std::vector<SeiMetadata> messages = sei::extract_sei_messages(clip_path);

    // Whatever was decoded must format: every field of every message, as the CSV writes it.
    const auto* type = SeiMetadata::descriptor();
    for (const SeiMetadata& m : messages)
        for (int i = 0; i < type->field_count(); ++i)
            if (sei::detail::format_field_value(*type->field(i), m).empty()) std::abort();
    (void)sei::speed_samples_kmh(messages);
    (void)sei::sample_trip_points({{1.7e9, messages}});
    return 0;
}
