// SPDX-License-Identifier: GPL-3.0-or-later
// Removes the tuner's own reference from the captured input in a room: the loop reaches the
// microphone through a speaker and the room's echo (hundreds of milliseconds of it), and the
// sound server's clocks say where the loop stands at each captured sample (up to a few ms of
// jitter; the output's and the input's clocks may drift apart by some hundred ppm).
//
// From those timings a line is fitted (loop position against input sample: offset and drift), and
// the loop as it was played is rebuilt at the input's rate, a little ahead (a pre-delay, so that a
// timing that comes late still lies inside the path). speexdsp's echo canceller learns the path
// from it to the microphone (0.5 s long) while the reference sounds alone. A string sounds a few
// cents from the reference for as long as it rings, closer than any adaptive filter can tell apart
// in that time, so the path in use is a frozen copy: taken from speexdsp's filter while nothing
// else sounded, made into one loop of what the microphone hears (the loop circularly convolved
// with the path), and subtracted at the loop's place. While a string sounds, speexdsp is fed what
// the frozen path predicts instead of the input, so that it learns nothing of the string and its
// history of the played signal stays whole.
//
// speexdsp learns slowly on a signal as narrow as a tone, and worst at a fundamental a small
// speaker hardly gives. Where the loop's fundamental is known, its path is taken once (after a
// second of the reference alone) and then trimmed: at each of the loop's partials by the complex
// gain that fits the input best over the last half second of the reference alone. How the input
// turns against the loop read, partial by partial from frame to frame, tells the clocks' drift
// that the line does not hold, and the loop is read that much later from then on. A change of the
// output's volume scales what is subtracted (setGain()).
//
// The analyser says, as it goes, which input held the reference alone; what it has not yet judged
// waits in a queue (a fraction of a second) before speexdsp learns from it.
//
// Works in frames: once told a timing, the output lags the input by kFrame samples.
#pragma once

#include "gainstep.h"

#include <complex>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace tavrel::pitch {

class RoomCanceller
{
public:
    static constexpr int kFrame = 2048;

    explicit RoomCanceller(double sampleRate);
    ~RoomCanceller();
    RoomCanceller(const RoomCanceller &) = delete;
    RoomCanceller &operator=(const RoomCanceller &) = delete;

    // The loop (any rate; resampled here) and its own fundamental (0: not known, no partial is
    // trimmed). Forgets the timing and the path (the output keeps its lag, if any).
    void setLoop(const std::vector<float> &loop, double loopRate, double fundamentalHz = 0);
    void clear();
    // Forgets the input: the timing, the path, the lag; keeps the loop. Input samples are
    // counted from here on.
    void reset();
    // Input sample `inputIndex` (counted from the last reset) was captured while the output played
    // loop sample `loopPosition` (at the loop's rate, any number of loops on).
    void setTiming(std::int64_t inputIndex, double loopPosition);

    // Told where the loop stands: process() works on it (and lags by kFrame samples).
    bool active() const { return m_active; }
    // A path is learned and the reference subtracted.
    bool ready() const { return !m_predicted.empty(); }
    // Counts the times a path was taken up afresh (after a reset, a new loop).
    int pathCount() const { return m_pathCount; }
    // Counts the times what is subtracted was made anew (a path taken, a trim applied).
    int revision() const { return m_revision; }
    // Input sample i comes out as output sample i + lag().
    std::int64_t lag() const { return m_lag; }

    // From input sample `inputIndex` on, the reference reaches the input `factor` times as loud as
    // before (the output's volume changed). False where nothing is subtracted yet.
    bool setGain(std::int64_t inputIndex, double factor);

    // Replaces `samples` by the input less the reference (once active, kFrame samples late), and
    // writes what was subtracted from each to `subtracted`.
    void process(float *samples, std::size_t count, float *subtracted);
    // The output so far up to `outputIndex` (counted as process() gave it since the reset) held
    // the reference alone (no string), or may have held a string.
    void judge(std::int64_t outputIndex, bool alone);
    // Where in the loop (input samples, any number of loops on) the reference heard at output
    // sample `outputIndex` was played, by the path's strongest part; negative before it started.
    double heardLoopPlace(std::int64_t outputIndex) const;
    // What may be left of the reference at `frequencyHz` at output sample `outputIndex` beyond
    // what was left when the path in use was taken, as a share of it: the clocks' drift, as far as
    // it is not known, moves the loop away from where it is subtracted.
    double leftBound(std::int64_t outputIndex, double frequencyHz) const;
    // The drift of the input's clock against the output's, as the timings tell (ppm).
    double driftPpm() const { return (m_slope - 1) * 1e6; }
    // The clocks drift apart by more than `least` (a share: 20e-6 is 20 ppm), as far as the
    // timings or the trims tell it clearly.
    bool drifting(double least) const;
    // What the subtraction left of the reference at its fundamental (as a share of what it
    // subtracted there), the most over the last half second of it heard alone; negative before
    // that is known (or where the loop's fundamental is not known).
    double fundamentalLeft() const { return m_left.empty() ? -1.0 : m_left.front().second; }
    // Energy of what was subtracted since the last call.
    double takeSubtracted()
    {
        const double e = m_subtracted;
        m_subtracted = 0;
        return e;
    }

private:
    struct Pending
    {
        std::int64_t start = 0; // input index of the frame's first sample
        std::vector<float> mic, played, predicted, base;
        bool alone = true;
    };
    struct Fft;
    struct Echo;

    void prepare();
    double position(std::int64_t inputIndex) const;       // loop position at the input's rate, unwrapped
    double predictedPlace(std::int64_t inputIndex) const; // where the path's loop is read for it
    double loopAt(const std::vector<float> &loop, double place) const;
    void processFrame();
    void teach(Pending &frame);
    void averagePath();
    void takePath();
    void forgetPath();
    void findPartials();
    void measurePartials(const Pending &frame);
    void trim();
    double gainAt(std::int64_t inputIndex) const { return m_gain.at(inputIndex); }
    double shiftAt(std::int64_t inputIndex) const
    {
        return m_shift + m_drift * static_cast<double>(inputIndex - m_shiftAt);
    }

    double m_rate;
    std::vector<float> m_given; // the loop as given, until first told where it stands
    double m_givenRate = 0;
    std::vector<float> m_loop; // one loop at m_rate
    double m_toInput = 1;      // loop positions told (at the loop's rate) to m_rate
    float m_playedScale = 1;   // the loop into speexdsp's 16 bits

    // The timing: a line through the (input index, loop position) pairs told, with the drift held
    // near zero until many have been told (their jitter would make it up otherwise), and slowly
    // forgetting the oldest.
    bool m_timed = false;
    std::int64_t m_x0 = 0, m_lastTold = 0;
    double m_y0 = 0;
    double m_s0 = 0, m_sx = 0, m_sy = 0, m_sxx = 0, m_sxy = 0;
    double m_slope = 1, m_meanX = 0, m_meanY = 0;

    bool m_active = false;
    std::int64_t m_lag = 0;
    std::int64_t m_index = 0; // input samples since the reset
    std::vector<float> m_frame;
    std::size_t m_fill = 0;
    std::deque<float> m_out, m_outSubtracted;
    std::deque<Pending> m_pending;

    std::unique_ptr<Echo> m_echo;
    std::unique_ptr<Fft> m_fft;
    std::int64_t m_taught = 0;          // samples speexdsp learned from while the reference sounded alone
    std::int64_t m_sinceTaken = 0;      // of them since the path in use was taken
    std::vector<std::int32_t> m_filter; // speexdsp's filter as read
    std::vector<double> m_average;      // and averaged
    std::vector<float> m_predicted;     // one loop of what the microphone hears of it, by the path
    double m_peak = 0;                  // where the path is strongest (samples after the played signal)
    int m_pathCount = 0;
    int m_revision = 0;
    GainStep m_gain; // the gain what is subtracted is read at
    std::int64_t m_taughtUpTo = 0;
    double m_takenAt = 0;
    double m_timingSlope = 1, m_timingSlopeSigma = 0;

    // The trim: speexdsp's path, learned slowly on a signal as narrow as a tone, is corrected at
    // each of the loop's partials by the gain and phase that fit the input best (measured while the
    // reference sounds alone, forgetting slowly); and the clocks' drift, as it turns those phases,
    // is followed by reading the loop that much further on.
    double m_fundamental = 0;                                   // Hz, as given
    std::vector<double> m_partials;                             // radians a sample, of the loop's partials
    std::vector<std::complex<double>> m_crossed, m_lastCrossed; // input times path, summed; the last frame's
    std::int64_t m_lastMeasured = -1;       // the start of the frame the partials were last measured in
    double m_turned = 0, m_turnWeights = 0; // their turning since the last trim, summed
    std::deque<std::pair<std::int64_t, double>> m_left; // (frame, share left at the fundamental), falling
    std::vector<double> m_basePower, m_lastPower;
    std::vector<std::complex<double>> m_pathSpectrum; // the loop times the path, transformed
    std::vector<float> m_base;                        // one loop through the path, untrimmed
    std::int64_t m_sinceTrim = 0;                     // samples taught since the trim was last applied
    double m_shift = 0;                               // samples the loop is read late by, at m_shiftAt
    std::int64_t m_shiftAt = 0;
    double m_drift = 0;               // and its growth a sample (the drift not in m_slope)
    std::vector<double> m_driftSteps; // what was left of the drift at the last trims
    double m_subtracted = 0;
};

} // namespace tavrel::pitch
