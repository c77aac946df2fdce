// SPDX-License-Identifier: GPL-3.0-or-later
// The pitch analyser against plain aubio (yin, yinfast, yinfft) on the same
// inputs: the synthesiser's strings detuned, with noise, with the reference
// tone playing into the microphone. Prints accuracy, settling time, jitter and
// the CPU time per second of audio. Asserts nothing.
//
//   bench_pitch [--quick]
#include "pitchcases.h"

#include <aubio/aubio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>

using namespace tavrel;
using namespace tavrel::pitchcases;

namespace {

// Plain aubio, as a tuner would use it: one estimate per hop.
class AubioAnalyser
{
public:
    // Both yin and yinfast must also pass a confidence gate in push(). The aubio objects created
    // here live until the destructor, and push() reuses them for each hop.
    AubioAnalyser(const char *method, double rate)
        : m_useConfidence(std::strcmp(method, "yinfft") != 0)
    {
        m_pitch = new_aubio_pitch(method, kBuffer, kHop, static_cast<uint_t>(rate));
        aubio_pitch_set_unit(m_pitch, "Hz");
        // A hop quieter than -70 dB makes aubio report 0 Hz, which the 60 Hz floor in push() then
        // turns into "not heard".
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
    // Only the frequency is kept, for the beat. The loop's samples are dropped because aubio has
    // nothing to cancel them with, so in reference mode it reads string and tone mixed.
    void setReference(double f, std::vector<float>, double) { m_reference = f; }
    // Gathers samples until a hop is full, then makes one estimate. m_filled survives between
    // calls, so blocks need not divide 512: after a push of 960 samples one estimate is made and
    // 448 samples wait for the next call.
    void push(const float *x, std::size_t n)
    {
        for (std::size_t i = 0; i < n; ++i) {
            m_hop->data[m_filled++] = x[i];
            if (m_filled == kHop) {
                m_filled = 0;
                aubio_pitch_do(m_pitch, m_hop, m_out);
                const double f = m_out->data[0];
                const double confidence = aubio_pitch_get_confidence(m_pitch);
                // Cleared before the gate, so a rejected hop reads as not heard instead of
                // repeating the previous pitch.
                m_last = {};
                // aubio 0.4.9 gives yinfft no confidence (always 0): its silence gate alone decides.
                if (f > 60 && (!m_useConfidence || confidence > 0.5)) {
                    m_last.heard = true;
                    m_last.frequency = f;
                    m_last.confidence = confidence;
                    if (m_reference > 0) {
                        m_last.hasBeat = true;
                        // Signed, negative when the string is flat: 2 cents under a 110 Hz
                        // reference gives about -0.127 Hz.
                        m_last.beatHz = f - m_reference;
                    }
                }
            }
        }
    }
    pitch::Analysis current() const { return m_last; }

private:
    // At 48 kHz this is 85 ms, about five periods at the 60 Hz floor, and a new estimate comes
    // every 10.7 ms.
    static constexpr uint_t kBuffer = 4096;
    static constexpr uint_t kHop = 512;
    aubio_pitch_t *m_pitch;
    fvec_t *m_hop;
    fvec_t *m_out;
    bool m_useConfidence;
    uint_t m_filled = 0;
    double m_reference = 0;
    pitch::Analysis m_last;
};

struct Method
{
    std::string name;
    // Each call builds its own analyser, so no state passes from one case to the next. A null loop
    // means no reference, and referenceHz is then ignored.
    std::function<std::vector<Reading>(const std::vector<float> &, double rate, const std::vector<float> *loop,
                                       double referenceHz)>
        run;
};

// Works for any analyser with the interface feed() needs plus setReference(). The reference is set
// before the first sample goes in. The loop is declared at kRate even when the input runs at
// another rate.
template <class A>
std::vector<Reading> runWith(A &analyser, const std::vector<float> &x, double rate, const std::vector<float> *loop,
                             double referenceHz)
{
    if (loop)
        analyser.setReference(referenceHz, *loop, kRate);
    return feed(analyser, x, rate);
}

std::vector<Method> methods()
{
    std::vector<Method> m;
    m.push_back(
        {"tavrel", [](const std::vector<float> &x, double rate, const std::vector<float> *loop, double ref) {
             pitch::PitchAnalyser a(rate);
             return runWith(a, x, rate, loop, ref);
         }});
    for (const char *name : {"yin", "yinfast", "yinfft"}) {
        // The lambda captures only the pointer, which stays valid because it points to a string
        // literal. The prefixed name is the key into the result tables.
        m.push_back({std::string("aubio ") + name,
                     [name](const std::vector<float> &x, double rate, const std::vector<float> *loop, double ref) {
                         AubioAnalyser a(name, rate);
                         return runWith(a, x, rate, loop, ref);
                     }});
    }
    return m;
}

// CPU time of the whole process, all threads included, so waiting for other processes does not
// count. Only differences between two calls mean anything.
double cpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

struct Tally
{
    double worst = 0;
    std::string worstCase;
    double worstSettle = 0;
    std::vector<double> settles;
    double worstJitter = 0;
    int missing = 0;
    int wrongNote = 0;
    int cases = 0;
    int failed = 0; // outside the tolerance
    double audioSeconds = 0;
    double cpu = 0;

    void add(const Score &s, const std::string &name, double tolerance)
    {
        ++cases;
        // Strictly greater, so the first case to reach the worst value keeps its name. Once an
        // infinite error is stored, no later case replaces it.
        if (s.worstCents > worst) {
            worst = s.worstCents;
            worstCase = name;
        }
        worstSettle = std::max(worstSettle, s.settleMs);
        settles.push_back(s.settleMs);
        worstJitter = std::max(worstJitter, s.jitterCents);
        missing += s.missing;
        wrongNote += s.wrongNote;
        // Written as a negated <= so that a NaN error counts as failed too, as does an infinite
        // one.
        if (!(s.worstCents <= tolerance))
            ++failed;
    }
    // Sorts the stored times in place. With an even count it takes the upper of the middle two:
    // 10, 20, 30, 40 gives 30. Kinds that never went through add() have no times and show 0.
    double medianSettle()
    {
        if (settles.empty())
            return 0;
        std::sort(settles.begin(), settles.end());
        return settles[settles.size() / 2];
    }
};

const char *familyName(tuning::Family f)
{
    return f == tuning::Family::Acoustic ? "acoustic" : f == tuning::Family::Electric ? "electric" : "piano";
}

} // namespace

int main(int argc, char **argv)
{
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    // The quick set holds exactly the detunings that also get the noisy and 44.1 kHz inputs below,
    // so a quick run still covers each kind of input.
    const std::vector<double> offsets = quick ? std::vector<double>{0, -2, 45}
                                              : std::vector<double>{0, 0.3, -0.3, 2, -2, 15, -15, 45, -45};
    const auto all = methods();
    std::map<std::string, std::map<std::string, Tally>> table; // kind -> method -> tally
    std::vector<std::string> kinds;
    // Remembers kinds in the order they first appear, for printing. The map alone would list them
    // alphabetically.
    auto kindIndex = [&](const std::string &k) {
        if (std::find(kinds.begin(), kinds.end(), k) == kinds.end())
            kinds.push_back(k);
    };

    constexpr double kLead = 0.3, kUntil = 2.3;
    for (tuning::ToneId id : tuning::allTones()) {
        for (double cents : offsets) {
            const std::vector<float> one = pluck(id, cents);
            // The truth depends on the string and the detuning, not on the family, so the tones of
            // one string share it.
            const double truth = detuned(id.string, cents);
            // to_string writes six decimals and five characters are kept: 0.3 becomes "0.300" and
            // -45 becomes "-45.0".
            const std::string name = tuning::toneKey(id) + " " + std::to_string(cents).substr(0, 5) + "c";
            struct Input
            {
                std::string kind;
                std::vector<float> x;
                double rate;
                double tolerance;
                // Seconds after the pluck before readings are scored. The noisy input overrides it
                // with 0.5, as its label says.
                double allowedSettle = 0.25;
            };
            std::vector<Input> inputs;
            inputs.push_back({"clean 48 kHz", withLeadIn(one, kLead, kUntil), kRate, 0.1});
            // Exact comparison of doubles works here because the offsets are these same literals,
            // never computed values.
            if (cents == 0 || cents == -2 || cents == 45) {
                auto noisy = withLeadIn(one, kLead, kUntil);
                addWhiteNoise(noisy, 20, 7 + static_cast<std::uint64_t>(id.string));
                inputs.push_back({"noise 20 dB (scored from 0.5 s)", noisy, kRate, 0.5, 0.5});
                inputs.push_back({"clean 44.1 kHz", resample(withLeadIn(one, kLead, kUntil), 44100), 44100, 0.1});
            }
            if (id.string == 6 && cents == 0) {
                auto boosted = withLeadIn(one, kLead, kUntil);
                boostSecondPartial(boosted, truth);
                inputs.push_back({"6th, strong 2nd partial", boosted, kRate, 0.1});
            }
            for (auto &in : inputs) {
                kindIndex(in.kind);
                for (const Method &m : all) {
                    const double before = cpuSeconds();
                    const auto readings = m.run(in.x, in.rate, nullptr, 0);
                    Tally &t = table[in.kind][m.name];
                    // Taken before score() runs, so scoring is not charged to the method. Building
                    // the analyser is.
                    t.cpu += cpuSeconds() - before;
                    t.audioSeconds += static_cast<double>(in.x.size()) / in.rate;
                    t.add(score(readings, truth, kLead, kUntil, in.tolerance, in.allowedSettle), name,
                          in.tolerance);
                }
            }
        }
        // Progress goes to stderr, one dot per tone, which keeps stdout for the report.
        std::fprintf(stderr, ".");
    }
    std::fprintf(stderr, "\n");

    // Nothing to hear: silence, noise, hum, DC.
    {
        const std::string kind = "no note (silence, noise, hum)";
        kindIndex(kind);
        std::vector<std::vector<float>> inputs;
        inputs.emplace_back(static_cast<std::size_t>(3 * kRate), 0.0f);
        auto noise = std::vector<float>(static_cast<std::size_t>(3 * kRate), 0.0f);
        for (std::size_t i = 0; i < noise.size(); ++i)
            noise[i] = 1e-6f;
        addWhiteNoise(noise, -26, 3); // about -30 dBFS
        inputs.push_back(noise);
        // AubioAnalyser rejects anything up to 60 Hz, so on the 50 Hz hum it can fail only by
        // reading a higher frequency.
        for (double hz : {50.0, 60.0}) {
            std::vector<float> hum(static_cast<std::size_t>(3 * kRate), 0.0f);
            addHum(hum, hz, 0.1);
            inputs.push_back(hum);
        }
        for (const Method &m : all) {
            Tally &t = table[kind][m.name];
            for (auto &x : inputs) {
                const auto readings = m.run(x, kRate, nullptr, 0);
                ++t.cases;
                const int heard = heardCount(readings);
                // Any heard reading is wrong here: wrongNote counts readings, failed counts
                // inputs. Neither CPU nor audio time is added, so this kind stays out of the CPU
                // figures.
                t.wrongNote += heard;
                t.failed += heard > 0;
            }
        }
    }

    // Reference mode: the string 2 cents flat while the same string's reference
    // tone reaches the microphone at a similar level.
    const std::string refKind = "string -2 c + reference";
    kindIndex(refKind);
    std::map<std::string, double> worstBeat;
    std::map<std::string, std::string> worstBeatCase;
    for (tuning::ToneId id : tuning::allTones()) {
        if (quick && id.string % 2)
            continue;
        const auto loop = synth::renderTone(id).samples;
        // The string comes from another family than the loop, so the two waveforms differ: an
        // electric tone meets an acoustic string, acoustic and piano tones an electric one.
        const tuning::ToneId guitar{id.string, id.family == tuning::Family::Electric ? tuning::Family::Acoustic
                                                                                     : tuning::Family::Electric};
        const double truth = detuned(id.string, -2);
        const double reference = tuning::Tuning::standard().frequency(id.string);
        const auto string = pluck(guitar, -2);
        // Plucks are taken to start at 1.0, 3.9, 6.8 and 9.7 s, so scoring begins at 6.8 s. The
        // first two leave an analyser time to adapt to the reference.
        constexpr double kTotal = 12.0, kFirstPluck = 1.0, kEvery = 2.9;
        auto x = playedLoop(loop, kTotal, 0.2371, 0.8, 6000);
        addPlucks(x, string, kFirstPluck, kEvery);
        for (const Method &m : all) {
            const double before = cpuSeconds();
            const auto readings = m.run(x, kRate, &loop, reference);
            Tally &t = table[refKind][m.name];
            t.cpu += cpuSeconds() - before;
            t.audioSeconds += kTotal;
            // Scored from the third pluck on, 0.25 s after each pluck.
            double worst = 0, beatWorst = 0;
            int missing = 0;
            for (const Reading &r : readings) {
                // Time since the latest pluck: a reading at 7.0 s gives 0.2 and is skipped, one at
                // 7.1 s gives 0.3 and is scored. Before the first pluck the remainder is negative,
                // but the other test already excludes those readings.
                const double sincePluck = std::fmod(r.t - kFirstPluck, kEvery);
                if (r.t < kFirstPluck + 2 * kEvery || sincePluck < 0.25)
                    continue;
                // A pitch without a beat counts as missing, since this mode must deliver both.
                if (!r.heard || !r.hasBeat) {
                    ++missing;
                    continue;
                }
                worst = std::max(worst, std::abs(1200 * std::log2(r.frequency / truth)));
                // Both beats are signed, so a beat of the right size on the wrong side counts
                // double: +0.127 Hz read for -0.127 Hz is an error of 0.254 Hz.
                beatWorst = std::max(beatWorst, std::abs(r.beatHz - (truth - reference)));
            }
            Score s;
            // One missing reading makes the error infinite, which fails the case whatever the
            // tolerance. Settling is not measured in this mode, so its columns show 0.
            s.worstCents = missing ? HUGE_VAL : worst;
            s.missing = missing;
            s.settleMs = 0;
            t.add(s, tuning::toneKey(id), 0.2);
            if (missing)
                beatWorst = HUGE_VAL;
            // With >= even a first error of 0 records a case name. Among equal errors, infinite
            // ones included, the last tone is named, whereas Tally keeps the first.
            if (beatWorst >= worstBeat[m.name]) {
                worstBeat[m.name] = beatWorst;
                worstBeatCase[m.name] = tuning::toneKey(id);
            }
        }
        std::fprintf(stderr, "r");
    }
    std::fprintf(stderr, "\n");

    std::printf("Pitch analysers on synthesised strings (18 tones x %zu detunings)\n", offsets.size());
    std::printf("worst = largest |error| in cents from 250 ms after the pluck on (inf: a reading missing)\n");
    std::printf("settle = pluck to the last reading out of tolerance (ms), median / worst\n\n");
    for (const std::string &kind : kinds) {
        std::printf("%s\n", kind.c_str());
        std::printf("  %-14s %6s %6s %10s %9s %9s %7s %7s %7s  %s\n", "method", "cases", "failed", "worst c",
                    "settle md", "settle max", "jitter", "missing", "wrong", "worst case");
        for (const Method &m : all) {
            // Not const, because medianSettle() sorts the tally's times.
            Tally &t = table[kind][m.name];
            std::printf("  %-14s %6d %6d %10.3f %9.0f %9.0f %7.4f %7d %7d  %s\n", m.name.c_str(), t.cases,
                        t.failed, t.worst, t.medianSettle(), t.worstSettle, t.worstJitter, t.missing, t.wrongNote,
                        t.worstCase.c_str());
        }
    }
    std::printf("\nreference mode: worst beat error (Hz)\n");
    for (const Method &m : all)
        std::printf("  %-14s %8.4f  (%s)\n", m.name.c_str(), worstBeat[m.name], worstBeatCase[m.name].c_str());
    std::printf("\nCPU per second of audio (ms), one core\n");
    for (const Method &m : all) {
        double cpu = 0, audio = 0;
        // Sums over all kinds, the reference kind included, which is then also shown on its own.
        for (auto &[kind, byMethod] : table) {
            cpu += byMethod[m.name].cpu;
            audio += byMethod[m.name].audioSeconds;
        }
        Tally &ref = table[refKind][m.name];
        // Half a CPU second spent on 100 s of audio prints as 5.00 ms/s and 0.50 %. With no audio
        // the figures are 0, avoiding a division by zero.
        std::printf("  %-14s %7.2f ms/s (%.2f %% of a core); with the reference loop %7.2f ms/s\n", m.name.c_str(),
                    audio > 0 ? 1000 * cpu / audio : 0, audio > 0 ? 100 * cpu / audio : 0,
                    ref.audioSeconds > 0 ? 1000 * ref.cpu / ref.audioSeconds : 0);
    }
    return 0;
}
