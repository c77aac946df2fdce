// SPDX-License-Identifier: GPL-3.0-or-later
#include "referencecanceller.h"

#include "dsp/resample.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>

namespace tavrel::pitch {

namespace {
// FFTW's planner is not thread-safe: plans are made and destroyed under this lock.
std::mutex &plannerLock()
{
    static std::mutex lock;
    return lock;
}

constexpr double kFirstSearchSeconds = 0.5;
constexpr double kSearchSeconds = 0.5;   // while the loop is not found
constexpr double kCheckSeconds = 4.0;    // once found: is it still there?
constexpr double kProminence = 2.0;      // correlation peak over the next best
constexpr double kMinCorrelation = 0.15; // normalised
constexpr double kPathShare = 0.02;      // of one loop's comb energy before the path is used
constexpr double kAttackShare = 0.05;    // of the loudest block: an attack of the reference
constexpr double kAttackError = 1e-3;    // error power of the path so far over the attack's, at most
constexpr double kErrorGrowth = 10.0;    // times the smallest such error seen
// A path that has subtracted this long and still adds to the input at the reference's attacks
// found something else.
constexpr double kProofSeconds = 1.0;
constexpr double kAddedPower = 1.5; // what is left over an attack, against what the input held
// The loop's own attacks: a stretch this much louder than the few before it.
constexpr int kAttackHop = 512;
constexpr int kAttackHops = 6;
constexpr double kAttackRise = 2.0;
constexpr double kAttackFloor = 1e-4; // of the loudest stretch's power: quieter ones are no attack
// How far from an attack of the loop an onset in the input still is that attack: the room's first
// reflections and the build-up of its echo come after it, the place found may be a little late.
constexpr double kAttackBeforeSeconds = 0.06;
constexpr double kAttackAfterSeconds = 0.15;
// The loop is taken as absent once a search over this much more than one loop found nothing.
constexpr double kAbsentMarginSeconds = 0.1;
} // namespace

struct ReferenceCanceller::Fft
{
    int size = 0;
    double *real = nullptr;
    fftw_complex *spectrum = nullptr;
    fftw_complex *loopSpectrum = nullptr;
    fftw_plan forward = nullptr;
    fftw_plan backward = nullptr;

    explicit Fft(int n)
        : size(n)
    {
        real = fftw_alloc_real(static_cast<std::size_t>(n));
        spectrum = fftw_alloc_complex(static_cast<std::size_t>(n / 2 + 1));
        loopSpectrum = fftw_alloc_complex(static_cast<std::size_t>(n / 2 + 1));
        std::lock_guard guard(plannerLock());
        forward = fftw_plan_dft_r2c_1d(n, real, spectrum, FFTW_ESTIMATE);
        backward = fftw_plan_dft_c2r_1d(n, spectrum, real, FFTW_ESTIMATE);
    }
    ~Fft()
    {
        std::lock_guard guard(plannerLock());
        fftw_destroy_plan(forward);
        fftw_destroy_plan(backward);
        fftw_free(real);
        fftw_free(spectrum);
        fftw_free(loopSpectrum);
    }
};

namespace {

// Sizes with no prime factor above 64 FFTW transforms with its codelets; one with a large prime
// factor (a recording of a prime number of frames) takes it tens of times as long.
bool isFastSize(std::size_t n)
{
    for (std::size_t p = 2; p <= 64 && n > 1; ++p) {
        while (n % p == 0)
            n /= p;
    }
    return n == 1;
}

// The smallest size not below n whose factors are 2, 3, 5 and 7 alone.
std::size_t fastSizeFrom(std::size_t n)
{
    std::size_t best = SIZE_MAX;
    for (std::size_t a = 1; a < 2 * n; a *= 2)
        for (std::size_t b = a; b < 2 * n; b *= 3)
            for (std::size_t c = b; c < 2 * n; c *= 5)
                for (std::size_t d = c; d < 2 * n; d *= 7)
                    if (d >= n && d < best)
                        best = d;
    return best;
}

std::int64_t wrap(std::int64_t i, std::int64_t n)
{
    i %= n;
    return i < 0 ? i + n : i;
}

} // namespace

ReferenceCanceller::ReferenceCanceller(double sampleRate)
    : m_rate(sampleRate)
{
}

ReferenceCanceller::~ReferenceCanceller() = default;

void ReferenceCanceller::setLoop(const std::vector<float> &loop, double loopRate, double frequencyHz)
{
    clear();
    if (loop.size() < 1024 || !(loopRate > 0) || !(frequencyHz > 0))
        return;
    if (loopRate == m_rate) {
        m_loop.assign(loop.begin(), loop.end());
    } else {
        const std::vector<float> resampled = dsp::resampleLoop(loop, loop.size(), 1, loopRate, m_rate);
        m_loop.assign(resampled.begin(), resampled.end());
    }
    const std::size_t size = m_loop.size();

    m_combDelay = m_rate / frequencyHz;
    m_combWhole = static_cast<int>(std::floor(m_combDelay));
    m_combFraction = m_combDelay - m_combWhole;
    const auto length = static_cast<std::int64_t>(size);
    m_loopComb.resize(size);
    for (std::int64_t n = 0; n < length; ++n) {
        const double delayed = (1.0 - m_combFraction)
                                   * m_loop[static_cast<std::size_t>(wrap(n - m_combWhole, length))]
                               + m_combFraction
                                     * m_loop[static_cast<std::size_t>(wrap(n - m_combWhole - 1, length))];
        m_loopComb[static_cast<std::size_t>(n)] = m_loop[static_cast<std::size_t>(n)] - delayed;
    }
    m_loopCombEnergy = 0;
    for (double v : m_loopComb)
        m_loopCombEnergy += v * v;
    findAttacks();
    // The circular correlation over one loop: by transforms of the loop's own length when that is
    // a fast size, else of a fast size of at least twice it (a linear correlation, folded).
    m_fft = std::make_unique<Fft>(static_cast<int>(isFastSize(size) ? size : fastSizeFrom(2 * size - 1)));
    std::copy(m_loopComb.begin(), m_loopComb.end(), m_fft->real);
    std::fill(m_fft->real + size, m_fft->real + m_fft->size, 0.0);
    fftw_execute(m_fft->forward);
    std::copy_n(&m_fft->spectrum[0][0], 2 * (size / 2 + 1), &m_fft->loopSpectrum[0][0]);
    m_history.assign(static_cast<std::size_t>(m_combWhole + 2), 0.0);
    reset();
}

void ReferenceCanceller::findAttacks()
{
    m_attacks.clear();
    const std::size_t hops = m_loop.size() / kAttackHop;
    std::vector<double> power(hops, 0.0);
    double loudest = 0;
    for (std::size_t h = 0; h < hops; ++h) {
        for (int i = 0; i < kAttackHop; ++i) {
            const double v = m_loop[h * kAttackHop + static_cast<std::size_t>(i)];
            power[h] += v * v;
        }
        loudest = std::max(loudest, power[h]);
    }
    // Around the loop's end: its start follows its end as it repeats.
    for (std::size_t h = 0; h < hops; ++h) {
        double before = 0;
        for (int k = 1; k <= kAttackHops; ++k)
            before += power[(h + hops - static_cast<std::size_t>(k)) % hops];
        before /= kAttackHops;
        if (power[h] > kAttackRise * before && power[h] > kAttackFloor * loudest)
            m_attacks.push_back(static_cast<std::int64_t>(h * kAttackHop));
    }
}

bool ReferenceCanceller::atReferenceAttack(std::int64_t index) const
{
    return m_locked && atLoopAttack(index - m_offset);
}

bool ReferenceCanceller::atLoopAttack(std::int64_t place) const
{
    return nearLoopAttack(place, static_cast<std::int64_t>(kAttackBeforeSeconds * m_rate) + kAttackHop,
                          static_cast<std::int64_t>(kAttackAfterSeconds * m_rate) + kAttackHop);
}

bool ReferenceCanceller::inOwnAttack(std::int64_t index) const
{
    return nearLoopAttack(index - m_offset, 0, static_cast<std::int64_t>(kAttackAfterSeconds * m_rate));
}

bool ReferenceCanceller::nearLoopAttack(std::int64_t place, std::int64_t before, std::int64_t after) const
{
    if (m_attacks.empty())
        return false;
    const auto length = static_cast<std::int64_t>(m_loop.size());
    const std::int64_t at = wrap(place, length);
    for (const std::int64_t attack : m_attacks) {
        // How far `at` lies after the attack, around the loop: -length/2 .. length/2.
        std::int64_t d = wrap(at - attack, length);
        if (d > length / 2)
            d -= length;
        if (d >= -before && d <= after)
            return true;
    }
    return false;
}

// Judged over the loop's own attacks, where the reference is loud and broadband, so that a string
// beating slowly against it cannot make the input look smaller than what is left: subtracting the
// reference that is there leaves less than the input held; subtracting a loop that is not there
// adds its attack to the input.
void ReferenceCanceller::proveAtAttacks(std::int64_t n, double comb, double error)
{
    if (inOwnAttack(n)) {
        m_inProof = true;
        m_proofError += error * error;
        m_proofInput += comb * comb;
        return;
    }
    if (!m_inProof)
        return;
    m_inProof = false;
    m_addsAtAttacks = m_pathSamples > static_cast<std::int64_t>(kProofSeconds * m_rate)
                      && m_proofError > kAddedPower * m_proofInput;
    m_proofError = m_proofInput = 0;
}

bool ReferenceCanceller::setGain(std::int64_t index, double factor)
{
    if (!(factor > 0) || !std::isfinite(factor))
        return false;
    m_gain.step(std::max(index, m_index), factor);
    return true;
}

void ReferenceCanceller::searchBy(std::int64_t index)
{
    if (!m_loop.empty() && !m_locked)
        m_nextSearch = std::min(m_nextSearch, index);
}

void ReferenceCanceller::clear()
{
    m_attacks.clear();
    m_loop.clear();
    m_loopComb.clear();
    m_inputComb.clear();
    m_history.clear();
    m_fft.reset();
    m_locked = false;
}

void ReferenceCanceller::forgetPath()
{
    std::fill(&m_normal[0][0], &m_normal[0][0] + kTaps * kTaps, 0.0);
    std::fill(m_cross, m_cross + kTaps, 0.0);
    std::fill(&m_blockNormal[0][0], &m_blockNormal[0][0] + kTaps * kTaps, 0.0);
    std::fill(m_blockCross, m_blockCross + kTaps, 0.0);
    m_blockError = m_blockPredicted = 0;
    m_blockCount = 0;
    m_havePath = false;
    m_attackError = m_attackPredicted = 0;
    m_proofError = m_proofInput = 0;
    m_inProof = false;
    m_addsAtAttacks = false;
    m_inAttack = false;
    m_lastAttackLeft = -1;
    m_maxPredicted = 0;
    m_bestError = HUGE_VAL;
    std::fill(m_taps, m_taps + kTaps, 0.0);
    m_pathSamples = 0;
}

void ReferenceCanceller::reset()
{
    m_index = 0;
    m_gain.reset();
    m_historyPos = 0;
    std::fill(m_history.begin(), m_history.end(), 0.0);
    m_inputComb.assign(m_loop.size(), 0.0);
    m_nextSearch = static_cast<std::int64_t>(kFirstSearchSeconds * m_rate);
    m_locked = false;
    m_absent = false;
    m_disagreements = 0;
    m_failedSearches = 0;
    m_combPos = 0;
    m_offset = 0;
    forgetPath();
    m_inputPower = 0;
    m_residualPower = 0;
}

double ReferenceCanceller::cancelledShare() const
{
    if (!(m_inputPower > 0))
        return 0;
    return std::clamp(1.0 - m_residualPower / m_inputPower, 0.0, 1.0);
}

void ReferenceCanceller::process(float *samples, std::size_t count)
{
    if (m_loop.empty())
        return;
    const std::size_t historySize = m_history.size();
    constexpr double kPowerSmoothing = 1e-4;
    for (std::size_t i = 0; i < count; ++i) {
        // The input at the reference's first gain: the path learned stays the path.
        const double gain = gainAt(m_index);
        const double x = samples[i] / gain;
        // Comb of the input: x[n] - x[n - P], P fractional.
        m_history[m_historyPos] = x;
        const std::size_t d0 = (m_historyPos + historySize - static_cast<std::size_t>(m_combWhole)) % historySize;
        const std::size_t d1 = (d0 + historySize - 1) % historySize;
        const double comb = x - ((1.0 - m_combFraction) * m_history[d0] + m_combFraction * m_history[d1]);
        m_historyPos = (m_historyPos + 1) % historySize;
        const std::int64_t n = m_index++;
        m_inputComb[m_combPos] = comb;
        if (++m_combPos == m_inputComb.size())
            m_combPos = 0;

        if (!m_locked)
            continue;
        accumulate(n, comb);
        if (m_addsAtAttacks) {
            // What was found adds to the input rather than removing from it: it was not the
            // reference (a string of the same note, heard through headphones).
            m_locked = false;
            m_absent = true;
            forgetPath();
            continue;
        }
        double r[kTaps];
        taps(m_loop, n, r);
        double y = 0;
        for (int j = 0; j < kTaps; ++j)
            y += m_taps[j] * r[j];
        const double residual = x - y;
        m_subtracted += gain * gain * y * y;
        m_inputPower += kPowerSmoothing * (x * x - m_inputPower);
        m_residualPower += kPowerSmoothing * (residual * residual - m_residualPower);
        samples[i] = static_cast<float>(gain * residual);
    }
    if (m_locked)
        solvePath();
    if (m_index >= m_nextSearch)
        search();
}

void ReferenceCanceller::solvePath()
{
    // Wait until a fair part of the loop's comb energy has been seen.
    double trace = 0;
    for (int a = 0; a < kTaps; ++a)
        trace += m_normal[a][a];
    if (trace < kPathShare * m_loopCombEnergy * kTaps)
        return;
    // Cholesky with a little diagonal loading.
    double l[kTaps][kTaps] = {};
    const double loading = 1e-6 * trace / kTaps;
    for (int a = 0; a < kTaps; ++a) {
        for (int b = 0; b <= a; ++b) {
            double s = m_normal[b][a] + (a == b ? loading : 0.0);
            for (int k = 0; k < b; ++k)
                s -= l[a][k] * l[b][k];
            if (a == b) {
                if (s <= 0)
                    return;
                l[a][a] = std::sqrt(s);
            } else {
                l[a][b] = s / l[b][b];
            }
        }
    }
    double y[kTaps];
    for (int a = 0; a < kTaps; ++a) {
        double s = m_cross[a];
        for (int k = 0; k < a; ++k)
            s -= l[a][k] * y[k];
        y[a] = s / l[a][a];
    }
    for (int a = kTaps - 1; a >= 0; --a) {
        double s = y[a];
        for (int k = a + 1; k < kTaps; ++k)
            s -= l[k][a] * m_taps[k];
        m_taps[a] = s / l[a][a];
    }
    m_havePath = true;
}

void ReferenceCanceller::search()
{
    const auto length = static_cast<std::int64_t>(m_loop.size());
    // Not found after a few tries (headphones, or the tone too quiet to
    // matter): look less often.
    const double interval = m_locked ? kCheckSeconds : m_failedSearches >= 4 ? kCheckSeconds / 2 : kSearchSeconds;
    m_nextSearch = m_index + static_cast<std::int64_t>(interval * m_rate);
    // Whether the loop is there at all is known once a whole loop of input has been searched.
    const std::int64_t wholeLoop = length + static_cast<std::int64_t>(kAbsentMarginSeconds * m_rate);
    if (!m_absent && m_index < wholeLoop)
        m_nextSearch = std::min(m_nextSearch, wholeLoop);
    Fft &f = *m_fft;
    std::copy(m_inputComb.begin(), m_inputComb.end(), f.real);
    std::fill(f.real + length, f.real + f.size, 0.0);
    fftw_execute(f.forward);
    const int bins = f.size / 2 + 1;
    for (int k = 0; k < bins; ++k) {
        // X * conj(R)
        const double xr = f.spectrum[k][0], xi = f.spectrum[k][1];
        const double rr = f.loopSpectrum[k][0], ri = f.loopSpectrum[k][1];
        f.spectrum[k][0] = xr * rr + xi * ri;
        f.spectrum[k][1] = xi * rr - xr * ri;
    }
    fftw_execute(f.backward);
    if (f.size != length) {
        // Linear lags o and o - length make the circular lag o.
        for (std::int64_t o = 1; o < length; ++o)
            f.real[o] += f.real[f.size - length + o];
    }
    std::int64_t best = 0;
    double peak = 0;
    for (std::int64_t o = 0; o < length; ++o) {
        const double c = std::abs(f.real[o]);
        if (c > peak) {
            peak = c;
            best = o;
        }
    }
    const std::int64_t guard = std::max<std::int64_t>(kTaps, m_combWhole / 4);
    double second = 0;
    for (std::int64_t o = 0; o < length; ++o) {
        std::int64_t distance = std::abs(o - best);
        distance = std::min(distance, length - distance);
        if (distance > guard)
            second = std::max(second, std::abs(f.real[o]));
    }
    // Normalised by the energies of the input seen and of the loop over the
    // same stretch at that offset.
    double inputEnergy = 0;
    for (double v : m_inputComb)
        inputEnergy += v * v;
    double loopEnergy = 0;
    for (std::int64_t n = std::max<std::int64_t>(0, m_index - length); n < m_index; ++n) {
        const double v = m_loopComb[static_cast<std::size_t>(wrap(n - best, length))];
        loopEnergy += v * v;
    }
    const double norm = std::sqrt(inputEnergy * loopEnergy) * f.size;
    const double correlation = norm > 0 ? peak / norm : 0.0;
    const bool found = peak > kProminence * second && correlation > kMinCorrelation;
    lastCorrelation = correlation;
    lastProminence = second > 0 ? peak / second : 0;
    if (!found) {
        ++m_failedSearches;
        if (m_index >= wholeLoop)
            m_absent = true;
        return;
    }
    m_failedSearches = 0;
    std::int64_t distance = std::abs(best - wrap(m_offset, length));
    distance = std::min(distance, length - distance);
    if (m_locked && distance <= kLead) {
        m_disagreements = 0;
        return;
    }
    if (m_locked && ++m_disagreements < 2)
        return;
    m_offset = best;
    m_locked = true;
    ++m_lockCount;
    m_disagreements = 0;
    forgetPath();
    // The input kept so far (up to one loop) counts for the path at once.
    for (std::int64_t n = std::max<std::int64_t>(0, m_index - length); n < m_index; ++n)
        accumulate(n, m_inputComb[static_cast<std::size_t>(wrap(n, length))]);
    solvePath();
    judgeKeptAttacks();
}

void ReferenceCanceller::judgeKeptAttacks()
{
    // What the path leaves of the attacks in the input kept so far, block by block as endBlock()
    // judges them (whatever else sounded there counts as left).
    if (!m_havePath)
        return;
    const auto length = static_cast<std::int64_t>(m_loop.size());
    const std::int64_t from = std::max<std::int64_t>(0, m_index - length);
    std::vector<std::pair<double, double>> blocks; // (predicted, error)
    double v[kTaps];
    for (std::int64_t at = from; at + kBlock <= m_index; at += kBlock) {
        double predicted = 0, error = 0;
        for (std::int64_t n = at; n < at + kBlock; ++n) {
            taps(m_loopComb, n, v);
            double y = 0;
            for (int j = 0; j < kTaps; ++j)
                y += m_taps[j] * v[j];
            const double comb = m_inputComb[static_cast<std::size_t>(wrap(n, length))];
            predicted += y * y;
            error += (comb - y) * (comb - y);
        }
        blocks.emplace_back(predicted, error);
    }
    double loudest = 0;
    for (const auto &[predicted, error] : blocks)
        loudest = std::max(loudest, predicted);
    double predictedSum = 0, errorSum = 0;
    for (const auto &[predicted, error] : blocks) {
        if (predicted >= kAttackShare * loudest && loudest > 0) {
            predictedSum += predicted;
            errorSum += error;
        }
    }
    if (predictedSum > 0)
        m_lastAttackLeft = std::sqrt(errorSum / predictedSum);
}

void ReferenceCanceller::taps(const std::vector<double> &signal, std::int64_t n, double *out) const
{
    // Loop samples n - offset + kLead down to n - offset + kLead - kTaps + 1.
    const auto length = static_cast<std::int64_t>(m_loop.size());
    const std::int64_t first = wrap(n - m_offset + kLead, length);
    if (first >= kTaps - 1) {
        const double *at = signal.data() + first;
        for (int j = 0; j < kTaps; ++j)
            out[j] = at[-j];
        return;
    }
    for (int j = 0; j < kTaps; ++j)
        out[j] = signal[static_cast<std::size_t>(wrap(first - j, length))];
}

void ReferenceCanceller::accumulate(std::int64_t n, double comb)
{
    double v[kTaps];
    taps(m_loopComb, n, v);
    double predicted = 0;
    for (int a = 0; a < kTaps; ++a) {
        m_blockCross[a] += v[a] * comb;
        for (int b = a; b < kTaps; ++b)
            m_blockNormal[a][b] += v[a] * v[b];
        predicted += m_taps[a] * v[a];
    }
    m_blockPredicted += predicted * predicted;
    m_blockError += (comb - predicted) * (comb - predicted);
    if (m_havePath)
        proveAtAttacks(n, comb, comb - predicted);
    ++m_pathSamples;
    if (++m_blockCount == kBlock)
        endBlock();
}

void ReferenceCanceller::endBlock()
{
    double weight = 1.0;
    if (m_havePath) {
        // Once there is a path, only the reference's attacks teach it more,
        // and only where the path so far explains them all but fully.
        // Between attacks the comb leaves little of either tone, and what it
        // leaves of the string, two cents off, would pull the path towards
        // it; where the string's own attack falls near the reference's, the
        // two cannot be told apart. (A new place of the loop in the input
        // starts the path afresh.)
        m_maxPredicted = std::max(m_maxPredicted, m_blockPredicted);
        const bool attack = m_blockPredicted >= kAttackShare * m_maxPredicted;
        const double error = m_blockError / (m_blockPredicted + 1e-30);
        // "Fully" is judged against the best block so far: a block whose
        // error is a part in ten thousand still moves a path that was good
        // to a part in a billion.
        weight = attack && error < std::min(kAttackError, kErrorGrowth * m_bestError) ? 1.0 : 0.0;
        if (attack) {
            if (!m_inAttack)
                m_attackError = m_attackPredicted = 0;
            m_attackError += m_blockError;
            m_attackPredicted += m_blockPredicted;
            m_lastAttackLeft = std::sqrt(m_attackError / (m_attackPredicted + 1e-30));
        }
        m_inAttack = attack;
        if (weight > 0)
            m_bestError = std::min(m_bestError, error);
    }
    for (int a = 0; a < kTaps; ++a) {
        m_cross[a] += weight * m_blockCross[a];
        m_blockCross[a] = 0;
        for (int b = a; b < kTaps; ++b) {
            m_normal[a][b] += weight * m_blockNormal[a][b];
            m_blockNormal[a][b] = 0;
        }
    }
    m_blockError = 0;
    m_blockPredicted = 0;
    m_blockCount = 0;
}

} // namespace tavrel::pitch
