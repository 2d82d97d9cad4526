#pragma once
// Summary figures of a set of measurements, shared by the bench programs.

#include <algorithm>
#include <vector>

namespace pellindrow::bench {

struct Figures {
    double min = 0, p50 = 0, p99 = 0, max = 0;
};

// Nearest-rank percentiles; all zero for no measurements.
inline Figures figures(std::vector<double> v)
{
    if (v.empty())
        return {};
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5))]; };
    return {v.front(), at(0.5), at(0.99), v.back()};
}

}  // namespace pellindrow::bench
