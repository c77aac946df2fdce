// SPDX-License-Identifier: GPL-3.0-or-later
// Pitch of a guitar string heard through a microphone, to a tenth of a cent,
// also while the tuner's own reference tone reaches the same microphone.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace tavrel::pitch {

struct Analysis
{
    bool heard = false;    // false: nothing to show (silence, noise, hum, no clear pitch)
    double frequency = 0;  // Hz: the string's fundamental, when heard
    double confidence = 0; // 0..1
    double levelDb = -120; // input level (RMS over the last analysis block), dBFS
    bool hasBeat = false;  // a reference is set and the string is heard against it
    double beatHz = 0;     // string minus reference, Hz, signed (positive: string sharp)
};

// Not thread-safe: one thread pushes, sets and reads (the engine's worker).
class PitchAnalyser
{
public:
    explicit PitchAnalyser(double sampleRate); // 44100 and 48000 at least
    ~PitchAnalyser();
    PitchAnalyser(const PitchAnalyser &) = delete;
    PitchAnalyser &operator=(const PitchAnalyser &) = delete;

    // The reference tone the program is sounding: its exact frequency and the
    // exact mono samples it loops (at loopRate), so the analyser can tell the
    // string from the reference that reaches the microphone from the speakers.
    // An empty loop means only the frequency is known.
    void setReference(double frequencyHz, std::vector<float> loop, double loopRate);
    void clearReference();
    // Target: measure near this frequency (the string being tuned) instead of
    // the nearest note; 0 clears it.
    void setTarget(double frequencyHz);
    // Feeds captured mono samples (any count, in order). Cheap enough for real
    // time on one core.
    void push(const float *samples, std::size_t count);
    // The latest analysis (updated as samples are pushed, at least every 1/30 s
    // of input).
    Analysis current() const;
    // Forget the input so far (after a gap in the capture, a source change).
    void reset();

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace tavrel::pitch
