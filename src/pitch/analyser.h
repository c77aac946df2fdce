// SPDX-License-Identifier: GPL-3.0-or-later
// What the listening engine asks of the pitch analysis, as an interface: the analysis (with aubio
// and FFTW, which bring some hundred libraries with them) lives in a module of its own that the
// program loads the first time it listens (analysermodule.h), so that a tuner that only plays
// its tones never loads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavrel::pitch {

struct Analysis
{
    bool heard = false;    // false: nothing to show (silence, noise, hum, no clear pitch)
    double frequency = 0;  // Hz: the string's fundamental, when heard
    double confidence = 0; // 0..1
    double levelDb = -120; // input level (RMS over the last analysis block), dBFS
    bool hasBeat = false;  // a reference is set and its note is heard (within half a semitone)
    double beatHz = 0;     // string minus reference, Hz, signed (positive: string sharp)

    // Why no reading is given while a note may sound against the reference.
    enum class Withheld {
        None,
        // What is left of the reference after cancelling could pull the reading by more than a
        // fifth of a cent, or drowns the string's pluck.
        ReferenceTooLoud,
        // Where the reference lies in the input (or whether it reaches it) is not known yet.
        FindingReference,
        // The sound is driven into saturation (an overdrive or distortion pedal, a clipping
        // input): what the distortion adds between the string's partials pulls the reading by
        // cents.
        Distorted,
    };
    Withheld withheld = Withheld::None;
    // When heard: the fundamental's own phase (rad, -pi..pi: it is then a cos(phase)) at
    // `phaseSeconds` of input analysed since the last reset.
    double phase = 0;
    double phaseSeconds = 0;
};

// Not thread-safe: one thread pushes, sets and reads (the engine's worker).
class Analyser
{
public:
    virtual ~Analyser() = default;

    // The reference tone the program is sounding: its exact frequency and the
    // exact mono samples it loops (at loopRate), so the analyser can tell the
    // string from the reference that reaches the microphone from the speakers.
    // An empty loop means only the frequency is known.
    virtual void setReference(double frequencyHz, std::vector<float> loop, double loopRate) = 0;
    virtual void clearReference() = 0;
    // Target: measure near this frequency (the string being tuned) instead of
    // the nearest note; 0 clears it.
    virtual void setTarget(double frequencyHz) = 0;
    // Feeds captured mono samples (any count, in order). Cheap enough for real
    // time on one core.
    virtual void push(const float *samples, std::size_t count) = 0;
    // The latest analysis (updated as samples are pushed, at least every 1/30 s
    // of input).
    virtual Analysis current() const = 0;
    // Forget the input so far (after a gap in the capture, a source change).
    virtual void reset() = 0;
    // Where the reference's loop stands in the input, as the sound server's clocks tell: input
    // sample `inputIndex` (counted from the last reset, at the input's rate) was captured while
    // the output played loop sample `loopPosition` (at the loop's rate; may lie beyond one loop:
    // taken modulo its length). The sound's way from the speaker to the microphone adds a delay
    // of its own (a few to some tens of ms), not included. Told again whenever the engine learns
    // more (each captured block); a value told before the loop was set, or before a reset, is
    // void.
    virtual void setLoopTiming(std::int64_t inputIndex, double loopPosition) = 0;
    // The output's volume, as a linear gain on what is played (1: full level), from about input
    // sample `inputIndex` on (counted as for setLoopTiming): the reference reaches the input that
    // much louder or quieter than before, while the room itself is unchanged. Told once when known
    // and again on every change; before it is told, the gain is taken as unchanged throughout.
    virtual void setOutputGain(std::int64_t inputIndex, double gain) = 0;
};

} // namespace tavrel::pitch
