// SPDX-License-Identifier: GPL-3.0-or-later
// Pitch of a guitar string heard through a microphone, to a tenth of a cent,
// also while the tuner's own reference tone reaches the same microphone.
#pragma once

#include "analyser.h"

#include <memory>

namespace tavrel::pitch {

class PitchAnalyser final : public Analyser
{
public:
    explicit PitchAnalyser(double sampleRate); // 44100 and 48000 at least
    ~PitchAnalyser() override;
    PitchAnalyser(const PitchAnalyser &) = delete;
    PitchAnalyser &operator=(const PitchAnalyser &) = delete;

    void setReference(double frequencyHz, std::vector<float> loop, double loopRate) override;
    void clearReference() override;
    void setTarget(double frequencyHz) override;
    void push(const float *samples, std::size_t count) override;
    Analysis current() const override;
    void reset() override;
    void setLoopTiming(std::int64_t inputIndex, double loopPosition) override;
    void setOutputGain(std::int64_t inputIndex, double gain) override;

    // The pitch a loop holds (its fundamental's frequency over its first seconds), looked for near
    // `nominalHz`; `nominalHz` when the loop is too short to tell.
    static double measureLoopFrequency(const std::vector<float> &loop, double loopRate, double nominalHz);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace tavrel::pitch
