#pragma once
// Full-size dashcam clips for benchmarks, in the car's layout (ftyp, mdat, moov): per frame
// one SEI unit carrying a metadata message of 60-70 bytes, then the frame's slice data.
#include <cstdint>
#include <string>

namespace bench {

struct ClipShape {
    int frames = 2160;                     // one minute at 36 frames per second
    std::size_t mean_slice_bytes = 18400;  // about 40 MB a clip
};

// Streams the clip to path (memory use does not depend on its size); returns its size.
std::uint64_t write_realistic_clip(const std::string& path, const ClipShape& shape = {});

}  // namespace bench
