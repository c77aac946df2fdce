// SPDX-License-Identifier: GPL-3.0-or-later
// Reference tones of the tuner: one looped tone per guitar string and family.
#pragma once

#include "tuning/tonekey.h"

#include <vector>

namespace tavrel::synth {

inline constexpr int kSampleRate = 48000;
inline constexpr int kToneFrames = 177600; // 3.7 s

struct RenderedTone
{
    std::vector<float> samples;      // mono, kSampleRate, kToneFrames long, ready to write
    double partialFrequency = 0;     // frequency given to the string model: its lowest partial (Hz)
    double measuredPitch = 0;        // median YIN estimate of all of `samples` (Hz)
    std::vector<double> windowPitch; // median YIN estimate in each pitch window (Hz), see pitchWindowStarts()
    int passes = 0;                  // renderings until the window estimates were centred on pitch
};

// The tone at its string's frequency in the standard tuning at concert pitch (A4 = 440 Hz).
RenderedTone renderTone(tuning::ToneId id);
// The same tone at any frequency (a detuned string), measured and retuned the
// same way.
RenderedTone renderTone(tuning::ToneId id, double frequencyHz);

// The same tone made at run time, in half the time: the first rendering read over every other
// frame of the YIN track, then rendered once more retuned by what it read, and not read again
// (windowPitch and measuredPitch are the first reading's, moved by the retuning). Its windows lie
// within 0.05 cent of the pitch at every string and frequency the tunings offer.
RenderedTone makeTone(tuning::ToneId id, double frequencyHz);

// One rendering of the tone with its string model tuned to `partialFrequency`, as it is written,
// neither measured nor retuned.
std::vector<float> renderSamples(tuning::ToneId id, double partialFrequency);

// One frame of a YIN pitch track: `time` is the start of the frame's newest
// hop block, as aubiopitch prints it.
struct PitchFrame
{
    double time = 0;      // s
    double frequency = 0; // Hz
};

// YIN period estimate frame by frame, computed the way
// `aubiopitch -p yin -B <bufferSize> -H <hopSize> -s <silenceDb>` does it
// (frames whose hop block is below the silence level are left out).
std::vector<PitchFrame> yinPitchTrack(const std::vector<float> &samples, double sampleRate, int bufferSize = 4096,
                                      int hopSize = 512, double silenceDb = -60.0);

// Median frequency of the frames stamped in [from, to); 0 if there are none.
double medianPitch(const std::vector<PitchFrame> &track, double from, double to);

// Median over all frames of yinPitchTrack(); 0 if every frame is silent.
double yinMedianPitch(const std::vector<float> &samples, double sampleRate, int bufferSize = 4096,
                      int hopSize = 512, double silenceDb = -60.0);

// A tuner shows the pitch of the moment, not of the whole pluck: each tone
// holds its pitch in every one of these 1 s windows, starting at 0.1 s, 0.35 s,
// ... 2.6 s (the last ends at 3.6 s, in the fade to the loop point).
inline constexpr double kPitchWindowFirst = 0.1;
inline constexpr double kPitchWindowStep = 0.25;
inline constexpr double kPitchWindowSeconds = 1.0;
inline constexpr int kPitchWindowCount = 11;
std::vector<double> pitchWindowStarts();

} // namespace tavrel::synth
