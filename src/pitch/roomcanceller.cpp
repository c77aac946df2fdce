// SPDX-License-Identifier: GPL-3.0-or-later
#include "roomcanceller.h"

#include "dsp/resample.h"

#include <fftw3.h>
#include <speex/speex_echo.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace tavrel::pitch {

namespace {

constexpr double kPathSeconds = 0.5;      // the room's echo the path covers
constexpr double kPreDelaySeconds = 0.02; // the played signal is fed this far ahead of the timing
constexpr double kJudgedSeconds = 0.1;    // input is learned from only once judged this long ago
constexpr double kFirstPathSeconds = 1.0; // of the reference alone before a path is taken
// Without the loop's fundamental, the path is taken again every kRetakeSeconds of the reference
// alone. With it, the path is taken once, and the trim is measured (forgetting over kTrimSeconds)
// and applied every kRetakeSeconds of the reference alone.
constexpr double kRetakeSeconds = 0.5;
constexpr double kTrimSeconds = 0.5;
constexpr double kTrimTopHz = 1500;     // partials trimmed up to here (a drift turns higher ones fast)
constexpr double kPartialSearch = 0.03; // a partial's peak looked for this far from h f0 (share)
// A frame in which the loop's partial grows or fails this much from the last (an attack, the loop's
// start) is no measure of the trim: the path's own errors there are broadband.
constexpr double kSteadyPower = 2.0;
// The drift: of what a trim finds left, this much is taken up at once; a partial turning more than
// kMostTurn from one frame to the next is a transient; a step beyond kOutlyingDrift and four times
// the largest of the last kDriftSteps is one too; and what is left is never taken as less than
// kLeastDrift.
constexpr double kDriftGain = 0.8;
constexpr double kMostTurn = 1.0; // rad
constexpr double kOutlyingDrift = 50e-6;
constexpr std::size_t kDriftSteps = 4;
constexpr double kLeastDrift = 1e-6;
constexpr double kLeftSeconds = 0.5;      // what the subtraction leaves is judged over this much alone
constexpr double kEarliestSeconds = 0.01; // the timings' error, at most
constexpr int kAverageEvery = 2;          // frames: speexdsp's filter is read this often,
constexpr double kAverageSeconds = 1.0;   // and averaged over this long
// The timing: jitter of the positions told, and how far the clocks are taken to drift apart
// before the paths tell (the timings alone, jittering by milliseconds, would move the loop's
// place about by several samples a second).
constexpr double kJitterSeconds = 0.002;
constexpr double kDriftPrior = 30e-6;
constexpr double kLikelyDrift = 300e-6;
constexpr double kMostDrift = 1000e-6;
constexpr double kForgetSeconds = 60; // timings this old weigh 1/e
constexpr float kMicScale = 16384.0f; // the input into speexdsp's 16 bits (clips above 2)
// speexdsp gives its filter in 16-bit units times its transform's length (two frames).
constexpr double kFilterUnit = 32767.0 * 2 * RoomCanceller::kFrame;

std::int16_t pcm(float v) { return static_cast<std::int16_t>(std::clamp(std::lround(v), -32768L, 32767L)); }

} // namespace

// speexdsp's echo canceller, and the DC notch it puts on the microphone's signal: the played
// signal goes through the same, so that the path it learns is the room's alone.
struct RoomCanceller::Echo
{
    SpeexEchoState *state = nullptr;
    double radius = 0.992, den2 = 0;
    double mem[2] = {0, 0};
    std::vector<spx_int16_t> mic, played, out;

    Echo(double rate)
        : mic(kFrame)
        , played(kFrame)
        , out(kFrame)
    {
        state = speex_echo_state_init(kFrame, static_cast<int>(std::lround(kPathSeconds * rate)));
        int r = static_cast<int>(std::lround(rate));
        speex_echo_ctl(state, SPEEX_ECHO_SET_SAMPLING_RATE, &r);
        radius = rate < 12000 ? 0.9 : rate < 24000 ? 0.982 : 0.992;
        den2 = radius * radius + 0.7 * (1 - radius) * (1 - radius);
    }
    ~Echo() { speex_echo_state_destroy(state); }
    Echo(const Echo &) = delete;
    Echo &operator=(const Echo &) = delete;

    double notch(double in)
    {
        const double out = mem[0] + in;
        mem[0] = mem[1] + 2 * (-in + radius * out);
        mem[1] = in - den2 * out;
        return radius * out;
    }
};

// One loop's circular convolution with a path: the loop, with the path's length of its end before
// its start, convolved with the path by transforms of a fast size (a user's loop may be of any
// length, a prime number of samples too).
struct RoomCanceller::Fft
{
    std::size_t length; // the loop's
    std::size_t lead;   // of its end put before its start: the longest path
    std::size_t size;   // of the transforms
    double *time;
    fftw_complex *spectrum;
    std::vector<std::complex<double>> loop;
    fftw_plan forward, backward;

    static std::size_t fastSize(std::size_t at_least)
    {
        std::size_t best = 1;
        while (best < at_least)
            best *= 2;
        // 2^a 3^b 5^c at least as large, if smaller.
        for (std::size_t p3 = 1; p3 < best; p3 *= 3)
            for (std::size_t p35 = p3; p35 < best; p35 *= 5) {
                std::size_t n = p35;
                while (n < at_least)
                    n *= 2;
                best = std::min(best, n);
            }
        return best;
    }

    Fft(const std::vector<float> &samples, std::size_t longestPath)
        : length(samples.size())
        , lead(longestPath)
        , size(fastSize(samples.size() + 2 * longestPath))
        , time(fftw_alloc_real(size))
        , spectrum(fftw_alloc_complex(size / 2 + 1))
    {
        forward = fftw_plan_dft_r2c_1d(static_cast<int>(size), time, spectrum, FFTW_ESTIMATE);
        backward = fftw_plan_dft_c2r_1d(static_cast<int>(size), spectrum, time, FFTW_ESTIMATE);
        std::fill(time, time + size, 0.0);
        for (std::size_t i = 0; i < length + lead; ++i)
            time[i] = samples[(i + length - lead % length) % length];
        fftw_execute(forward);
        loop.resize(size / 2 + 1);
        for (std::size_t k = 0; k < loop.size(); ++k)
            loop[k] = {spectrum[k][0], spectrum[k][1]};
    }
    ~Fft()
    {
        fftw_destroy_plan(forward);
        fftw_destroy_plan(backward);
        fftw_free(time);
        fftw_free(spectrum);
    }
    Fft(const Fft &) = delete;
    Fft &operator=(const Fft &) = delete;

    // The loop through `path` (no longer than the longest path told), transformed.
    std::vector<std::complex<double>> through(const std::vector<double> &path)
    {
        std::fill(time, time + size, 0.0);
        std::copy_n(path.begin(), std::min(path.size(), lead), time);
        fftw_execute(forward);
        const double scale = 1.0 / static_cast<double>(size);
        std::vector<std::complex<double>> out(loop.size());
        for (std::size_t k = 0; k < loop.size(); ++k)
            out[k] = loop[k] * std::complex<double>(spectrum[k][0], spectrum[k][1]) * scale;
        return out;
    }
    // One loop of `through`, each frequency (radians a sample) times gain(frequency).
    template <typename Gain>
    std::vector<float> back(const std::vector<std::complex<double>> &through, Gain gain)
    {
        for (std::size_t k = 0; k < through.size(); ++k) {
            const std::complex<double> p = through[k]
                                           * gain(2 * std::numbers::pi * static_cast<double>(k)
                                                  / static_cast<double>(size));
            spectrum[k][0] = p.real();
            spectrum[k][1] = p.imag();
        }
        fftw_execute(backward);
        return std::vector<float>(time + lead, time + lead + length);
    }
    // Where the loop is strongest within [from, to) radians a sample (negative: nothing there).
    double peak(double from, double to) const
    {
        const double bin = static_cast<double>(size) / (2 * std::numbers::pi);
        const auto a = static_cast<std::size_t>(std::max(1.0, std::ceil(from * bin)));
        const auto b = std::min(loop.size() - 1, static_cast<std::size_t>(to * bin));
        double best = 0, at = -1;
        for (std::size_t k = a; k <= b; ++k) {
            if (std::norm(loop[k]) > best) {
                best = std::norm(loop[k]);
                at = static_cast<double>(k);
            }
        }
        if (at > 0 && at + 1 < static_cast<double>(loop.size())) {
            const auto k = static_cast<std::size_t>(at);
            const double l = std::abs(loop[k - 1]), m = std::abs(loop[k]), r = std::abs(loop[k + 1]);
            const double curve = l - 2 * m + r;
            if (curve < 0)
                at += std::clamp(0.5 * (l - r) / curve, -0.5, 0.5);
        }
        return at < 0 ? -1 : at / bin;
    }
};

RoomCanceller::RoomCanceller(double sampleRate)
    : m_rate(sampleRate)
    , m_frame(kFrame)
{
}

RoomCanceller::~RoomCanceller() = default;

void RoomCanceller::setLoop(const std::vector<float> &loop, double loopRate, double fundamentalHz)
{
    m_fundamental = std::isfinite(fundamentalHz) && fundamentalHz > 0 ? fundamentalHz : 0;
    // The lag, if any, is kept: the input goes on through unchanged until a path is learned anew.
    m_loop.clear();
    m_fft.reset();
    forgetPath();
    m_given.clear();
    if (loop.size() < 1024 || !(loopRate > 0))
        return;
    // Made ready when first told where it stands: an analyser that is never told pays nothing.
    m_given = loop;
    m_givenRate = loopRate;
}

void RoomCanceller::prepare()
{
    m_loop = m_givenRate == m_rate ? m_given : dsp::resampleLoop(m_given, m_given.size(), 1, m_givenRate, m_rate);
    if (m_loop.empty()) {
        m_given.clear();
        return;
    }
    m_toInput = static_cast<double>(m_loop.size()) / static_cast<double>(m_given.size());
    m_given.clear();
    m_given.shrink_to_fit();
    float peak = 0;
    for (float v : m_loop)
        peak = std::max(peak, std::abs(v));
    m_playedScale = peak > 0 ? 16384.0f / peak : 1.0f;
    m_fft = std::make_unique<Fft>(m_loop,
                                  static_cast<std::size_t>(kPathSeconds * m_rate * (1 + kMostDrift)) + kFrame);
    findPartials();
}

void RoomCanceller::findPartials()
{
    m_partials.clear();
    if (!(m_fundamental > 0) || !m_fft)
        return;
    const double f0 = 2 * std::numbers::pi * m_fundamental / m_rate;
    const double top = 2 * std::numbers::pi * std::min(kTrimTopHz, 0.45 * m_rate) / m_rate;
    for (int h = 1; h * f0 <= top; ++h) {
        const double width = std::min(kPartialSearch * h * f0, 0.4 * f0);
        const double at = m_fft->peak(h * f0 - width, h * f0 + width);
        if (at > 0)
            m_partials.push_back(at);
    }
}

void RoomCanceller::clear()
{
    m_given.clear();
    m_loop.clear();
    m_fft.reset();
    // No longer subtracting: the output catches up with the input (what lagged is dropped).
    if (m_active)
        m_lag -= kFrame;
    m_active = false;
    m_out.clear();
    m_outSubtracted.clear();
    m_fill = 0;
    forgetPath();
}

void RoomCanceller::reset()
{
    m_active = false;
    m_lag = 0;
    m_index = 0;
    m_out.clear();
    m_outSubtracted.clear();
    m_fill = 0;
    forgetPath();
}

void RoomCanceller::forgetPath()
{
    m_gain.reset();
    m_timed = false;
    m_s0 = m_sx = m_sy = m_sxx = m_sxy = 0;
    m_slope = m_timingSlope = 1;
    m_meanX = m_meanY = 0;
    m_pending.clear();
    m_echo.reset();
    m_taught = 0;
    m_sinceTaken = 0;
    m_predicted.clear();
    m_average.clear();
    m_peak = 0;
    m_base.clear();
    m_pathSpectrum.clear();
    m_crossed.clear();
    m_lastCrossed.clear();
    m_left.clear();
    m_lastMeasured = -1;
    m_turned = m_turnWeights = 0;
    m_basePower.clear();
    m_lastPower.clear();
    m_sinceTrim = 0;
    m_shift = 0;
    m_shiftAt = 0;
    m_drift = 0;
    m_driftSteps.clear();
}

void RoomCanceller::setTiming(std::int64_t inputIndex, double loopPosition)
{
    if (m_loop.empty() && !m_given.empty())
        prepare();
    if (m_loop.empty() || !std::isfinite(loopPosition))
        return;
    double y = loopPosition * m_toInput;
    if (!m_timed) {
        m_timed = true;
        m_x0 = inputIndex;
        m_y0 = y;
        m_lastTold = inputIndex;
        if (!m_active) {
            // From here on the output lags by a frame.
            m_active = true;
            m_lag += kFrame;
            m_fill = 0;
            m_out.assign(kFrame, 0.0f);
            m_outSubtracted.assign(kFrame, 0.0f);
        }
        m_echo = std::make_unique<Echo>(m_rate);
    } else {
        // A position told within the loop: taken as the one nearest the line.
        const double length = static_cast<double>(m_loop.size());
        const double expected = position(inputIndex);
        if (std::abs(y - expected) > length / 2)
            y += length * std::round((expected - y) / length);
    }
    const double forget = std::exp(-static_cast<double>(std::max<std::int64_t>(0, inputIndex - m_lastTold))
                                   / (kForgetSeconds * m_rate));
    m_lastTold = std::max(m_lastTold, inputIndex);
    const double x = static_cast<double>(inputIndex - m_x0);
    y -= m_y0;
    m_s0 = m_s0 * forget + 1;
    m_sx = m_sx * forget + x;
    m_sy = m_sy * forget + y;
    m_sxx = m_sxx * forget + x * x;
    m_sxy = m_sxy * forget + x * y;
    const double cxx = m_sxx - m_sx * m_sx / m_s0;
    const double cxy = m_sxy - m_sx * m_sy / m_s0;
    const double jitter = kJitterSeconds * m_rate;
    // The drift as the timings tell it, any the clocks may have, and how well they tell it.
    const double wide = jitter * jitter / (kLikelyDrift * kLikelyDrift);
    m_timingSlope = 1 + std::clamp(cxx > 0 ? (cxy - cxx) / (cxx + wide) : 0.0, -kMostDrift, kMostDrift);
    m_timingSlopeSigma = jitter / std::sqrt(std::max(0.0, cxx) + wide);
    // Once a path is taken, the offset stays (the path has learned it) and the drift is taken up
    // as each path is taken: the timings jitter by milliseconds, the path is learned on the
    // played signal as it was rebuilt.
    if (ready())
        return;
    m_meanX = m_sx / m_s0;
    m_meanY = m_sy / m_s0;
    const double held = jitter * jitter / (kDriftPrior * kDriftPrior);
    m_slope = 1 + std::clamp(cxx > 0 ? (cxy - cxx) / (cxx + held) : 0.0, -kMostDrift, kMostDrift);
}

double RoomCanceller::position(std::int64_t inputIndex) const
{
    return m_y0 + m_meanY + m_slope * (static_cast<double>(inputIndex - m_x0) - m_meanX);
}

double RoomCanceller::loopAt(const std::vector<float> &loop, double place) const
{
    if (place < 0 || loop.empty())
        return 0; // not started yet
    const auto length = static_cast<double>(loop.size());
    const double at = std::fmod(place, length);
    const auto i = static_cast<std::size_t>(at);
    const double f = at - static_cast<double>(i);
    return (1 - f) * loop[i % loop.size()] + f * loop[(i + 1) % loop.size()];
}

double RoomCanceller::heardLoopPlace(std::int64_t outputIndex) const
{
    if (!m_timed)
        return -1;
    if (ready())
        return predictedPlace(outputIndex - m_lag) - m_peak;
    // Before a path is known: the sound's way taken as 10 ms.
    return position(outputIndex - m_lag) - 0.01 * m_rate;
}

bool RoomCanceller::setGain(std::int64_t inputIndex, double factor)
{
    // Before a path is taken, speexdsp follows the change as it learns.
    if (!(factor > 0) || !std::isfinite(factor) || !ready())
        return false;
    // Frames already made (up to m_index) keep what they subtracted; later ones follow.
    m_gain.step(std::max(inputIndex, m_index), factor);
    return ready();
}

void RoomCanceller::process(float *samples, std::size_t count, float *subtracted)
{
    for (std::size_t i = 0; i < count; ++i) {
        if (!m_active) {
            subtracted[i] = 0;
            ++m_index;
            continue;
        }
        m_frame[m_fill++] = samples[i];
        samples[i] = m_out.front();
        subtracted[i] = m_outSubtracted.front();
        m_subtracted += double(subtracted[i]) * subtracted[i];
        m_out.pop_front();
        m_outSubtracted.pop_front();
        ++m_index;
        if (m_fill == kFrame) {
            processFrame();
            m_fill = 0;
        }
    }
}

void RoomCanceller::processFrame()
{
    Pending frame;
    frame.start = m_index - kFrame;
    frame.mic = m_frame;
    frame.played.resize(kFrame);
    const auto preDelay = static_cast<std::int64_t>(std::lround(kPreDelaySeconds * m_rate));
    for (int j = 0; j < kFrame; ++j)
        frame.played[std::size_t(j)] = static_cast<float>(loopAt(m_loop, position(frame.start + j + preDelay)));
    if (ready()) {
        frame.predicted.resize(kFrame);
        for (int j = 0; j < kFrame; ++j) {
            const float p = static_cast<float>(gainAt(frame.start + j)
                                               * loopAt(m_predicted, predictedPlace(frame.start + j)));
            frame.predicted[std::size_t(j)] = p;
            m_out.push_back(frame.mic[std::size_t(j)] - p);
            m_outSubtracted.push_back(p);
        }
        if (!m_partials.empty() && !m_base.empty()) {
            frame.base.resize(kFrame);
            for (int j = 0; j < kFrame; ++j)
                frame.base[std::size_t(j)] = static_cast<float>(gainAt(frame.start + j)
                                                                * loopAt(m_base, predictedPlace(frame.start + j)));
        }
    } else {
        m_out.insert(m_out.end(), frame.mic.begin(), frame.mic.end());
        m_outSubtracted.insert(m_outSubtracted.end(), kFrame, 0.0f);
    }
    if (m_echo)
        m_pending.push_back(std::move(frame));
}

void RoomCanceller::judge(std::int64_t outputIndex, bool alone)
{
    if (!m_active)
        return;
    if (!alone) {
        for (Pending &p : m_pending)
            p.alone = false;
    }
    const std::int64_t upTo = outputIndex - m_lag - static_cast<std::int64_t>(kJudgedSeconds * m_rate);
    while (!m_pending.empty() && m_pending.front().start + kFrame <= upTo) {
        teach(m_pending.front());
        m_pending.pop_front();
    }
}

void RoomCanceller::teach(Pending &frame)
{
    if (!m_echo)
        return;
    // While a string may sound, speexdsp hears what the path in use predicts instead, so that its
    // history of the played signal goes on unbroken; before a path is known, it hears nothing.
    if (!frame.alone && frame.predicted.empty())
        return;
    const std::vector<float> &heard = frame.alone ? frame.mic : frame.predicted;
    for (int j = 0; j < kFrame; ++j) {
        const auto i = static_cast<std::size_t>(j);
        m_echo->mic[i] = pcm(heard[i] * kMicScale);
        m_echo->played[i] = pcm(static_cast<float>(m_echo->notch(frame.played[i]) * m_playedScale));
    }
    speex_echo_cancellation(m_echo->state, m_echo->mic.data(), m_echo->played.data(), m_echo->out.data());
    if (!frame.alone)
        return;
    m_taught += kFrame;
    m_sinceTaken += kFrame;
    m_sinceTrim += kFrame;
    m_taughtUpTo = frame.start + kFrame;
    if ((m_taught / kFrame) % kAverageEvery == 0)
        averagePath();
    if (!frame.base.empty())
        measurePartials(frame);
    const auto seconds = [this](double s) { return static_cast<std::int64_t>(s * m_rate); };
    if (!ready()) {
        if (m_taught >= seconds(kFirstPathSeconds))
            takePath();
        return;
    }
    if (m_partials.empty()) {
        if (m_sinceTaken >= seconds(kRetakeSeconds))
            takePath();
        return;
    }
    // The path is taken once: taken again, its errors between the partials would change under
    // the trim measured against the last. From there on the trim follows the room.
    if (m_sinceTrim >= seconds(kRetakeSeconds))
        trim();
}

void RoomCanceller::measurePartials(const Pending &frame)
{
    const std::size_t n = m_partials.size();
    if (m_crossed.size() != n) {
        m_crossed.assign(n, 0.0);
        m_lastCrossed.assign(n, 0.0);
        m_basePower.assign(n, 0.0);
        m_lastPower.assign(n, 0.0);
    }
    const double keep = std::exp(-double(kFrame) / (kTrimSeconds * m_rate));
    const bool consecutive = frame.start == m_lastMeasured + kFrame;
    m_lastMeasured = frame.start;
    for (std::size_t h = 0; h < n; ++h) {
        const std::complex<double> step = std::polar(1.0, -m_partials[h]);
        std::complex<double> turn = 1.0, x = 0.0, b = 0.0, p = 0.0;
        for (int j = 0; j < kFrame; ++j) {
            const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * (j + 0.5) / kFrame);
            x += w * double(frame.mic[std::size_t(j)]) * turn;
            b += w * double(frame.base[std::size_t(j)]) * turn;
            if (h == 0)
                p += w * double(frame.predicted[std::size_t(j)]) * turn;
            turn *= step;
        }
        // What the subtraction left at the fundamental, as a share of what it subtracted there.
        if (h == 0 && std::abs(p) > 0 && std::norm(b) < kSteadyPower * m_lastPower[0]
            && m_lastPower[0] < kSteadyPower * std::norm(b)) {
            const double left = std::min(1.0, std::abs(x - p) / std::abs(p));
            while (!m_left.empty() && m_left.back().second <= left)
                m_left.pop_back();
            m_left.emplace_back(frame.start, left);
            while (m_left.front().first < frame.start - static_cast<std::int64_t>(kLeftSeconds * m_rate))
                m_left.pop_front();
        }
        const double power = std::norm(b), last = m_lastPower[h];
        m_lastPower[h] = power;
        const std::complex<double> crossed = x * std::conj(b);
        const std::complex<double> before = m_lastCrossed[h];
        m_lastCrossed[h] = crossed;
        if (!(power < kSteadyPower * last && last < kSteadyPower * power))
            continue;
        m_crossed[h] = keep * m_crossed[h] + crossed;
        m_basePower[h] = keep * m_basePower[h] + power;
        // How far the input's phase against the loop read turned since the last frame: the drift
        // not yet followed (delay = -phase / frequency, the partials weighed by how clearly each
        // tells it).
        if (!consecutive)
            continue;
        const double turned = std::arg(crossed * std::conj(before));
        if (std::abs(turned) < kMostTurn) {
            const double w = std::abs(crossed) * std::abs(before);
            m_turned += w * m_partials[h] * turned;
            m_turnWeights += w * m_partials[h] * m_partials[h] * kFrame;
        }
    }
}

void RoomCanceller::trim()
{
    const std::size_t n = m_partials.size();
    if (m_crossed.size() != n || m_pathSpectrum.empty())
        return;
    double most = 0;
    for (double p : m_basePower)
        most = std::max(most, p);
    if (!(most > 0)) {
        // Nothing of the loop reaches the input (headphones): nothing to trim, and that is known.
        ++m_revision;
        m_sinceTrim = 0;
        return;
    }
    const double floor = 1e-4 * most;
    std::vector<std::complex<double>> gains(n);
    for (std::size_t h = 0; h < n; ++h)
        gains[h] = (m_crossed[h] + floor) / (m_basePower[h] + floor);
    // The drift not yet followed, as the phases turned from frame to frame since the last trim.
    const auto now = m_taughtUpTo;
    const double centre = static_cast<double>(now) - kTrimSeconds * m_rate;
    // (A step far beyond the last few is a transient the steady frames let through: the clocks do
    // not jump.)
    const double usual = m_driftSteps.size() >= kDriftSteps
                             ? *std::max_element(m_driftSteps.begin(), m_driftSteps.end())
                             : HUGE_VAL;
    if (m_turnWeights > 0 && std::abs(m_turned / m_turnWeights) <= kOutlyingDrift + 4 * usual) {
        const double left = -m_turned / m_turnWeights;
        m_shift = shiftAt(now);
        m_shiftAt = now;
        m_drift += kDriftGain * left;
        m_driftSteps.push_back(std::abs(left));
        if (m_driftSteps.size() > kDriftSteps)
            m_driftSteps.erase(m_driftSteps.begin());
    }
    m_turned = m_turnWeights = 0;
    m_takenAt = centre;
    m_sinceTrim = 0;
    m_sinceTaken = 0;
    // The gain between partials: the nearer partials' as the frequency lies between them; below
    // the first, the first's; above the last, towards none over half a partial's spacing.
    const std::vector<double> &at = m_partials;
    ++m_revision;
    m_predicted = m_fft->back(m_pathSpectrum, [&](double w) -> std::complex<double> {
        if (w <= at.front())
            return gains.front();
        if (w >= at.back()) {
            const double spacing = at.size() > 1 ? at.back() - at[at.size() - 2] : at.back();
            const double past = std::min(1.0, (w - at.back()) / (0.5 * spacing));
            return (1 - past) * gains.back() + past;
        }
        const auto hi = static_cast<std::size_t>(std::upper_bound(at.begin(), at.end(), w) - at.begin());
        const double f = (w - at[hi - 1]) / (at[hi] - at[hi - 1]);
        return (1 - f) * gains[hi - 1] + f * gains[hi];
    });
}

void RoomCanceller::averagePath()
{
    int size = 0;
    speex_echo_ctl(m_echo->state, SPEEX_ECHO_GET_IMPULSE_RESPONSE_SIZE, &size);
    if (size <= 0)
        return;
    m_filter.resize(static_cast<std::size_t>(size));
    speex_echo_ctl(m_echo->state, SPEEX_ECHO_GET_IMPULSE_RESPONSE, m_filter.data());
    const double keep = m_average.size() == m_filter.size()
                            ? std::exp(-double(kAverageEvery * kFrame) / (kAverageSeconds * m_rate))
                            : 0.0;
    m_average.resize(m_filter.size(), 0.0);
    for (std::size_t i = 0; i < m_filter.size(); ++i)
        m_average[i] = keep * m_average[i] + (1 - keep) * m_filter[i];
}

void RoomCanceller::takePath()
{
    if (m_average.empty() || !m_fft)
        return;
    const std::vector<double> &filter = m_average;
    const auto size = static_cast<int>(filter.size());
    // speexdsp's path maps the played signal, at its place when each sample was captured, to the
    // input; the loop is read at its place at the output's clock: the path is stretched by the
    // drift to match.
    const double unit = m_playedScale / (kMicScale * kFilterUnit);
    const auto stretched = static_cast<std::size_t>(std::ceil(static_cast<double>(size) * m_slope));
    std::vector<double> path(stretched, 0.0);
    double strongest = 0;
    // Nothing reaches the microphone before the played signal does, and that is fed kPreDelaySeconds
    // ahead: what speexdsp's filter holds earlier (less the timings' error) is its own noise, which
    // the loop's attacks would ring through ahead of themselves.
    const auto earliest = static_cast<std::size_t>(std::max(0.0, (kPreDelaySeconds - kEarliestSeconds) * m_rate));
    for (std::size_t m = earliest; m < stretched; ++m) {
        const double at = static_cast<double>(m) / m_slope;
        const auto i = static_cast<std::size_t>(at);
        if (i + 1 >= filter.size())
            break;
        const double f = at - static_cast<double>(i);
        path[m] = unit / m_slope * ((1 - f) * filter[i] + f * filter[i + 1]);
        if (std::abs(path[m]) > strongest) {
            strongest = std::abs(path[m]);
            m_peak = static_cast<double>(m);
        }
    }
    // The strongest part's place to a fraction of a sample (a parabola through its neighbours).
    const auto top = static_cast<std::size_t>(m_peak);
    if (top > 0 && top + 1 < path.size()) {
        const double a = std::abs(path[top - 1]), b = std::abs(path[top]), c = std::abs(path[top + 1]);
        const double curve = a - 2 * b + c;
        if (curve < 0)
            m_peak += std::clamp(0.5 * (a - c) / curve, -0.5, 0.5);
    }
    if (!ready())
        ++m_pathCount;
    m_pathSpectrum = m_fft->through(path);
    m_predicted = m_fft->back(m_pathSpectrum, [](double) { return 1.0; });
    ++m_revision;
    m_sinceTaken = 0;
    // What the path was learned over: the last stretch of input speexdsp was taught, about half the
    // averaging back. speexdsp learned it from the loop as played, unshifted: from there on the
    // loop is read later by the drift the trims find.
    m_takenAt = static_cast<double>(m_taughtUpTo) - 0.5 * kAverageSeconds * m_rate;
    m_shift = 0;
    m_shiftAt = static_cast<std::int64_t>(m_takenAt);
    m_sinceTrim = 0;
    if (!m_partials.empty())
        m_base = m_predicted;
    // The played signal stays rebuilt at the drift it had when the first path was taken: speexdsp
    // follows a slow drift as it learns (the timings, jittering by milliseconds, tell a drift to
    // some tens of ppm only after seconds, and rebuilding at each new figure costs more than it
    // gains). How far the loop may stray meanwhile is what leftBound() tells.
}

double RoomCanceller::predictedPlace(std::int64_t inputIndex) const
{
    return position(inputIndex + static_cast<std::int64_t>(std::lround(kPreDelaySeconds * m_rate)))
           - shiftAt(inputIndex);
}

bool RoomCanceller::drifting(double least) const
{
    if (!m_timed)
        return false;
    if (std::abs(m_timingSlope - 1) > least + 3 * m_timingSlopeSigma)
        return true;
    // (The trims follow what the line leaves of it, the path's delay moving.)
    if (m_driftSteps.size() < kDriftSteps)
        return false;
    const double unsure = *std::max_element(m_driftSteps.begin(), m_driftSteps.end());
    return std::abs(m_slope - 1 - m_drift) > least + 3 * unsure;
}

double RoomCanceller::leftBound(std::int64_t outputIndex, double frequencyHz) const
{
    if (!ready())
        return 0;
    // How far the loop's place may have moved from where the subtraction puts it since the path
    // was taken (three standard deviations of the drift, as far as it is known).
    // The slope in use against the timings' own, give or take three of their standard deviations.
    double off = std::abs(m_slope - m_timingSlope) + 3 * m_timingSlopeSigma;
    // Once the trims have followed the drift, what they last found left of it, at most.
    if (m_driftSteps.size() >= 2)
        off = std::max(kLeastDrift, *std::max_element(m_driftSteps.begin(), m_driftSteps.end()));
    const double since = std::abs(static_cast<double>(outputIndex - m_lag) - m_takenAt);
    return 2 * std::numbers::pi * frequencyHz / m_rate * off * since;
}

} // namespace tavrel::pitch
