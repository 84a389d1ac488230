#pragma once
// Per-minute fusion: the per-camera SEI CSVs of one minute of footage become one fused CSV
// whose rows follow one camera's timeline, with the other cameras aligned to it by equal
// coordinate texts and three columns saying which cameras contributed.
#include <string>
#include <vector>

namespace core::storage::fusion {

// One camera clip of the minute.
struct FusionInput {
    std::string camera;    // label such as "front"; breaks base ties and orders `matched`
    std::string sei_data;  // the complete bytes of that clip's per-camera SEI CSV
};

struct FusionResult {
    std::string data;    // the fused CSV bytes
    std::string sha256;  // lower-case hex SHA-256 of exactly `data`
};

// Fuses the inputs, in list order. Throws base::ValueError("sei_inputs is empty") for an
// empty list, and a base::ValueError of type UnicodeDecodeError when an input's bytes are
// not UTF-8. Holds no state: calls may run on several threads at once.
FusionResult fuse_sei_files(const std::vector<FusionInput>& sei_inputs);

}  // namespace core::storage::fusion
