// Reference tones of the tuner: one looped tone per guitar string and family.
#pragma once

#include <string>
#include <vector>

namespace tavrel::synth {

inline constexpr int kSampleRate = 48000;
inline constexpr int kToneFrames = 177600; // 3.7 s

enum class Family { Acoustic, Electric, Piano };

struct ToneId
{
    int string = 6; // 6 = low E ... 1 = high E
    Family family = Family::Acoustic;
};

// Equal temperament, A4 = 440 Hz: 6th string E2 ... 1st string E4.
double nominalFrequency(int string);

// File base name, e.g. "6thA", "2ndE", "1stP".
std::string toneKey(ToneId id);

// The 18 tones: strings 6..1 for each family (acoustic, electric, piano).
std::vector<ToneId> allTones();

struct RenderedTone
{
    std::vector<float> samples;   // mono, kSampleRate, kToneFrames long, ready to write
    double partialFrequency = 0;  // frequency given to the string model (Hz)
    double measuredPitch = 0;     // median YIN estimate of `samples` (Hz)
    int passes = 0;               // renderings until the estimate was on pitch
};

// The tone at its nominal frequency: renderTone(id, nominalFrequency(id.string)).
RenderedTone renderTone(ToneId id);
// The same tone at any frequency (a detuned string), measured and retuned the
// same way.
RenderedTone renderTone(ToneId id, double frequencyHz);

// Median over frames of the YIN period estimate, computed the way
// `aubiopitch -p yin -B <bufferSize> -H <hopSize> -s <silenceDb>` does it
// (frames whose hop block is below the silence level are left out).
// Returns 0 if every frame is silent.
double yinMedianPitch(const std::vector<float> &samples, double sampleRate, int bufferSize = 4096,
                      int hopSize = 512, double silenceDb = -60.0);

} // namespace tavrel::synth
