// Interleaved rounds and their figures, for benchmarks on a busy machine.
//
// Contenders take turns: every round runs each once, and the order changes from round to round
// (rotated by one, and reversed every other cycle), so each contender takes every position and
// has each other one before and after it equally often. A slow spell of the machine then falls
// on all of them alike, and a ratio taken inside one round compares neighbours in time.
//
// A figure is a distribution over rounds: its median, its p99 (the 99th percentile towards the
// worse side) and its spread (interquartile range over the median). `near` is the half-width of
// the median's rough 95 % interval, 1.58 x IQR / sqrt(rounds): two medians further apart than
// their `near` differ for real.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

// Nearest-rank quantile of v (q in [0, 1]); 0 for no values.
inline double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(q * double(v.size() - 1) + 0.5))];
}

enum class Worse { Higher, Lower };  // which side of a figure is the bad tail

struct Summary {
    double median = 0;
    double p99 = 0;     // 99th percentile towards the worse side
    double spread = 0;  // IQR / median, per cent
    double near = 0;    // the median's rough 95 % half-width, per cent of the median
    std::size_t rounds = 0;
};

inline Summary summarize(const std::vector<double>& per_round, Worse worse = Worse::Higher) {
    Summary s;
    s.rounds = per_round.size();
    s.median = quantile(per_round, 0.5);
    s.p99 = quantile(per_round, worse == Worse::Higher ? 0.99 : 0.01);
    const double iqr = quantile(per_round, 0.75) - quantile(per_round, 0.25);
    if (s.median != 0 && s.rounds != 0) {
        s.spread = 100 * iqr / s.median;
        s.near = 158 * iqr / s.median / std::sqrt(double(s.rounds));
    }
    return s;
}

// The contender that round `round` runs at `slot`, of `count`.
inline std::size_t turn(std::size_t round, std::size_t slot, std::size_t count) {
    const std::size_t shift = round % count;
    const bool reversed = (round / count) % 2 == 1;
    const std::size_t k = reversed ? count - 1 - slot : slot;
    return (k + shift) % count;
}

// Runs run(contender, round) for every contender in every round, in turn() order; stops at the
// first false.
template <typename Run>
bool interleave(std::size_t rounds, std::size_t count, Run&& run) {
    for (std::size_t r = 0; r < rounds; ++r)
        for (std::size_t slot = 0; slot < count; ++slot)
            if (!run(turn(r, slot, count), r)) return false;
    return true;
}

// "<name>: <median> <unit>  p99 <p99>  spread <s> %  near ±<n> %  (<rounds> rounds)", the values
// scaled by `scale` and printed with `digits` decimals.
inline void print(const std::string& name, const Summary& s, const char* unit, double scale = 1, int digits = 1) {
    std::printf("%s: %.*f %s  p99 %.*f  spread %.1f %%  near ±%.1f %%  (%zu rounds)\n", name.c_str(), digits,
                s.median * scale, unit, digits, s.p99 * scale, s.spread, s.near, s.rounds);
}

}  // namespace bench
