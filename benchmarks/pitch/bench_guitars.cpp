// SPDX-License-Identifier: GPL-3.0-or-later
// The pitch analyser against aubio's pitch methods on real instruments: sampled guitars and a
// bass rendered with fluidsynth, every open string (and D2, B1) detuned by exact resampling at
// 0, -3, +0.3 and +12 cents, each at several alignments with the analysis blocks. Prints, per
// method, the relative error (detuned minus plain reading, minus the detune), the readings on a
// wrong note, the first reading, the settling time and readings in the silence after (aubio's
// methods at one alignment). Asserts nothing.
//
//   bench_guitars [--ours] [--instrument NAME] [--string NAME] [--verbose] [--trace]
#include "guitarcases.h"
#include "pitchcases.h"

#include <aubio/aubio.h>

#include <QCoreApplication>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>

using namespace tavrel;
using namespace tavrel::guitarcases;

namespace {

constexpr double kLead = 0.3;
constexpr double kHeld = 2.5;
constexpr double kTotal = 4.5;
constexpr double kQuietFrom = kLead + kHeld + 1.0;
constexpr double kDetunes[] = {0, -3, 0.3, 12};
constexpr std::size_t kAlignments[] = {330, 0, 160};

// Plain aubio as a tuner would use it: one estimate per hop, confidence where the method gives one.
class AubioAnalyser
{
public:
    AubioAnalyser(const char *method, double rate)
        : m_useConfidence(std::strcmp(method, "yin") == 0 || std::strcmp(method, "yinfast") == 0)
    {
        m_pitch = new_aubio_pitch(method, 2048, kHop, static_cast<uint_t>(rate));
        aubio_pitch_set_unit(m_pitch, "Hz");
        aubio_pitch_set_silence(m_pitch, -70);
        m_hop = new_fvec(kHop);
        m_out = new_fvec(1);
    }
    ~AubioAnalyser()
    {
        del_aubio_pitch(m_pitch);
        del_fvec(m_hop);
        del_fvec(m_out);
    }
    AubioAnalyser(const AubioAnalyser &) = delete;
    AubioAnalyser &operator=(const AubioAnalyser &) = delete;
    void push(const float *x, std::size_t n)
    {
        for (std::size_t i = 0; i < n; ++i) {
            m_hop->data[m_filled++] = x[i];
            if (m_filled == kHop) {
                m_filled = 0;
                aubio_pitch_do(m_pitch, m_hop, m_out);
                const double f = m_out->data[0];
                m_last = {};
                if (f > 55 && f < 1500 && (!m_useConfidence || aubio_pitch_get_confidence(m_pitch) > 0.5)) {
                    m_last.heard = true;
                    m_last.frequency = f;
                }
            }
        }
    }
    pitch::Analysis current() const { return m_last; }

private:
    static constexpr uint_t kHop = 512;
    aubio_pitch_t *m_pitch = nullptr;
    fvec_t *m_hop = nullptr;
    fvec_t *m_out = nullptr;
    uint_t m_filled = 0;
    bool m_useConfidence;
    pitch::Analysis m_last;
};

using Feed = std::function<std::vector<pitchcases::Reading>(const std::vector<float> &)>;

struct Method
{
    std::string name;
    Feed feed;
};

std::vector<Method> methods(bool oursOnly)
{
    std::vector<Method> list{{"tavrel", [](const std::vector<float> &x) {
                                  pitch::PitchAnalyser a(kRate);
                                  return pitchcases::feed(a, x, kRate);
                              }}};
    if (oursOnly)
        return list;
    for (const char *m : {"yinfast", "yin", "yinfft", "mcomb", "fcomb", "schmitt", "specacf"})
        list.push_back({m, [m](const std::vector<float> &x) {
                            AubioAnalyser a(m, kRate);
                            return pitchcases::feed(a, x, kRate);
                        }});
    return list;
}

struct Totals
{
    int rows = 0;
    int unread = 0;    // rows with no settled reading
    int wrongRows = 0; // rows with any reading on a wrong note
    int wrongReadings = 0;
    int slowFirst = 0;         // first reading later than 250 ms
    int afterRows = 0;         // rows with readings in the silence after
    double worstRelative = 0;  // median over the last second of a row
    double worstPointwise = 0; // any one reading of the last second
    double sumRelative = 0;
    int relativeCount = 0;
    double worstSpread = 0;
    std::vector<double> firstMs, settleMs;
    std::vector<double> relSettleMs; // detuned rows: from when on the detune is read within 0.1 cent
    int relNever = 0;                // detuned rows in which it is not by the note's end
    std::vector<double> firstOff;    // |first reading - the row's last-second median|, cents
};

double median(std::vector<double> v)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double maxOf(const std::vector<double> &v) { return v.empty() ? NAN : *std::max_element(v.begin(), v.end()); }

// Clean and steel strings through an overdrive of our own, against the clean string's readings at
// the same moments (ours only: the overdrive moves no pitch, and aubio's methods have no way to
// say they cannot read): readings shown from 0.6 s after the pluck to the key's release, how many
// of them lie more than 0.5 cent off the clean string's, the worst, readings on a wrong note, and
// hops in which nothing is shown while the clean string is read, with and without a reason.
void printOverdriven(const QString &onlyInstrument, const QString &onlyString, bool verbose)
{
    int rows = 0, shown = 0, off = 0, wrong = 0, withheld = 0, silent = 0;
    double worst = 0;
    for (const char *name : {"clean", "steel"}) {
        if (!onlyInstrument.isEmpty() && onlyInstrument != QLatin1String(name))
            continue;
        const Instrument *ins = instrument(QLatin1String(name));
        for (const OpenString &s : openStrings()) {
            if (!onlyString.isEmpty() && onlyString != QLatin1String(s.name))
                continue;
            const std::vector<float> plain = renderNote(*ins, s.midi, kLead, kHeld, kTotal);
            if (plain.empty())
                continue;
            const std::vector<float> driven = overdriven(plain);
            for (std::size_t shift : kAlignments) {
                const double start = kLead + static_cast<double>(shift) / kRate;
                pitch::PitchAnalyser a(kRate), b(kRate);
                const auto clean = pitchcases::feed(a, delayed(plain, shift), kRate);
                const auto readings = pitchcases::feed(b, delayed(driven, shift), kRate);
                ++rows;
                const Judged j = judge(readings, equalTempered(s.midi), start, start + kHeld, kQuietFrom);
                wrong += j.wrong;
                int rowShown = 0, rowOff = 0;
                double rowWorst = 0;
                for (std::size_t i = 0; i < readings.size() && i < clean.size(); ++i) {
                    const auto &r = readings[i];
                    if (r.t < start + 0.6 || r.t >= start + kHeld)
                        continue;
                    if (!r.heard) {
                        if (clean[i].heard)
                            ++(r.withheld == pitch::Analysis::Withheld::None ? silent : withheld);
                        continue;
                    }
                    ++rowShown;
                    if (!clean[i].heard)
                        continue;
                    const double c = std::abs(1200 * std::log2(r.frequency / clean[i].frequency));
                    rowOff += c > 0.5;
                    rowWorst = std::max(rowWorst, c);
                }
                shown += rowShown;
                off += rowOff;
                worst = std::max(worst, rowWorst);
                if (verbose)
                    std::printf(
                        "overdriven %-6s %s @%3zu: shown %3d, off by > 0.5 c %3d, worst %7.2f c, wrong %3d\n",
                        name, s.name, shift, rowShown, rowOff, rowWorst, j.wrong);
            }
        }
    }
    std::printf("\noverdriven (tanh, 30 dB) clean and steel strings, ours: %d rows, %d readings shown from 0.6 s, "
                "%d of them more than 0.5 cent off the clean string's (worst %.2f cent), %d on a wrong note; "
                "while the clean string is read, %d hops withheld with a reason, %d without\n",
                rows, shown, off, worst, wrong, withheld, silent);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    bool oursOnly = false, verbose = false, trace = false;
    QString onlyInstrument, onlyString;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--ours"))
            oursOnly = true;
        else if (!std::strcmp(argv[i], "--verbose"))
            verbose = true;
        else if (!std::strcmp(argv[i], "--trace"))
            trace = verbose = true;
        else if (!std::strcmp(argv[i], "--instrument") && i + 1 < argc)
            onlyInstrument = QString::fromLocal8Bit(argv[++i]);
        else if (!std::strcmp(argv[i], "--string") && i + 1 < argc)
            onlyString = QString::fromLocal8Bit(argv[++i]);
    }
    const auto list = methods(oursOnly);
    std::vector<Totals> totals(list.size());
    std::map<std::string, Totals> oursBy; // per instrument
    for (const Instrument &ins : instruments()) {
        if (!onlyInstrument.isEmpty() && onlyInstrument != QLatin1String(ins.name))
            continue;
        for (const OpenString &s : openStrings()) {
            if (!onlyString.isEmpty() && onlyString != QLatin1String(s.name))
                continue;
            const std::vector<float> plain = renderNote(ins, s.midi, kLead, kHeld, kTotal);
            if (plain.empty()) {
                std::printf("%s %s: %s\n", ins.name, s.name, qPrintable(renderError()));
                continue;
            }
            for (std::size_t m = 0; m < list.size(); ++m) {
                Totals &t = totals[m];
                for (std::size_t shift : kAlignments) {
                    // aubio's methods at one alignment: they take no decision from the attack.
                    if (m > 0 && shift != kAlignments[0])
                        continue;
                    const double start = kLead + static_cast<double>(shift) / kRate;
                    std::vector<pitchcases::Reading> plainReadings;
                    for (double cents : kDetunes) {
                        double exact = 0;
                        const std::vector<float> x = delayed(cents == 0 ? plain : detune(plain, cents, &exact),
                                                             shift);
                        const double noteHz = equalTempered(s.midi) * std::exp2(exact / 1200);
                        const auto readings = list[m].feed(x);
                        if (trace && shift == 0 && cents == 0)
                            for (std::size_t i = 0; i < readings.size(); i += 5)
                                std::printf("  %.2f s %s %.3f c\n", readings[i].t,
                                            readings[i].heard ? "heard" : "-",
                                            readings[i].heard ? 1200 * std::log2(readings[i].frequency / noteHz)
                                                              : 0.0);
                        const double end = start + kHeld * std::exp2(-exact / 1200);
                        const Judged j = judge(readings, noteHz, start, end, kQuietFrom);
                        ++t.rows;
                        t.wrongReadings += j.wrong;
                        t.wrongRows += j.wrong > 0;
                        t.afterRows += j.after > 0;
                        if (j.firstMs < 0 || j.firstMs > 250)
                            ++t.slowFirst;
                        if (j.firstMs >= 0)
                            t.firstMs.push_back(j.firstMs);
                        Relative rel;
                        double relSettle = -1;
                        if (cents == 0) {
                            plainReadings = readings;
                        } else {
                            rel = relative(readings, plainReadings, exact, end - 1.0, end);
                            relSettle = relativeSettleMs(readings, plainReadings, exact, start, end, 0.1);
                            for (Totals *into : {&t, m == 0 ? &oursBy[ins.name] : nullptr}) {
                                if (!into)
                                    continue;
                                if (relSettle >= 0)
                                    into->relSettleMs.push_back(relSettle);
                                else
                                    ++into->relNever;
                            }
                        }
                        if (j.settledHz > 0 && j.firstMs >= 0)
                            for (const auto &r : readings)
                                if (r.heard && r.t >= start) {
                                    t.firstOff.push_back(std::abs(1200 * std::log2(r.frequency / j.settledHz)));
                                    break;
                                }
                        if (j.settledHz > 0 && j.missing < 20) {
                            t.settleMs.push_back(j.settleMs);
                            t.worstSpread = std::max(t.worstSpread, j.spreadCents);
                            if (rel.compared > 20) {
                                t.worstRelative = std::max(t.worstRelative, std::abs(rel.median));
                                t.worstPointwise = std::max(t.worstPointwise, rel.worst);
                                t.sumRelative += std::abs(rel.median);
                                ++t.relativeCount;
                            }
                        } else {
                            ++t.unread;
                        }
                        if (verbose)
                            std::printf(
                                "%-8s %-11s %s %+5.1f c @%3zu: first %4.0f ms, settle %5.0f ms, wrong %3d, "
                                "missing %3d, spread %6.3f c, relative %+7.3f c (worst %6.3f, within 0.1 c "
                                "from %5.0f ms), after %d, at %+.2f c\n",
                                list[m].name.c_str(), ins.name, s.name, cents, shift, j.firstMs, j.settleMs,
                                j.wrong, j.missing, j.spreadCents, rel.median, rel.worst, relSettle, j.after,
                                j.settledHz > 0 ? 1200 * std::log2(j.settledHz / noteHz) : NAN);
                    }
                }
            }
        }
    }
    // settle: to the last reading off the row's own last-second median by 0.1 cent (the samples'
    // own pitch drifts by cents to the end); rel-settle: from when on the detuned row's readings
    // follow the plain row's within 0.1 cent of the detune (the instrument's own glide cancels).
    std::printf("\n%-8s %5s %7s %9s %9s %8s %8s %9s %9s %9s %9s %8s %9s %9s %9s %9s %11s %11s\n", "method", "rows", "unread",
                "wrongrows", "wrongreads", "first>250", "after", "first-med", "first-max", "settle-med", "rel-worst",
                "rel-mean", "rel-point", "relset-med", "relset-max", "relset-no", "1st-off-med", "1st-off-max");
    for (std::size_t m = 0; m < list.size(); ++m) {
        const Totals &t = totals[m];
        std::printf("%-8s %5d %7d %9d %9d %8d %8d %9.0f %9.0f %9.0f %9.3f %8.3f %9.3f %9.0f %9.0f %9d %11.2f %11.2f\n",
                    list[m].name.c_str(), t.rows, t.unread, t.wrongRows, t.wrongReadings, t.slowFirst, t.afterRows,
                    median(t.firstMs), maxOf(t.firstMs), median(t.settleMs), t.worstRelative,
                    t.relativeCount ? t.sumRelative / t.relativeCount : NAN, t.worstPointwise,
                    median(t.relSettleMs), maxOf(t.relSettleMs), t.relNever, median(t.firstOff), maxOf(t.firstOff));
    }
    std::printf("\nours, detuned rows per instrument: the detune read within 0.1 cent from (ms after the note's "
                "start), median and largest, and rows in which it never is\n");
    for (const auto &[name, t] : oursBy)
        std::printf("  %-11s %5.0f %5.0f %3d of %zu\n", name.c_str(), median(t.relSettleMs), maxOf(t.relSettleMs),
                    t.relNever, t.relSettleMs.size() + static_cast<std::size_t>(t.relNever));
    if (onlyInstrument.isEmpty() || onlyInstrument == QLatin1String("clean")
        || onlyInstrument == QLatin1String("steel"))
        printOverdriven(onlyInstrument, onlyString, verbose);
    return 0;
}
