// SPDX-License-Identifier: GPL-3.0-or-later
// A room for the reference tone: what reaches the microphone when the tuner plays its reference
// through a speaker into a room. The loop as played (from silence, or started before listening
// began), a small speaker (no lows), the room's response (direct path, early reflections, an
// exponential tail), and the two devices' clocks apart (the input's runs fast or slow).
// Shared by the analyser's tests and the room benchmark.
#pragma once

#include "pitchcases.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tavrel::roomcases {

constexpr double kRate = 48000.0;

struct Room
{
    double reverbSeconds = 0;  // RT60; 0: the direct path alone
    double driftPpm = 0;       // the input's clock against the output's
    bool smallSpeaker = false; // high-pass at 150 Hz: a 6th string's fundamental hardly sounds
    std::uint64_t seed = 1;
    double delaySeconds = 0; // the sound's way to the microphone, beyond the direct path's 2.5 ms

    std::string name() const;
};

// The room's impulse response at `rate`: the direct path after 2.5 ms, six early reflections
// within 25 ms, then noise decaying by 60 dB over `reverbSeconds`, with as much energy as the
// direct path at 0.5 s (more in longer rooms).
std::vector<float> roomResponse(const Room &room, double rate = kRate);

// `totalSeconds` of what the microphone hears of `loop` (at `rate`, both devices' nominal rate)
// played in `room` from `startSeconds` on (negative: it began that long before listening), at
// unit gain.
std::vector<float> roomReference(const std::vector<float> &loop, const Room &room, double startSeconds,
                                 double totalSeconds, double rate = kRate);

// What the sound server's clocks tell of where the loop stands, as the capture goes: the loop
// started at `startSeconds` of the input (negative: before listening began), at the output's clock,
// `driftPpm` off the input's; each position told is off by up to `jitterSeconds` (uniform), and
// all of them by `errorSeconds` (a latency figure that is a little off).
struct Timing
{
    double startSeconds = 0;
    double driftPpm = 0;
    double jitterSeconds = 0.003;
    double errorSeconds = 0;
    std::uint64_t seed = 5;
    // The output's volume is told to the analyser as changed by this factor from this time on (s;
    // 0: never told).
    double gainToldAt = 0;
    double gainTold = 1;
    // ... and as muted (0) from this time on until then (s; 0: never).
    double mutedFrom = 0;
    // false: where the loop stands is never told (the volume is, as above).
    bool loopTold = true;
};

// Feeds `x` (captured at `rate`) in 10 ms blocks, as the capture delivers them, telling the
// analyser before each where the loop stood at the block's first sample (in samples of the loop as
// the program holds it, at kRate whatever the devices' rate); notes the reading after each.
std::vector<pitchcases::Reading> feedTimed(pitch::Analyser &analyser, const std::vector<float> &x,
                                           const Timing &timing, double rate = kRate);

// RMS of x[from, to) in samples.
double rms(const std::vector<float> &x, std::size_t from, std::size_t to);

} // namespace tavrel::roomcases
