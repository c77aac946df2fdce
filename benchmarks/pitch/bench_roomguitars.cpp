// SPDX-License-Identifier: GPL-3.0-or-later
// Real guitars in a room: a sampled string (rendered with fluidsynth from Debian's soundfont,
// 2 cents flat by exact resampling) plucked while the tuner's reference reaches the microphone
// through a small speaker and a room, the analyser told where the loop stands. A sample's own
// pitch is not known and glides, so each reading is compared with the reading of the same string
// at the same moment with no reference at all: what is printed is what the reference adds.
// Per row:
//   shown   share of the readings from 0.6 s after each pluck that are shown
//   worst   the largest difference (cents) between a shown reading and the string's own reading
//   alone   readings shown with nothing plucked (must be none)
// Asserts nothing.
//
//   bench_roomguitars [instrument ...]   (default: steel clean nylon)

#include "guitarcases.h"
#include "pitchanalyser.h"
#include "pitchcases.h"
#include "roomcases.h"
#include "tonesynth.h"

#include <QString>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

using namespace tavrel;

namespace {

constexpr double kRate = roomcases::kRate;
constexpr double kFirstPluck = 5.0;
constexpr double kEvery = 2.9;
constexpr int kPlucks = 3;
constexpr double kTotal = kFirstPluck + kPlucks * kEvery;
constexpr int kString = 5; // A2
// A real pluck glides by cents in its first 0.35 s or so, and two fits a few ms apart read it
// cents apart: the readings are compared from this long after each pluck on.
constexpr double kSettled = 0.6;
constexpr std::size_t kLagBlocks = 4; // readings come every 10 ms

std::vector<pitchcases::Reading> analyse(const std::vector<float> &loop, const std::vector<float> &x, double f,
                                         const roomcases::Timing &timing, bool reference)
{
    pitch::PitchAnalyser analyser(kRate);
    analyser.setTarget(f);
    if (reference)
        analyser.setReference(f, loop, kRate);
    return roomcases::feedTimed(analyser, x, timing);
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<QString> names;
    for (int i = 1; i < argc; ++i)
        names.push_back(QString::fromLocal8Bit(argv[i]));
    if (names.empty())
        names = {QStringLiteral("steel"), QStringLiteral("clean"), QStringLiteral("nylon")};
    const std::vector<float> loop = synth::renderTone({kString, tuning::Family::Acoustic}).samples;
    const double f = tuning::Tuning::standard().frequency(kString);
    std::printf("A2 plucked every %.1f s from %.1f s, 2 cents flat, against the acoustic reference, told\n\n",
                kEvery, kFirstPluck);
    std::printf("%-10s %-44s %6s %6s %8s %8s\n", "", "room", "ref dB", "alone", "shown", "worst c");
    for (const QString &name : names) {
        const guitarcases::Instrument *instrument = guitarcases::instrument(name);
        if (!instrument) {
            std::printf("%s: no such instrument\n", qPrintable(name));
            continue;
        }
        std::vector<guitarcases::Note> notes;
        for (int k = 0; k < kPlucks; ++k)
            notes.push_back({45, kFirstPluck + k * kEvery, kEvery - 0.2});
        const std::vector<float> plain = guitarcases::render(*instrument, notes, kTotal);
        if (plain.empty()) {
            std::printf("%s: %s\n", qPrintable(name), qPrintable(guitarcases::renderError()));
            continue;
        }
        double exact = 0;
        std::vector<float> string = guitarcases::detune(plain, -2.0, &exact);
        string.resize(static_cast<std::size_t>(kTotal * kRate), 0.0f);
        const double stringRms = roomcases::rms(string, static_cast<std::size_t>(kFirstPluck * kRate),
                                                static_cast<std::size_t>((kFirstPluck + 1) * kRate));
        for (double rt : {0.2, 0.5}) {
            for (double ppm : {0.0, 50.0}) {
                const roomcases::Room room{rt, ppm, true, 7, 0.02};
                const roomcases::Timing timing{-2.0, ppm};
                const std::vector<float> unit = roomcases::roomReference(loop, room, -2.0, kTotal);
                const double unitRms = roomcases::rms(unit, 0, unit.size());
                const auto own = analyse(loop, string, f, timing, false);
                for (double levelDb : {-6.0, 0.0}) {
                    std::vector<float> reference(unit);
                    const double gain = std::pow(10, levelDb / 20) * stringRms / unitRms;
                    for (float &v : reference)
                        v = static_cast<float>(v * gain);
                    int alone = 0;
                    for (const auto &r : analyse(loop, reference, f, timing, true))
                        alone += r.heard;
                    std::vector<float> x(reference);
                    for (std::size_t i = 0; i < x.size() && i < string.size(); ++i)
                        x[i] += string[i];
                    const auto read = analyse(loop, x, f, timing, true);
                    int scored = 0, shown = 0;
                    double worst = 0, worstAt = 0;
                    for (std::size_t i = 0; i < read.size() && i < own.size(); ++i) {
                        const double since = std::fmod(read[i].t - kFirstPluck, kEvery);
                        if (read[i].t < kFirstPluck + kSettled || since < kSettled)
                            continue;
                        ++scored;
                        if (!read[i].heard)
                            continue;
                        ++shown;
                        // Once the room's canceller subtracts, what is analysed comes a frame later
                        // (2048 samples): the string's own reading is taken then too.
                        double apart = HUGE_VAL;
                        for (const std::size_t j : {i, i - std::min(i, kLagBlocks)}) {
                            if (own[j].heard)
                                apart = std::min(apart,
                                                 std::abs(1200 * std::log2(read[i].frequency / own[j].frequency)));
                        }
                        if (std::isfinite(apart) && apart > worst) {
                            worst = apart;
                            worstAt = read[i].t;
                        }
                    }
                    std::printf("%-10s %-44s %+6.0f %6d %6.0f %% %8.3f  (at %.2f s)\n", qPrintable(name),
                                room.name().c_str(), levelDb, alone, scored ? 100.0 * shown / scored : 0.0, worst,
                                worstAt);
                    std::fflush(stdout);
                }
            }
        }
    }
    return 0;
}
