// make_clip <path> [frames] [mean_slice_bytes]: writes one realistic clip.
#include <cstdlib>
#include <iostream>

#include "clip_generator.h"

int main(int argc, char** argv) {
    // Only the path is required; no path or more than three arguments prints the usage and exits
    // with status 2.
    if (argc < 2 || argc > 4) {
        std::cerr << "usage: make_clip <path> [frames] [mean_slice_bytes]\n";
        return 2;
    }
    bench::ClipShape shape;
    // Omitted arguments keep ClipShape's defaults, and atoi turns non-numeric text into 0.
    if (argc > 2) shape.frames = std::atoi(argv[2]);
    if (argc > 3) shape.mean_slice_bytes = static_cast<std::size_t>(std::atoll(argv[3]));
    std::cout << bench::write_realistic_clip(argv[1], shape) << " bytes\n";
    return 0;
}
