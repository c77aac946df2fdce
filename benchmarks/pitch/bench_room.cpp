// SPDX-License-Identifier: GPL-3.0-or-later
// The reference in a room: what the analyser makes of a string plucked while the tuner's own
// reference reaches the microphone through a small speaker and a room (reverberation times 0 to
// 0.8 s), with the input's clock off the output's (0, 50, 300 ppm), the reference 6 dB below, as
// loud as, and 6 dB above the string. The analyser is driven offline, as the capture feeds it.
//
// Each row twice: as the analyser finds the loop by itself ("found"), and told where the loop
// stands by the sound server's clocks ("told": 3 ms of jitter on each timing, the microphone 20 ms
// further than the direct path), which the room's canceller works from. Per row it prints:
//   depth     how much of the reference the canceller removed at the reference's fundamental,
//             with nothing plucked (dB; for "found", speexdsp's echo canceller on the same input
//             beside it, given the played signal exactly, with a filter of 0.5 s)
//   alone     readings shown with nothing plucked (the reference alone: must be none)
//   shown     share of the readings after each pluck's first 250 ms that show the string
//   worst     the worst shown reading's error (cents) from 250 ms after the pluck on, and the
//             worst of any shown reading
//   settle    mean time from a pluck to its last reading off by more than 0.2 cent (or missing)
//   reason    share of the scored readings withheld with a reason
// Asserts nothing.
//
// Then rows in which the reference grows 6 dB louder (a volume step) while the string sounds.
//
// With --rate=44100, both devices run at that rate: the analysis at the capture's rate, the loop
// (the program's, at 48 kHz) played resampled to it.
//
//   bench_room [--rate=44100] [string 6..1]

#include "pitchanalyser.h"
#include "pitchcases.h"
#include "referencecanceller.h"
#include "roomcanceller.h"
#include "roomcases.h"
#include "tonesynth.h"

#include "dsp/resample.h"

#ifdef TAVREL_HAVE_SPEEXDSP
#include <speex/speex_echo.h>
#endif

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <random>
#include <string>
#include <vector>

using namespace tavrel;

namespace {

constexpr double kLoopRate = roomcases::kRate; // the loop as the program holds it
double deviceRate = kLoopRate;                 // the devices' (set once, from the command line)
constexpr double kTotal = 16.0;
// The first pluck: listening to the reference alone this long first (told where the loop stands,
// the room's canceller learns the room meanwhile).
constexpr double kFirstPluckFound = 1.0;
constexpr double kFirstPluckTold = 5.0;
constexpr double kEvery = 2.9;
constexpr double kDetuneCents = -2.0;
constexpr double kStep = 9.5; // s: the reference's volume step, in the second pluck (told)

// Amplitude at f over x[from, to) (Hann window).
double amplitudeAt(const std::vector<float> &x, double f, std::size_t from, std::size_t to)
{
    std::complex<double> sum{};
    double weights = 0;
    for (std::size_t i = from; i < to; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i - from) / double(to - from));
        sum += w * double(x[i]) * std::polar(1.0, -2 * std::numbers::pi * f * double(i) / deviceRate);
        weights += w;
    }
    return 2 * std::abs(sum) / weights;
}

double db(double ratio) { return 20 * std::log10(std::max(ratio, 1e-9)); }

// The canceller alone on the reference alone: depth at the fundamental over the last 4 s.
double cancellerDepth(const std::vector<float> &loop, const std::vector<float> &heard, double f)
{
    pitch::ReferenceCanceller canceller(deviceRate);
    canceller.setLoop(loop, kLoopRate, f);
    std::vector<float> out(heard);
    for (std::size_t i = 0; i < out.size(); i += 480)
        canceller.process(out.data() + i, std::min<std::size_t>(480, out.size() - i));
    const std::size_t from = out.size() - static_cast<std::size_t>(4 * deviceRate);
    return db(amplitudeAt(out, f, from, out.size()) / amplitudeAt(heard, f, from, heard.size()));
}

// speexdsp's echo canceller on the same input, told what was played (at the output's clock).
double speexDepth(const std::vector<float> &played, const std::vector<float> &heard, double f)
{
#ifndef TAVREL_HAVE_SPEEXDSP
    return NAN; // built without speexdsp
#else
    constexpr int kFrame = 480;
    SpeexEchoState *echo = speex_echo_state_init(kFrame, static_cast<int>(0.5 * deviceRate));
    int rate = static_cast<int>(deviceRate);
    speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    std::vector<float> out(heard.size(), 0.0f);
    spx_int16_t mic[kFrame], far[kFrame], res[kFrame];
    const auto pcm = [](float v) {
        return static_cast<spx_int16_t>(std::clamp(std::lround(v * 16384.0), -32768L, 32767L));
    };
    for (std::size_t at = 0; at + kFrame <= heard.size(); at += kFrame) {
        for (int i = 0; i < kFrame; ++i) {
            mic[i] = pcm(heard[at + std::size_t(i)]);
            far[i] = pcm(played[at + std::size_t(i)]);
        }
        speex_echo_cancellation(echo, mic, far, res);
        for (int i = 0; i < kFrame; ++i)
            out[at + std::size_t(i)] = float(res[i]) / 16384.0f;
    }
    speex_echo_state_destroy(echo);
    const std::size_t from = out.size() - static_cast<std::size_t>(4 * deviceRate);
    return db(amplitudeAt(out, f, from, out.size()) / amplitudeAt(heard, f, from, heard.size()));
#endif
}

// The room's canceller alone on the reference alone, told where the loop stands: depth at the
// fundamental over the last 4 s.
double roomDepth(const std::vector<float> &loop, const std::vector<float> &heard, double f,
                 const roomcases::Timing &timing)
{
    pitch::RoomCanceller canceller(deviceRate);
    canceller.setLoop(loop, kLoopRate, f);
    std::vector<float> out(heard), subtracted(heard.size());
    std::mt19937_64 random(timing.seed);
    std::uniform_real_distribution<double> jitter(-timing.jitterSeconds, timing.jitterSeconds);
    const auto block = static_cast<std::size_t>(deviceRate / 100);
    for (std::size_t i = 0; i < out.size(); i += block) {
        const double outputSeconds = double(i) / (deviceRate * (1 + timing.driftPpm * 1e-6));
        canceller.setTiming(static_cast<std::int64_t>(i),
                            (outputSeconds - timing.startSeconds + timing.errorSeconds + jitter(random))
                                * kLoopRate);
        const std::size_t n = std::min<std::size_t>(block, out.size() - i);
        canceller.process(out.data() + i, n, subtracted.data() + i);
        canceller.judge(static_cast<std::int64_t>(i + n), true);
    }
    const auto lag = static_cast<std::size_t>(canceller.lag());
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(lag));
    const std::size_t to = out.size(), from = to - static_cast<std::size_t>(4 * deviceRate);
    return db(amplitudeAt(out, f, from, to) / amplitudeAt(heard, f, from, to));
}

struct Figures
{
    int alone = 0;
    double shown = 0, reason = 0;
    double worst = 0, worstAny = 0;
    double settle = 0;
    int settledPlucks = 0, plucks = 0;
};

std::vector<pitchcases::Reading> analyse(const std::vector<float> &loop, const std::vector<float> &x, double f,
                                         const roomcases::Timing *timing)
{
    pitch::PitchAnalyser analyser(deviceRate);
    analyser.setTarget(f);
    analyser.setReference(f, loop, kLoopRate);
    return timing ? roomcases::feedTimed(analyser, x, *timing, deviceRate)
                  : pitchcases::feed(analyser, x, deviceRate);
}

Figures readString(const std::vector<float> &loop, const std::vector<float> &reference,
                   const std::vector<float> &pluck, double f, double truth, const roomcases::Timing *timing)
{
    std::vector<float> x(reference);
    pitchcases::addPlucks(x, pluck, timing ? kFirstPluckTold : kFirstPluckFound, kEvery, deviceRate);
    const auto readings = analyse(loop, x, f, timing);
    const double kFirstPluck = timing ? kFirstPluckTold : kFirstPluckFound;
    Figures g;
    int scored = 0, shown = 0, withheld = 0;
    std::vector<double> lastOff; // per pluck: time of the last reading off or missing
    for (double p = kFirstPluck; p < kTotal; p += kEvery)
        lastOff.push_back(p);
    for (const auto &r : readings) {
        if (r.t < kFirstPluck) {
            g.alone += r.heard;
            continue;
        }
        const auto k = static_cast<std::size_t>((r.t - kFirstPluck) / kEvery);
        const double since = r.t - kFirstPluck - double(k) * kEvery;
        const double error = r.heard ? 1200 * std::log2(r.frequency / truth) : 0.0;
        if (r.heard)
            g.worstAny = std::max(g.worstAny, std::abs(error));
        if (!r.heard || std::abs(error) > 0.2)
            lastOff[k] = r.t;
        if (since < 0.25)
            continue;
        ++scored;
        if (r.heard) {
            ++shown;
            g.worst = std::max(g.worst, std::abs(error));
        } else if (r.withheld != pitch::Analysis::Withheld::None) {
            ++withheld;
        }
    }
    g.shown = scored ? double(shown) / scored : 0;
    g.reason = scored ? double(withheld) / scored : 0;
    for (std::size_t k = 0; k < lastOff.size(); ++k) {
        const double pluckAt = kFirstPluck + double(k) * kEvery;
        const double end = std::min(kTotal, pluckAt + kEvery);
        if (end - pluckAt < 1.5)
            continue;
        ++g.plucks;
        if (lastOff[k] < end - 0.05) {
            g.settle += lastOff[k] - pluckAt;
            ++g.settledPlucks;
        }
    }
    if (g.settledPlucks)
        g.settle /= g.settledPlucks;
    return g;
}

int aloneReadings(const std::vector<float> &loop, const std::vector<float> &reference, double f,
                  const roomcases::Timing *timing)
{
    int heard = 0;
    for (const auto &r : analyse(loop, reference, f, timing))
        heard += r.heard;
    return heard;
}

void printRow(const char *how, const std::string &room, double levelDb, double start, double depth, double speex,
              int alone, const Figures &g)
{
    char settle[16] = "-";
    if (g.settledPlucks)
        std::snprintf(settle, sizeof settle, "%.2f s", g.settle);
    std::printf("%-6s %-44s %+6.0f %6.1f %6.1f %6.1f %6d %5.0f %% %8.3f %7.3f %7s  (%d/%d plucks settle; "
                "%.0f %% withheld with a reason)\n",
                how, room.c_str(), levelDb, start, depth, speex, alone, 100 * g.shown, g.worst, g.worstAny, settle,
                g.settledPlucks, g.plucks, 100 * g.reason);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    int string = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--rate=", 0) == 0) {
            const double rate = std::atof(arg.c_str() + 7);
            if (rate != 44100 && rate != 48000) {
                std::fprintf(stderr, "bench_room: --rate is 44100 or 48000\n");
                return 2;
            }
            deviceRate = rate;
        } else {
            string = std::clamp(std::atoi(arg.c_str()), 1, 6);
        }
    }
    const tuning::ToneId id{string, tuning::Family::Acoustic};
    const std::vector<float> loop = synth::renderTone(id).samples;
    // What the speaker plays: the loop at the devices' rate.
    const std::vector<float> sounding = deviceRate == kLoopRate
                                            ? loop
                                            : dsp::resampleLoop(loop, loop.size(), 1, kLoopRate, deviceRate);
    const double f = tuning::Tuning::standard().frequency(string);
    const double truth = pitchcases::detuned(string, kDetuneCents);
    std::vector<float> pluck = pitchcases::pluck({string, tuning::Family::Electric}, kDetuneCents);
    if (deviceRate != kLoopRate)
        pluck = pitchcases::resample(pluck, deviceRate);
    const double pluckRms = roomcases::rms(pluck, 0, static_cast<std::size_t>(deviceRate));
    std::printf("string %d (acoustic reference, electric string %+.0f c), plucks every %.1f s from %.1f s "
                "(told: from 5 s), at %.0f Hz\n\n",
                string, kDetuneCents, kEvery, kFirstPluckFound, deviceRate);
    std::printf("%-6s %-44s %6s %6s %6s %6s %6s %8s %8s %7s %7s\n", "", "room", "ref dB", "start", "depth",
                "speex", "alone", "shown", "worst c", "any c", "settle");
    for (double rt : {0.0, 0.2, 0.5, 0.8}) {
        for (double ppm : {0.0, 50.0, 300.0}) {
            for (double start : {0.0, -2.0}) {
                const roomcases::Room room{rt, ppm, true, 7, 0.02};
                const roomcases::Timing timing{start, ppm};
                const std::vector<float> unit = roomcases::roomReference(sounding, room, start, kTotal,
                                                                         deviceRate);
                roomcases::Room still = room;
                still.driftPpm = 0;
                std::vector<float> played(static_cast<std::size_t>(kTotal * deviceRate), 0.0f);
                for (std::size_t i = 0; i < played.size(); ++i) {
                    const double t = double(i) / deviceRate - start;
                    if (t >= 0)
                        played[i] = sounding[static_cast<std::size_t>(t * deviceRate) % sounding.size()];
                }
                const double unitRms = roomcases::rms(unit, 0, unit.size());
                const double depth = cancellerDepth(loop, unit, f);
                const double speex = speexDepth(played, unit, f);
                const double told = roomDepth(loop, unit, f, timing);
                for (double levelDb : {-6.0, 0.0, 6.0}) {
                    std::vector<float> reference(unit);
                    const double gain = std::pow(10, levelDb / 20) * pluckRms / unitRms;
                    for (float &v : reference)
                        v = static_cast<float>(v * gain);
                    const Figures g = readString(loop, reference, pluck, f, truth, nullptr);
                    printRow("found", room.name(), levelDb, start, depth, speex,
                             aloneReadings(loop, reference, f, nullptr) + g.alone, g);
                    const Figures t = readString(loop, reference, pluck, f, truth, &timing);
                    printRow("told", room.name(), levelDb, start, told, NAN,
                             aloneReadings(loop, reference, f, &timing) + t.alone, t);
                }
            }
        }
    }
    std::printf("\nthe reference 6 dB louder from %.1f s on (the string sounding), told where the loop stands\n",
                kStep);
    for (double rt : {0.2, 0.5}) {
        for (double ppm : {0.0, 300.0}) {
            const roomcases::Room room{rt, ppm, true, 7, 0.02};
            const roomcases::Timing timing{-2.0, ppm};
            std::vector<float> reference = roomcases::roomReference(sounding, room, -2.0, kTotal, deviceRate);
            const double gain = pluckRms / roomcases::rms(reference, 0, reference.size());
            for (std::size_t i = 0; i < reference.size(); ++i)
                reference[i] = static_cast<float>(reference[i] * gain
                                                  * (double(i) >= kStep * deviceRate ? 2.0 : 1.0));
            const Figures t = readString(loop, reference, pluck, f, truth, &timing);
            printRow("told", room.name() + ", +6 dB step", 0, -2, NAN, NAN,
                     aloneReadings(loop, reference, f, &timing), t);
        }
    }
    return 0;
}
