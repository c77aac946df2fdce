// SPDX-License-Identifier: GPL-3.0-or-later
#include "tonesynth.h"

#include "dsp/filters.h"
#include "hammeredstring.h"
#include "pluckedstring.h"

#include "tuning/tuning.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace tavrel::synth {

using tuning::Family;
using tuning::ToneId;

namespace {

// All tones get the same loudness (BS.1770 weighting over the first 1.5 s,
// where the listener compares them), unless that would lift a peak above the
// ceiling.
constexpr double kLoudnessDb = -18.0;
constexpr double kLoudnessSeconds = 1.5;
constexpr double kPeakCeilingDb = -1.5;
constexpr double kFadeInSeconds = 0.001;
constexpr double kFadeOutSeconds = 0.35;
constexpr int kSilentTail = 48;           // exact zeros at the loop point
constexpr double kPitchTolerance = 0.001; // cent

// 0 for the 6th string (E2) ... 1 for the 1st (E4).
double stringPosition(int string) { return (6 - string) / 5.0; }

double lerp(double low, double high, double u) { return low + (high - low) * u; }

std::uint64_t seedFor(ToneId id)
{
    return 0x7A5E1000u + static_cast<std::uint64_t>(id.string) * 16u + static_cast<std::uint64_t>(id.family);
}

// Steel-string flat-top: a pluck over the sound hole, a few body modes.
std::vector<double> acoustic(ToneId id, double f)
{
    const double u = stringPosition(id.string);
    PluckParams p;
    p.t60Fundamental = lerp(7.0, 4.5, u);
    p.t60High = 1.8;
    p.highFrequency = 1000;
    p.pluckPosition = 0.18;
    p.pickCutoff = 4000;
    p.noiseLevel = 0.05;
    p.seed = seedFor(id);
    std::vector<double> x = renderPluckedString(p, f, kSampleRate, kToneFrames);

    // Body: little radiation below the air (Helmholtz) mode, the air mode and
    // the main top-plate modes, some presence, and the top's weak radiation
    // of the highest partials.
    std::array<dsp::Biquad, 6> body = {
        dsp::Biquad::highPassButterworth(kSampleRate, 70), dsp::Biquad::peaking(kSampleRate, 100, 5.0, 6.0),
        dsp::Biquad::peaking(kSampleRate, 205, 8.0, 6.0),  dsp::Biquad::peaking(kSampleRate, 400, 4.0, 4.0),
        dsp::Biquad::peaking(kSampleRate, 2500, 1.0, 3.0), dsp::Biquad::highShelf(kSampleRate, 7000, -9.0),
    };
    for (double &s : x)
        for (dsp::Biquad &b : body)
            s = b.process(s);
    return x;
}

// Solid body with a single-coil pickup near the bridge.
std::vector<double> electric(ToneId id, double f)
{
    const double u = stringPosition(id.string);
    PluckParams p;
    p.t60Fundamental = lerp(16.0, 11.0, u);
    p.t60High = 3.0;
    p.highFrequency = 2000;
    p.pluckPosition = 0.11;
    p.pickCutoff = 8000;
    p.noiseLevel = 0.03;
    p.seed = seedFor(id);
    std::vector<double> x = renderPluckedString(p, f, kSampleRate, kToneFrames);

    // The pickup hears the string at its own place: a comb with notches at the
    // harmonics that have a node there; its coil resonates with the cable.
    const double pickupPosition = 0.12;
    const int comb = std::max(1, static_cast<int>(std::lround(pickupPosition * kSampleRate / f)));
    std::vector<double> y(x.size(), 0.0);
    dsp::Biquad coil = dsp::Biquad::lowPass(kSampleRate, 3800, 2.2);
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double delayed = i >= static_cast<std::size_t>(comb) ? x[i - static_cast<std::size_t>(comb)] : 0.0;
        y[i] = coil.process(x[i] - delayed);
    }
    return y;
}

// Grand piano course of three strings. A YIN tuner weighs each partial by its
// power times the square of its number, so the stretched upper partials pull
// its reading sharp for as long as they sound. Here they make the bright blow
// and die away within a few tenths of a second, in both decay stages (the
// higher the partial, the faster); the prompt sound of the first partial
// gives way to the aftersound early too. From about half a second on, the
// tone is ruled by the first partial and keeps its period at the nominal
// pitch, at the start of the pluck as at its end.
std::vector<double> piano(ToneId id, double f)
{
    const double u = stringPosition(id.string);
    HammerParams p;
    p.inharmonicity = std::array<double, 6>{2.2e-4, 1.8e-4, 1.5e-4, 1.25e-4, 1.1e-4, 1.0e-4}[id.string - 1];
    p.strikePosition = 0.125;
    p.hammerCutoff = lerp(1800, 3000, u);
    p.radiationCorner = 60;
    p.spectralSlope = 0.75;
    p.promptT60 = 3.0;
    p.aftersoundT60 = 20.0;
    p.aftersoundLevel = 0.3;
    p.promptSpread = 3.0;
    p.aftersoundSpread = 12.0;
    p.decayCeiling = 40.0;
    p.unisonCents = 0.5;
    p.unisonLevel = 0.35;
    p.attackSeconds = lerp(0.002, 0.0015, u);
    p.thumpLevel = 0.04;
    p.seed = seedFor(id);
    // Away from its standard note, at the frequencies of the other tunings and pitch standards, a
    // string's prompt sound fades twice as fast: on some of the low strings the slow prompt would
    // otherwise hold the first second a tenth of a cent sharp of the rest of the pluck. The
    // standard tones are left as they are.
    if (std::abs(f / tuning::Tuning::standard().frequency(id.string) - 1.0) > 0.001)
        p.promptT60 *= 0.5;
    return renderHammeredString(p, f, kSampleRate, kToneFrames);
}

std::vector<float> finish(std::vector<double> x)
{
    // Remove any DC (a linear filter: the partials keep their frequencies).
    dsp::Biquad dc = dsp::Biquad::highPassButterworth(kSampleRate, 20.0);
    for (double &s : x)
        s = dc.process(s);

    const int fadeIn = static_cast<int>(kFadeInSeconds * kSampleRate);
    for (int i = 0; i < fadeIn; ++i)
        x[static_cast<std::size_t>(i)] *= 0.5 - 0.5 * std::cos(std::numbers::pi * i / fadeIn);
    const int end = kToneFrames - kSilentTail;
    const int fadeOut = static_cast<int>(kFadeOutSeconds * kSampleRate);
    for (int i = 0; i < kToneFrames; ++i) {
        double gain = 1.0;
        if (i >= end)
            gain = 0.0;
        else if (i > end - fadeOut)
            gain = 0.5 - 0.5 * std::cos(std::numbers::pi * (end - i) / fadeOut);
        x[static_cast<std::size_t>(i)] *= gain;
    }

    double peak = 0.0;
    for (double s : x)
        peak = std::max(peak, std::abs(s));
    dsp::Biquad shelf = dsp::Biquad::loudnessShelf48k();
    dsp::Biquad highPass = dsp::Biquad::loudnessHighPass48k();
    const int span = static_cast<int>(kLoudnessSeconds * kSampleRate);
    double energy = 0.0;
    for (int i = 0; i < span; ++i) {
        const double weighted = highPass.process(shelf.process(x[static_cast<std::size_t>(i)]));
        energy += weighted * weighted;
    }
    const double loudness = std::sqrt(energy / span);
    double gain = loudness > 0.0 ? std::pow(10.0, kLoudnessDb / 20.0) / loudness : 0.0;
    if (peak * gain > std::pow(10.0, kPeakCeilingDb / 20.0))
        gain = std::pow(10.0, kPeakCeilingDb / 20.0) / peak;
    std::vector<float> out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
        out[i] = static_cast<float>(x[i] * gain);
    return out;
}

// Reads the pitch windows of a tone's track into `windowPitch`; returns where the middle of their
// spread lies from `nominal`, in cents.
double readWindows(const std::vector<PitchFrame> &track, ToneId id, double nominal,
                   std::vector<double> &windowPitch)
{
    windowPitch.clear();
    double low = 0.0;
    double high = 0.0;
    for (double start : pitchWindowStarts()) {
        const double pitch = medianPitch(track, start, start + kPitchWindowSeconds);
        if (pitch <= 0.0)
            throw std::runtime_error("tone " + tuning::toneKey(id) + " has no pitch");
        const double cents = tuning::centsBetween(pitch, nominal);
        low = windowPitch.empty() ? cents : std::min(low, cents);
        high = windowPitch.empty() ? cents : std::max(high, cents);
        windowPitch.push_back(pitch);
    }
    return 0.5 * (low + high);
}

} // namespace

std::vector<float> renderSamples(ToneId id, double f)
{
    switch (id.family) {
    case Family::Acoustic:
        return finish(acoustic(id, f));
    case Family::Electric:
        return finish(electric(id, f));
    case Family::Piano:
        return finish(piano(id, f));
    }
    throw std::invalid_argument("unknown family");
}

RenderedTone renderTone(ToneId id) { return renderTone(id, tuning::Tuning::standard().frequency(id.string)); }

RenderedTone renderTone(ToneId id, double frequencyHz)
{
    // The string models are tuned exactly by construction; what a YIN tuner
    // reads from a decaying, and for the piano stretched, tone lies slightly
    // above, the more so the more upper partials still sound. Retune until
    // the readings of the pitch windows are centred on the nominal pitch.
    if (!(frequencyHz > 0.0) || !std::isfinite(frequencyHz))
        throw std::invalid_argument("tone frequency must be positive");
    const double nominal = frequencyHz;
    RenderedTone tone;
    tone.partialFrequency = nominal;
    for (int pass = 0; pass < 4; ++pass) {
        tone.samples = renderSamples(id, tone.partialFrequency);
        tone.passes = pass + 1;
        const std::vector<PitchFrame> track = yinPitchTrack(tone.samples, kSampleRate);
        tone.measuredPitch = medianPitch(track, 0.0, double(kToneFrames) / kSampleRate);
        const double centre = readWindows(track, id, nominal, tone.windowPitch);
        if (std::abs(centre) < kPitchTolerance)
            break;
        tone.partialFrequency *= std::pow(2.0, -centre / 1200.0);
    }
    return tone;
}

RenderedTone makeTone(ToneId id, double frequencyHz)
{
    // One reading of the pitch windows, on every other frame of the track (half the cost, and
    // the windows' medians move by thousandths of a cent), then one rendering retuned by it. The
    // retuning is a few hundredths of a cent: it moves the readings by as much and changes
    // nothing else that a second reading would see.
    if (!(frequencyHz > 0.0) || !std::isfinite(frequencyHz))
        throw std::invalid_argument("tone frequency must be positive");
    RenderedTone tone;
    tone.samples = renderSamples(id, frequencyHz);
    const std::vector<PitchFrame> track = yinPitchTrack(tone.samples, kSampleRate, 4096, 1024);
    const double centre = readWindows(track, id, frequencyHz, tone.windowPitch);
    const double retune = std::pow(2.0, -centre / 1200.0);
    tone.partialFrequency = frequencyHz * retune;
    tone.samples = renderSamples(id, tone.partialFrequency);
    for (double &pitch : tone.windowPitch)
        pitch *= retune;
    tone.measuredPitch = medianPitch(track, 0.0, double(kToneFrames) / kSampleRate) * retune;
    tone.passes = 2;
    return tone;
}

} // namespace tavrel::synth
