// SPDX-License-Identifier: GPL-3.0-or-later
// Removes the tuner's own reference tone from the captured input. The tone is
// a known loop; what reaches the microphone is that loop delayed, scaled and
// slightly filtered. The loop's place in the input is found by circular
// cross-correlation (FFTW), the path by least squares on a short FIR filter,
// and the filtered loop is subtracted. Both are found on comb-filtered copies
// of the input and the loop (a comb with its notches on the reference's
// harmonics), so that the guitar string, whose partials lie next to the
// reference's, hardly takes part: what is left of the reference there is
// mostly its attack, which the string does not share. Once a path is known,
// only the reference's attacks that it already explains all but fully refine
// it, so that a string plucked together with the reference cannot pull it.
//
// A change of the output's volume (setGain()) scales what is subtracted; the path is learned on the
// input taken back to the gain the reference had when first heard, so that what it learned before
// the change and after stays one path.
#pragma once

#include "gainstep.h"

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tavrel::pitch {

class ReferenceCanceller
{
public:
    explicit ReferenceCanceller(double sampleRate);
    ~ReferenceCanceller();
    ReferenceCanceller(const ReferenceCanceller &) = delete;
    ReferenceCanceller &operator=(const ReferenceCanceller &) = delete;

    // The loop (any rate; resampled here) and the reference's frequency.
    void setLoop(const std::vector<float> &loop, double loopRate, double frequencyHz);
    void clear();
    // Forgets the input (alignment and path), keeps the loop.
    void reset();

    bool hasLoop() const { return !m_loop.empty(); }
    // One loop, in input samples.
    std::size_t loopLength() const { return m_loop.size(); }
    // The loop has been found in the input and is being subtracted.
    bool locked() const { return m_locked; }
    // What the path leaves of the reference's last attack, as a share of its amplitude (the
    // input's other sounds there count as left, so it errs on the high side); negative until
    // the path has met an attack.
    double attackLeft() const { return m_lastAttackLeft; }
    // Counts the places the loop was found at: what is left of it changes with each.
    int lockCount() const { return m_lockCount; }
    // Share of the input's power the subtraction removed lately (0..1).
    double cancelledShare() const;
    // The loop has been looked for over a whole loop of input and is not there (headphones, or
    // too quiet to matter): what the input holds is not the reference.
    bool absent() const { return !m_locked && m_absent; }
    // Input sample `index` lies at one of the reference's own attacks, as the loop places them
    // in the input (only known while locked).
    bool atReferenceAttack(std::int64_t index) const;
    // Loop sample `place` (at the input's rate, any multiple of the loop away) lies at one of the
    // loop's own attacks: for a canceller that is told where the loop stands.
    bool atLoopAttack(std::int64_t place) const;
    // Looks for the loop again by input sample `index` at the latest, if it is not found yet.
    void searchBy(std::int64_t index);
    // From input sample `index` on (counted from the last reset; the samples already processed
    // keep theirs), the reference reaches the input `factor` times as loud as before (the output's
    // volume changed). False for a factor that is no gain (not above zero, not finite).
    bool setGain(std::int64_t index, double factor);
    // Energy of what was subtracted since the last call.
    double takeSubtracted()
    {
        const double e = m_subtracted;
        m_subtracted = 0;
        return e;
    }

    // Replaces `samples` by the input less the reference (unchanged until the
    // loop has been found).
    void process(float *samples, std::size_t count);

    // The last search for the loop: normalised peak and its prominence.
    double lastCorrelation = 0;
    double lastProminence = 0;

private:
    void search();
    void solvePath();
    void accumulate(std::int64_t n, double comb);
    // The speaker's path learned so far is dropped (a new lock on the loop, or a reset).
    void forgetPath();
    void endBlock();
    void findAttacks();
    void judgeKeptAttacks();
    bool inOwnAttack(std::int64_t index) const;
    // Loop sample `place` lies from `before` samples before one of the loop's attacks to `after` after it.
    bool nearLoopAttack(std::int64_t place, std::int64_t before, std::int64_t after) const;
    void proveAtAttacks(std::int64_t n, double comb, double error);
    void taps(const std::vector<double> &signal, std::int64_t n, double *out) const;
    double gainAt(std::int64_t index) const { return m_gain.at(index); }

    struct Fft;
    double m_rate;
    std::vector<double> m_loop;          // at m_rate, one loop
    std::vector<double> m_loopComb;      // comb-filtered loop (circular)
    std::vector<std::int64_t> m_attacks; // where the loop's own attacks start, in loop samples
    double m_loopCombEnergy = 0;
    std::vector<double> m_inputComb; // comb-filtered input, at index n mod loop length
    std::vector<double> m_history;   // raw input for the comb
    std::size_t m_historyPos = 0;
    double m_combDelay = 0;
    int m_combWhole = 0;
    double m_combFraction = 0;
    std::unique_ptr<Fft> m_fft;

    std::int64_t m_index = 0; // input samples so far
    GainStep m_gain;          // the reference's gain against when it was first heard
    std::int64_t m_nextSearch = 0;
    std::int64_t m_offset = 0; // input n is loop (n - offset) mod L
    bool m_locked = false;
    bool m_absent = false;
    int m_lockCount = 0;
    int m_disagreements = 0;
    int m_failedSearches = 0;
    std::size_t m_combPos = 0; // m_index mod loop length

    // The path: taps from kLead samples before the found delay (the peak may
    // sit a little late) to kTaps - kLead - 1 after it (speaker, microphone).
    static constexpr int kTaps = 12;
    static constexpr int kLead = 3;
    double m_normal[kTaps][kTaps] = {}; // upper triangle of the normal equations
    double m_cross[kTaps] = {};
    // The same over the current block, which joins the sums above weighted by
    // how well the path so far explains it: a block the string's own attack
    // fills counts little.
    static constexpr int kBlock = 256;
    double m_blockNormal[kTaps][kTaps] = {};
    double m_blockCross[kTaps] = {};
    double m_blockError = 0;
    double m_blockPredicted = 0;
    int m_blockCount = 0;
    bool m_havePath = false;
    double m_maxPredicted = 0;
    double m_bestError = HUGE_VAL; // smallest error share of a block that taught the path
    double m_taps[kTaps] = {};
    std::int64_t m_pathSamples = 0;
    double m_inputPower = 0;
    double m_residualPower = 0;
    double m_subtracted = 0;
    double m_attackError = 0;
    double m_attackPredicted = 0;
    double m_proofError = 0; // over the loop's attack under way
    double m_proofInput = 0;
    bool m_inProof = false;
    bool m_inAttack = false;
    bool m_addsAtAttacks = false; // the loop found is not what the input holds
    double m_lastAttackLeft = -1;
};

} // namespace tavrel::pitch
