#pragma once
// Memory figures of the benchmark process itself.
#include <cstdlib>
#include <fstream>
#include <string>

namespace bench {

// A /proc/self/status field in kB (VmRSS, VmHWM, ...), or -1 when absent.
inline long status_kb(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
    return -1;
}

}  // namespace bench
