// SPDX-License-Identifier: GPL-3.0-or-later
// The output's gain over the input's samples, as a canceller reads what it subtracts at: one
// step at a time, from a known input sample on (what came before keeps the gain it had).
#pragma once

#include <cstdint>

namespace tavrel::pitch {

class GainStep
{
public:
    // The gain at input sample `index`, against the one the canceller first heard.
    double at(std::int64_t index) const { return index < m_from ? m_before : m_gain; }
    // The gain changes by `factor` from input sample `index` on.
    void step(std::int64_t index, double factor)
    {
        m_before = at(index);
        m_gain *= factor;
        m_from = index;
    }
    void reset() { *this = GainStep{}; }

private:
    double m_gain = 1, m_before = 1;
    std::int64_t m_from = 0;
};

} // namespace tavrel::pitch
