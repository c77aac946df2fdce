#include "pitchanalyser.h"

#include <aubio/aubio.h>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace tavrel::pitch {

namespace {
constexpr uint_t kWindow = 4096;
constexpr uint_t kHop = 1024;
constexpr double kSilenceDb = -60.0;
} // namespace

struct PitchAnalyser::Private
{
    double rate = 48000;
    aubio_pitch_t *pitch = nullptr;
    fvec_t *hop = nullptr;
    fvec_t *out = nullptr;
    uint_t filled = 0;
    double referenceHz = 0;
    double targetHz = 0;
    Analysis latest;

    ~Private()
    {
        if (pitch)
            del_aubio_pitch(pitch);
        if (hop)
            del_fvec(hop);
        if (out)
            del_fvec(out);
    }

    void open()
    {
        if (pitch)
            del_aubio_pitch(pitch);
        pitch = new_aubio_pitch("yin", kWindow, kHop, static_cast<uint_t>(rate));
        aubio_pitch_set_unit(pitch, "Hz");
        aubio_pitch_set_silence(pitch, static_cast<smpl_t>(kSilenceDb));
        filled = 0;
        latest = Analysis{};
    }

    void analyseHop()
    {
        double energy = 0;
        for (uint_t i = 0; i < kHop; ++i)
            energy += double(hop->data[i]) * hop->data[i];
        const double rms = std::sqrt(energy / kHop);
        aubio_pitch_do(pitch, hop, out);
        const double f = out->data[0];
        const double confidence = aubio_pitch_get_confidence(pitch);
        Analysis a;
        a.levelDb = rms > 0 ? std::max(-120.0, 20.0 * std::log10(rms)) : -120.0;
        a.confidence = std::clamp(confidence, 0.0, 1.0);
        a.heard = f > 30.0 && a.levelDb > kSilenceDb && a.confidence > 0.85;
        if (a.heard) {
            a.frequency = f;
            if (referenceHz > 0) {
                a.hasBeat = true;
                a.beatHz = f - referenceHz;
            }
        }
        latest = a;
    }
};

PitchAnalyser::PitchAnalyser(double sampleRate) : d(std::make_unique<Private>())
{
    d->rate = sampleRate;
    d->hop = new_fvec(kHop);
    d->out = new_fvec(1);
    d->open();
}

PitchAnalyser::~PitchAnalyser() = default;

void PitchAnalyser::setReference(double frequencyHz, std::vector<float>, double)
{
    d->referenceHz = frequencyHz;
}

void PitchAnalyser::clearReference()
{
    d->referenceHz = 0;
}

void PitchAnalyser::setTarget(double frequencyHz)
{
    d->targetHz = frequencyHz;
}

void PitchAnalyser::push(const float *samples, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        d->hop->data[d->filled++] = samples[i];
        if (d->filled == kHop) {
            d->analyseHop();
            d->filled = 0;
        }
    }
}

Analysis PitchAnalyser::current() const
{
    return d->latest;
}

void PitchAnalyser::reset()
{
    d->open();
}

} // namespace tavrel::pitch
