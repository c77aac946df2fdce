// SPDX-License-Identifier: GPL-3.0-or-later
// Deterministic pseudo-random numbers (xorshift64*): the same seed gives the same noise on every
// build and machine.
#pragma once

#include <cstdint>

namespace tavrel::dsp {

class Random
{
public:
    explicit Random(std::uint64_t seed)
        : m_state(seed ? seed : 0x9E3779B97F4A7C15ull)
    {
    }

    // Uniform in [-1, 1).
    double bipolar()
    {
        m_state ^= m_state >> 12;
        m_state ^= m_state << 25;
        m_state ^= m_state >> 27;
        const std::uint64_t v = m_state * 0x2545F4914F6CDD1Dull;
        return static_cast<double>(v >> 11) * (2.0 / 9007199254740992.0) - 1.0;
    }

private:
    std::uint64_t m_state;
};

} // namespace tavrel::dsp
