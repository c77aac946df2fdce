// SPDX-License-Identifier: GPL-3.0-or-later
// Real instruments for the pitch analyser: sampled guitars and a bass from Debian's soundfonts,
// played from a MIDI file written here and rendered with fluidsynth at 48 kHz. A sample's own
// tuning is unknown by a few cents, so a string is detuned by resampling the render at a known
// ratio, and what is judged is the difference between the detuned and the plain readings.
// Shared by the accuracy tests and the guitar benchmark.
#pragma once

#include <QString>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace tavrel::guitarcases {

constexpr int kRate = 48000;

struct Instrument
{
    const char *name;
    const char *soundfont; // file under /usr/share/sounds
    int program;           // General MIDI program
};

// Nylon, steel-string, jazz, clean electric, overdriven and distorted guitar, and a finger bass
// (the General MIDI set of MuseScore's soundfont; freepats comes as GUS patches, which fluidsynth
// does not read).
const std::vector<Instrument> &instruments();
const Instrument *instrument(const QString &name);

// The open strings of a guitar in standard tuning, 6th..1st, then D2 (drop D) and B1 (a
// 7-string's low B), as MIDI notes.
struct OpenString
{
    const char *name;
    int midi;
};
const std::vector<OpenString> &openStrings();
double equalTempered(int midi); // Hz, A4 = 440

struct Note
{
    int midi;
    double start;  // s
    double length; // s, key held
    int velocity = 100;
};

// The notes played on one instrument, rendered mono (the channels' mean) at kRate, `seconds`
// long. Empty when fluidsynth or the soundfont is missing or fails. Renders are kept for the
// process's life (they take a second or more each).
std::vector<float> render(const Instrument &instrument, const std::vector<Note> &notes, double seconds);
// One note from `lead` seconds on, held `held` seconds, within `seconds` in all.
std::vector<float> renderNote(const Instrument &instrument, int midi, double lead, double held, double seconds);
// Why render() gave nothing, if it did.
QString renderError();

// x played `cents` higher (band-limited resampling to a length shorter by that ratio, kept at
// kRate); `exactCents` is set to the ratio actually used (the lengths are whole frames).
std::vector<float> detune(const std::vector<float> &x, double cents, double *exactCents);

// x through an overdrive: a hard tanh curve with 30 dB of gain over x's peak, to 0.3 of full scale.
std::vector<float> overdriven(const std::vector<float> &x);

// x delayed by `samples` of silence (an alignment with the analysis blocks).
std::vector<float> delayed(const std::vector<float> &x, std::size_t samples);

// What a run of readings showed of one note played from `start` to `end` (the key let go),
// readings being (time, heard, Hz) as pitchcases::feed gives them.
struct Judged
{
    double firstMs = -1;    // from the note's start to its first reading; -1: none
    int wrong = 0;          // readings more than 50 cents from the note played
    double settledHz = 0;   // the median reading over the note's last second before its end
    double settleMs = -1;   // from the note's start to the last reading off settledHz by more than 0.1 cent
    double spreadCents = 0; // largest minus smallest reading over the last second
    int missing = 0;        // hops of the last second without a reading
    int after = 0;          // readings from `quietFrom` on (the note died away)
};
template <class Reading>
Judged judge(const std::vector<Reading> &readings, double noteHz, double start, double end, double quietFrom)
{
    Judged j;
    std::vector<double> last;
    double lo = 1e9, hi = -1e9;
    for (const Reading &r : readings) {
        if (r.t < start)
            continue;
        if (r.heard && j.firstMs < 0 && r.t < end)
            j.firstMs = 1000 * (r.t - start);
        if (r.heard && std::abs(1200 * std::log2(r.frequency / noteHz)) > 50)
            ++j.wrong;
        if (r.t >= quietFrom)
            j.after += r.heard;
        if (r.t >= end - 1.0 && r.t < end) {
            if (!r.heard) {
                ++j.missing;
                continue;
            }
            const double c = 1200 * std::log2(r.frequency / noteHz);
            last.push_back(r.frequency);
            lo = std::min(lo, c);
            hi = std::max(hi, c);
        }
    }
    if (last.empty())
        return j;
    std::nth_element(last.begin(), last.begin() + static_cast<std::ptrdiff_t>(last.size() / 2), last.end());
    j.settledHz = last[last.size() / 2];
    j.spreadCents = hi - lo;
    for (const Reading &r : readings)
        if (r.t >= start && r.t < end && (!r.heard || std::abs(1200 * std::log2(r.frequency / j.settledHz)) > 0.1))
            j.settleMs = 1000 * (r.t - start);
    return j;
}

// How far readings of x detuned by `cents` lie from the readings of x itself, less `cents`, at
// the same moments of the note (the detuned note runs faster by the ratio): the median and the
// largest such difference over [from, to) of the detuned readings, in cents. A sample's own pitch
// glides and wavers: only the difference tells how well the detune was read.
struct Relative
{
    double median = NAN;
    double worst = NAN;
    int compared = 0;
};
template <class Reading>
Relative relative(const std::vector<Reading> &detuned, const std::vector<Reading> &plain, double cents,
                  double from, double to)
{
    Relative r;
    std::vector<double> d;
    const double ratio = std::exp2(cents / 1200);
    double worst = 0;
    for (const Reading &a : detuned) {
        if (a.t < from || a.t >= to || !a.heard)
            continue;
        const double t = a.t * ratio;
        const auto it = std::lower_bound(plain.begin(), plain.end(), t,
                                         [](const Reading &p, double when) { return p.t < when; });
        if (it == plain.end() || it == plain.begin() || !it->heard || !std::prev(it)->heard)
            continue;
        const Reading &p0 = *std::prev(it), &p1 = *it;
        const double u = (t - p0.t) / (p1.t - p0.t);
        const double plainHz = p0.frequency + u * (p1.frequency - p0.frequency);
        const double e = 1200 * std::log2(a.frequency / plainHz) - cents;
        d.push_back(e);
        worst = std::max(worst, std::abs(e));
    }
    if (d.empty())
        return r;
    r.compared = static_cast<int>(d.size());
    r.worst = worst;
    std::nth_element(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(d.size() / 2), d.end());
    r.median = d[d.size() / 2];
    return r;
}

// From when on readings of x detuned by `cents` follow the readings of x itself at the same
// moments (as relative() compares them) within `toleranceCents` of the detune, up to `to`: ms from
// `start`, each reading of the detuned note in [start, to) that has one of x to compare with
// counting (a hop without a reading is no wrong one); -1 when none or the last one is not.
template <class Reading>
double relativeSettleMs(const std::vector<Reading> &detuned, const std::vector<Reading> &plain, double cents,
                        double start, double to, double toleranceCents)
{
    const double ratio = std::exp2(cents / 1200);
    double settledFrom = -1;
    for (const Reading &a : detuned) {
        if (a.t < start || a.t >= to)
            continue;
        const double t = a.t * ratio;
        const auto it = std::lower_bound(plain.begin(), plain.end(), t,
                                         [](const Reading &p, double when) { return p.t < when; });
        if (!a.heard || it == plain.end() || it == plain.begin() || !it->heard || !std::prev(it)->heard)
            continue;
        const Reading &p0 = *std::prev(it), &p1 = *it;
        const double u = (t - p0.t) / (p1.t - p0.t);
        const double plainHz = p0.frequency + u * (p1.frequency - p0.frequency);
        if (std::abs(1200 * std::log2(a.frequency / plainHz) - cents) > toleranceCents)
            settledFrom = -1;
        else if (settledFrom < 0)
            settledFrom = a.t;
    }
    return settledFrom < 0 ? -1 : 1000 * (settledFrom - start);
}

// The MIDI file itself (format 0, one millisecond a tick), for inspection.
QByteArray midiFile(int program, const std::vector<Note> &notes);

} // namespace tavrel::guitarcases
