// SPDX-License-Identifier: GPL-3.0-or-later
// The first-order allpass (eta + z^-1) / (1 + eta z^-1) as a fractional delay.
#pragma once

#include <cmath>

namespace tavrel::dsp {

// Coefficient of the allpass whose phase delay is exactly `delay` samples at the angular
// frequency `omega` (radians per sample). Unlike the usual low-frequency approximation
// (1 - d) / (1 + d), this is exact at the frequency that sets the pitch.
inline double allpassCoefficientForDelay(double delay, double omega)
{
    return std::sin(omega * (1.0 - delay) / 2.0) / std::sin(omega * (1.0 + delay) / 2.0);
}

} // namespace tavrel::dsp
