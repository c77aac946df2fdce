// SPDX-License-Identifier: GPL-3.0-or-later
#include "looptimingprobe.h"

#include "analysermodule.h"

#include <algorithm>

namespace {

// The input kept: enough for any test, bounded.
constexpr std::size_t kLongestInput = 48000 * 120;

// One record for the whole module: analysers write into it under its mutex and the exported getter
// hands out its address, so what was kept outlives the analyser that wrote it.
LoopTimingProbe probe;

class ProbeAnalyser final : public tavrel::pitch::Analyser
{
public:
    explicit ProbeAnalyser(double rate)
    {
        // The loop, its rate and the reference count carry over from an earlier analyser; only the
        // input and what was told start afresh.
        std::lock_guard lock(probe.mutex);
        probe.kept.rate = rate;
        probe.kept.input.clear();
        probe.kept.told.clear();
        probe.kept.gains.clear();
    }

    void setReference(double, std::vector<float> loop, double loopRate) override
    {
        std::lock_guard lock(probe.mutex);
        probe.kept.loop = std::move(loop);
        probe.kept.loopRate = loopRate;
        ++probe.kept.references;
        // Positions told so far refer to the previous loop, so they go; input and gains stay.
        probe.kept.told.clear();
    }
    void clearReference() override
    {
        std::lock_guard lock(probe.mutex);
        probe.kept.loop.clear();
        ++probe.kept.references;
        probe.kept.told.clear();
    }
    void setTarget(double) override {}
    void push(const float *samples, std::size_t count) override
    {
        std::lock_guard lock(probe.mutex);
        // The inner min keeps the unsigned subtraction from wrapping. With 5,759,900 of 5,760,000
        // samples kept, a push of 512 adds 100; later ones add none.
        count = std::min(count, kLongestInput - std::min(kLongestInput, probe.kept.input.size()));
        probe.kept.input.insert(probe.kept.input.end(), samples, samples + count);
    }
    tavrel::pitch::Analysis current() const override { return {}; }
    void reset() override
    {
        std::lock_guard lock(probe.mutex);
        probe.kept.input.clear();
        probe.kept.told.clear();
        probe.kept.gains.clear();
    }
    void setLoopTiming(std::int64_t inputIndex, double loopPosition) override
    {
        std::lock_guard lock(probe.mutex);
        // Taking the size under the lock that push holds ties each position to the input kept
        // before it.
        probe.kept.told.push_back({inputIndex, loopPosition, probe.kept.input.size()});
    }
    void setOutputGain(std::int64_t inputIndex, double gain) override
    {
        std::lock_guard lock(probe.mutex);
        probe.kept.gains.push_back({inputIndex, gain});
    }
};

} // namespace

extern "C" __attribute__((visibility("default"))) tavrel::pitch::Analyser *
tavrel_pitch_make_analyser(int interfaceVersion, double sampleRate)
{
    if (interfaceVersion != tavrel::pitch::kAnalyserInterfaceVersion)
        return nullptr;
    return new ProbeAnalyser(sampleRate);
}

extern "C" __attribute__((visibility("default"))) LoopTimingProbe *tavrel_test_loop_timing_probe()
{
    // No lock is taken here: hold the record's mutex while reading it.
    return &probe;
}
