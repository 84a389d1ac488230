#pragma once
// The figures every benchmark quotes: medians of repeated runs.
#include <algorithm>
#include <cstddef>
#include <vector>

namespace bench {

// The middle of the runs (the mean of the two middle ones for an even count); 0 for none.
inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace bench
