// SPDX-License-Identifier: GPL-3.0-or-later
// The analyser's path for each block of input:
//   reference canceller (when the loop is known: the room's, once told where the loop stands,
//   else the one that finds it by itself) -> DC blocker -> analysed signal
//   analysed signal -> aubio's YIN (coarse period, confidence) -> octave check
//   analysed signal -> partial trackers at the note's first partials (fine frequency)
#include "pitchanalyser.h"

#include "partialtracker.h"
#include "referencecanceller.h"
#include "roomcanceller.h"

#include "dsp/filters.h"
#include "tuning/notes.h"

#include <aubio/aubio.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <deque>
#include <numbers>

#if defined(__SSE__) || defined(_M_X64)
#include <xmmintrin.h>
#endif

namespace tavrel::pitch {

namespace {

constexpr uint_t kHop = 512;
constexpr uint_t kYinBuffer = 2048;
constexpr std::size_t kRecent = 4096;  // samples kept for the octave check
constexpr double kMinFrequency = 60.8; // below: hum, not a string (a low B1 at 61.7 Hz, 25 cents flat)
constexpr double kMaxFrequency = 1400.0;
constexpr double kSilenceDb = -70.0;
constexpr double kLockConfidence = 0.8; // YIN: 1 - aperiodicity
constexpr double kHoldConfidence = 0.5;
constexpr int kLoseHops = 6; // hops without a clear period before the note is let go
constexpr double kNewNoteCents = 35.0;
constexpr int kNewNoteHops = 3;
constexpr double kSettlingCents = 100;   // a note not yet read that moves this little is still its attack
constexpr double kCoherentRadians = 0.3; // phase scatter about the fitted line of a partial still clear of noise
constexpr double kWeakestFundamental = 0.03; // of the strongest of the first partials
constexpr double kWeakerPartial = 0.1;       // of the 2nd and 3rd partials, the weaker is at least this
constexpr double kMostInharmonic = 2e-3;     // B: a guitar's strings lie within 1e-5..5e-4
constexpr double kInharmonicityNoise = 1e-3; // B below zero while the partials glide apart after the attack
constexpr double kStrayCents = 30.0;         // fine reading this far from the note: not that note
constexpr double kFitSeconds = 0.5;
constexpr double kTransientSigmas = 3.0;
constexpr double kOnsetRampSeconds = 0.05; // phase points near the onset weigh less
constexpr double kMinLaterSeconds = 0.06;
constexpr double kTransientSpan = 0.3; // s: spans this short may still hold the attack
constexpr double kMinFitSeconds = 0.04;
constexpr double kOnsetRatio = 2.0; // hop power over the last hops' mean
constexpr int kOnsetHops = 6;
// An attack may rise this long (a pick's click, then the string, its power dipping between), and a
// new one within it comes only after the power fell this far and rose past twice the peak.
constexpr double kAttackRiseSeconds = 0.2;
constexpr double kFallen = 0.5;
constexpr int kHarmonics = 3;
constexpr double kOwnShare = 0.02;       // g's own partials this strong beside m g's: the note is g
constexpr double kOverFloor = 6.0;       // and this far above the floor between them (power)
constexpr double kMissingShare = 0.01;   // f's partials not multiples of m this weak: the note is m f
constexpr double kDecisionAttack = 0.03; // s after an onset's attack (periods) still left out
constexpr int kDecisionEveryHops = 8;    // decided again this often while the note is not shown,
constexpr double kDecisionSeconds = 1.5; // during this long after the onset
constexpr int kDecisionPartials = 8;     // partials of the higher candidate looked at
constexpr double kDecisionTopHz = 5000;  // and none above this
constexpr double kTargetCents = 300;     // a target this near an octave candidate favours it
constexpr double kBeatCents = 50;        // the reference's note: beats are given against it
// A sound driven into saturation (an overdrive pedal, a clipping input) spends most of its time
// near its peaks: the kurtosis of its samples, E[x^4] / E[x^2]^2, falls towards 1 (a square
// wave's), where a string's own waveform lies at 1.3 and above (a sine's is 1.5, a plucked
// string's mostly 2 to 4). Saturation mixes the string's slightly inharmonic partials with one
// another, and their sums and differences land within cents of every partial, the fundamental
// first: the reading wanders by up to tens of cents and the note's octave is lost. The waveform
// tells a hard saturation only: as a note dies away through an overdrive its peaks round again
// long before its partials stop mixing, and what is left of them (a weak fundamental among strong
// even partials) no longer tells the octave. So once heard, the note counts as saturated until
// the next pluck, or silence; no reading is shown for it, nor after it until the fit has
// forgotten it.
constexpr double kSaturatedKurtosis = 1.2;
constexpr double kLeastOutputGain = 1e-4; // -80 dB: the output's volume muted, as far as subtracting goes
// Heard through an amplifier's cabinet, the same saturation no longer shows in the waveform (the
// cabinet's filters round the peaks again), but it shows in what it leaves at the fundamental: a
// cluster of lines cents apart that beat with one another, where a string gives one steady tone.
// The fundamental's phase then strays from a straight line by far more than a clean string's
// (under 0.1 rad over the fit), and the fine reading, fitted afresh at each hop, wanders to and
// fro by tenths of a cent within a tenth of a second, where a clean string's glides smoothly
// (a few hundredths about its trend). Both, over this many hops in a row, mark the note as
// saturated. A glide or a peg turned shows as a trend, not as wandering about it.
constexpr std::size_t kWanderHops = 10;    // fine readings (one per hop) the wandering is judged over,
constexpr double kWanderCents = 0.3;       // rms about their straight line, at least,
constexpr double kStrayRadians = 0.15;     // while the fundamental's phase strays this far (rms),
constexpr int kWanderDistrustRun = 2;      // in this many hops in a row: not trusted for a while;
constexpr int kWanderRun = 6;              // in this many hops in a row, and
constexpr double kWanderJudgedAfter = 1.0; // this long (s) after the onset (a few clean strings wander early)
// The same cluster drags the fine reading of the fundamental tens of cents away from the period
// YIN hears, time and again within one pluck (each time the note is let go and taken up afresh),
// where a clean string's strays once at most, as its attack dies away.
constexpr int kStraysPerPluck = 3;
// A distorted note's phase keeps straying between the cluster's swings; a clean string's lies on a
// straight line within hundredths of a radian. That calm, this long, ends what the wandering
// marked (a saturated waveform marks the note for good).
constexpr double kCalmRadians = 0.02;
constexpr double kCalmSeconds = 0.2;
constexpr double kTrackerDelay = 0.07;  // s: the partial trackers' low-pass delays a phase point by at most this
constexpr double kAttackSeconds = 0.01; // after an onset, before the partials are taken as steady,
constexpr double kAttackPeriods = 6;    // or this many periods if longer
// A low string's first reading waits for the fit to show that the pitch holds, which takes a
// reading from some time before: until the note has one of its own, early fits of the
// fundamental stand in for it (never shown, less exact): from fewer periods after the attack,
// through the note's own low-pass and through a wider one (which settles sooner), over all they
// have and over the last moments alone (the pitch then, not the attack's pull since).
constexpr double kEarlyAttackPeriods = 3;
constexpr double kEarlyCutoffShare = 1.0 / 3; // of the fundamental
constexpr double kEarlyFitSeconds = 0.06;     // the last moments' span
constexpr int kDecimation = 64;
// A note holds its pitch: it is shown once its fine reading has stood this long, and not while
// that reading slides (a sweep, a slide, a siren pass every pitch and hold none). The fine
// reading is a fit over a span that grows from the note's start, and follows a steady slide at
// half its rate: 150 cents a second of the reading is a slide of about 300, a semitone in a third
// of a second, faster than a peg is turned while one listens.
constexpr double kHoldSeconds = 0.06;
constexpr double kSlideCentsPerSecond = 150;
constexpr std::size_t kHoldHistory = 32; // fine readings kept, one per hop (about 0.34 s)
constexpr double kStandSeconds = 0.25;   // a reading stands this long without a new one
constexpr double kYinAgreesCents = 20;   // YIN, where clear, lies this near a held note's reading
// While the reference sounds: a note is shown only when it was plucked (an onset in the input that
// is none of the reference's attacks, at most this long before the note was taken up), and only
// while what is left of the reference at its fundamental (the most of it measured while the
// reference sounded alone, over the last loop) lies this far below the string, and could pull its
// reading by no more than this. A residual of r times the string's amplitude pulls the fitted
// frequency by up to r times their distance; the margin below a fifth of a cent covers the
// estimate of what is left.
constexpr double kPluckBeforeNoteSeconds = 0.3;
// How long after its start a pluck may go unnoticed (onset detection, YIN's buffer), s.
constexpr double kPluckNoticedSeconds = 0.15;
// The loop found in the input through a short clean path: its correlation with the input, and what
// the path leaves of the loop's attacks (a share of their amplitude), at most.
constexpr double kCleanPathCorrelation = 0.95;
constexpr double kCleanPathLeft = 0.02;
constexpr double kFoundDriftMost = 20e-6; // and the clocks drift apart by no more than this
constexpr double kResidualShare = 0.5;
constexpr double kResidualPullCents = 0.15;
constexpr double kOnsetMemorySeconds = 10;
// What is left is judged by the last this much of the reference sounding alone: the path keeps
// learning at the reference's attacks, and what was left before says less and less.
constexpr double kAloneSeconds = 0.5;
// Not subtracted: what the input holds is judged over one loop and this much more. A note this
// near the reference's pitch (or an octave of it) may be the reference itself (its clock drifts
// by up to 500 ppm: 0.87 cent).
constexpr double kAloneExtraSeconds = 0.5;
constexpr double kSameAsReferenceCents = 1.0;
constexpr double kNearReferenceCents = 35.0; // a loop's own pitch is looked for this near its note
constexpr double kUncancelledShare = 1e-3;   // of the power now: the reference all but missing
// Found, but what is left at its fundamental is more than this share of it: as if not found.
constexpr double kDeepEnoughShare = 0.1;
// An onset while the reference has not been found: it is looked for again this soon, to tell
// whether the onset was its attack.
constexpr double kOnsetCheckSeconds = 0.3;
// A pluck that falls on an attack of the reference: the hop holds this much of what was
// subtracted there, far more than a cancelled attack leaves.
constexpr double kPluckOverAttack = 0.3;
// The room's canceller leaves much of an attack (its sharp start, the room's first echoes): a
// pluck there has to be louder than all that was subtracted.
constexpr double kPluckOverRoomAttack = 2.0;
// Elsewhere a pluck has to rise this far (power) above what it leaves of the reference there (its
// share of what is subtracted, as measured, and at least kLeastRoomShare).
constexpr double kPluckOverResidual = 4.0;
constexpr double kLeastRoomShare = 0.05;
// After one of the reference's attacks, no reading for this long (s) is put down to it.
constexpr double kAfterRoomAttackSeconds = 1.0;
// The room's canceller is taken before one loop is over where the other has not found the loop
// by the time it has a path and two trims of it (at about 2 s of the reference alone): before,
// it leaves so much of an attack that the attack would pass for a pluck.
constexpr int kRoomSettledRevisions = 3;
// What is subtracted counts as the reference heard where its loudest hop lately (forgotten by half
// in about 2 s) is at least this share of the loudest input's (power).
constexpr double kAudibleShare = 1e-3;
constexpr double kMostForgets = 0.9963;
// A string rings on this long (s) after a pluck: the room's canceller learns nothing meanwhile.
constexpr double kStringRingsSeconds = 5.0;
// The reference's gain at its attacks (what is left over what was subtracted) changed by more
// than this: the reference has changed since the room's canceller last heard it alone.
constexpr double kChangedAttackGain = 0.2;
constexpr int kPlaceBins = 64; // places in the loop what the room's canceller leaves is kept for
// Where the loop's fundamental swells or fades faster than a string's decay (its attacks, a fade
// at its end), what the room's canceller leaves changes too fast to be judged: no reading there.
constexpr double kUnsteadyStretch = 0.02;   // s
constexpr double kUnsteadyWindow = 0.1;     // s
constexpr double kUnsteadyDbPerSecond = 25; // a string's fundamental falls by some 3 to 15 dB a second

// Subnormal numbers: the filters here (DC blocker, low-passes, the trackers' stages) ring down
// towards zero after a note and reach them, and on x86 each operation on one takes a slow
// microcode path, a hundred times the usual: a silent input after a note cost more than a
// sounding one. They lie far below anything the analysis can tell from silence, so they are
// taken as zero while it runs (flush-to-zero and denormals-are-zero), and the caller's mode is
// restored after.
class FlushSubnormals
{
public:
#if defined(__SSE__) || defined(_M_X64)
    FlushSubnormals()
        : m_saved(_mm_getcsr())
    {
        _mm_setcsr(m_saved | kFlushToZero | kDenormalsAreZero);
    }
    ~FlushSubnormals() { _mm_setcsr(m_saved); }
#else
    FlushSubnormals() = default;
#endif
    FlushSubnormals(const FlushSubnormals &) = delete;
    FlushSubnormals &operator=(const FlushSubnormals &) = delete;

#if defined(__SSE__) || defined(_M_X64)
private:
    static constexpr unsigned kFlushToZero = 0x8000;      // _MM_FLUSH_ZERO_ON
    static constexpr unsigned kDenormalsAreZero = 0x0040; // _MM_DENORMALS_ZERO_ON
    unsigned m_saved;
#endif
};

double dbfs(double rms) { return rms > 1e-6 ? std::max(-120.0, 20.0 * std::log10(rms)) : -120.0; }

} // namespace

struct PitchAnalyser::Private
{
    double rate;
    aubio_pitch_t *yin = nullptr;
    fvec_t *hop = nullptr;
    fvec_t *yinOut = nullptr;
    uint_t filled = 0;
    int yinSkipped = 0;     // silent hops YIN has not been given
    std::int64_t index = 0; // samples analysed so far

    // DC blocker.
    double dcIn = 0, dcOut = 0, dcPole = 0;
    // YIN looks at the band of the strings' first partials only: less noise. Two Butterworth
    // sections at 2 kHz (fourth order).
    std::array<dsp::Biquad, 2> yinLowPass;
    std::array<float, kHop> yinInput{};
    bool coherent = false; // the followed partial stood clear of noise at the last fit

    ReferenceCanceller canceller;
    enum class Subtractor { Undecided, Found, Room };
    Subtractor subtractor = Subtractor::Undecided;
    std::int64_t roomChoiceBy = -1;        // sample index by which the loop must be found, once told
    std::array<float, kHop> besideBlock{}; // the input as the canceller not in use hears it
    // Once told where the loop stands (the sound server's clocks), this one subtracts instead.
    RoomCanceller room;
    double referenceHz = 0;
    // What is left of the reference at its fundamental, and what was subtracted there; the most
    // of the one over the other over the last kAloneSeconds in which no plucked string sounded:
    // (alone time in samples, share), decreasing. What is left while a string sounds is taken as that
    // share of what is subtracted then.
    PartialTracker residualTracker;
    PartialTracker subtractedTracker;
    std::deque<std::pair<std::int64_t, double>> aloneResidual;
    std::array<double, kPlaceBins> placeShare{}; // what the room's canceller left, by place in the loop
    std::vector<char> unsteady;                  // stretches of the loop whose fundamental swells or fades fast
    std::array<float, kHop> subtracted{};
    struct Onset
    {
        std::int64_t index;
        bool overReference; // far louder than what is left of the reference there
    };
    std::deque<Onset> onsets; // recent onsets in the analysed signal
    double hopSubtracted = 0; // energy the canceller subtracted in the hop
    // What is left that is still the reference, over the hop: its correlation with what was
    // subtracted (the reference grown louder or quieter since the path was taken leaves some).
    double hopCrossed = 0, hopSubtractedSquares = 0;
    double attackCrossed = 0, attackSquares = 0; // summed over the attack now sounding
    double aloneAttackGain = 0;                  // as found at the attacks heard alone
    bool aloneAttackKnown = false;
    std::int64_t roomChangedAt = -1;          // a string sounding, the reference was found changed
    double outputGain = 0;                    // as last told (0: not told)
    double subtractedMost = 0, inputMost = 0; // hop powers, the loudest lately
    int roomChangedRevision = 0;              // (until the room's canceller has taken it up)
    std::int64_t roomAttackAt = -1;           // the last sample index at one of the reference's attacks
    std::int64_t gainStepAt = -1;             // the output's volume last changed here (as told)
    std::int64_t lockedFrom = 0;              // the input from here on was subtracted with the place in use
    std::int64_t noteStart = 0;               // sample index at which the followed note was taken up
    double noteAmplitude = 0;                 // of its fundamental, at the last fit
    std::int64_t cancellerFrom = 0;           // sample index at which the canceller's input began
    int residualLock = 0;                     // the canceller's place of the loop it was measured for
    std::int64_t aloneFrom = 0;               // what is left is measured from this sample index on
    std::int64_t aloneTime = 0;               // samples in which the reference sounded alone
    // Before the reference is found: what the input holds at its fundamental, the most over the
    // last loop, (sample index, amplitude), decreasing; and how long it was measured.
    std::deque<std::pair<std::int64_t, double>> uncancelled;
    // Measured in the last kPluckNoticedSeconds, not counted yet: a pluck noticed meanwhile drops
    // them (only where the reference's attacks are known from the loop's timing).
    std::deque<std::pair<std::int64_t, double>> uncancelledPending;
    bool uncancelledAttack = false; // measured over one of the reference's attacks (where told)
    std::int64_t uncancelledTime = 0;
    std::int64_t uncancelledSince = 0; // sample index the measurement (re)started at
    bool wasLocked = false;
    double uncancelledMost = 0;
    double hopPowerNow = 0; // mean power of the analysed signal over the last hop
    double targetHz = 0;

    std::array<float, kRecent> recent{};
    std::size_t recentPos = 0;
    std::array<double, kRecent> hann{};
    std::array<double, kOnsetHops> hopPower{};
    int hopCount = 0;

    // The note being followed.
    std::array<PartialTracker, kHarmonics> trackers;
    PartialTracker earlyTracker; // the fundamental through a wider low-pass, early in a note
    double noteHz = 0;         // frequency the trackers mix at (fundamental)
    std::int64_t fitFrom = 0;  // first sample index the fine fit may use
    std::int64_t fineFrom = 0; // and the one the reading held was fitted from
    // First sample indices the early fits may use (see kEarlyAttackPeriods): through the wider
    // low-pass, and through the note's own.
    std::int64_t earlyFrom = 0;
    std::int64_t earlyOwnFrom = 0;
    // What the early fits read before the note's own fit had held for long, (sample index, Hz),
    // newest last, a few at an index. They outlast a note let go and taken up again within the
    // same pluck (its attack misled YIN by more than the fit allows).
    std::deque<std::pair<std::int64_t, double>> earlyHistory;
    std::int64_t earlyOnset = 0; // the onset they followed
    std::int64_t lastOnset = -(1 << 30);
    std::int64_t decidedFor = -1; // the onset after whose attack the fundamental was decided again
    int hopsSinceDecision = 0;
    int unclearHops = 0;
    int otherNoteHops = 0;
    std::int64_t otherNoteSince = 0; // end of the first hop in which YIN heard the other note
    double smoothedConfidence = 0;
    double heldHz = 0; // last fine reading of this note
    // The fine readings of this note so far, (sample index, Hz), newest last.
    std::deque<std::pair<std::int64_t, double>> fineHistory;
    bool steady = false;                  // the fine reading has held its pitch
    bool readFromPartials = false;        // the fundamental is too weak: the 2nd and 3rd partials give it
    std::int64_t fineAt = 0;              // sample index of the last fine reading
    int yinApartHops = 0;                 // clear hops in a row in which YIN heard another pitch than the reading
    bool saturatedNote = false;           // the input was saturated since the last onset, and sounds on
    double fundamentalStray = 0;          // rms of the fundamental's phase about its line, at the last fit
    int wanderRun = 0;                    // hops in a row in which the fine reading wandered
    std::int64_t wanderedAt = -(1 << 30); // end of the last hop in which it wandered
    int strays = 0;                       // fine readings far off the note since the last onset
    bool wanderMarked = false;            // saturatedNote was set by the wandering, not by the waveform
    bool wanderHidden = false;            // the last reading was not shown for its wandering
    bool toldDistorted = false;           // the wandering marked the note since the last onset
    std::int64_t calmSince = std::numeric_limits<std::int64_t>::max(); // first hop of the calm run
    std::int64_t saturatedAt = -(1 << 30);                             // end of the last hop of such a note

    Analysis latest;

    explicit Private(double sampleRate)
        : rate(sampleRate)
        , yinLowPass{dsp::Biquad::lowPass(sampleRate, 2000, 0.5412),
                     dsp::Biquad::lowPass(sampleRate, 2000, 1.3066)}
        , canceller(sampleRate)
        , room(sampleRate)
        , residualTracker(sampleRate, kDecimation)
        , subtractedTracker(sampleRate, kDecimation)
        , trackers{PartialTracker(sampleRate, kDecimation), PartialTracker(sampleRate, kDecimation),
                   PartialTracker(sampleRate, kDecimation)}
        , earlyTracker(sampleRate, kDecimation)
    {
        dcPole = std::exp(-2.0 * std::numbers::pi * 20.0 / rate);
        for (std::size_t i = 0; i < kRecent; ++i)
            hann[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * (static_cast<double>(i) + 0.5) / kRecent);
        hop = new_fvec(kHop);
        yinOut = new_fvec(1);
        openYin();
    }

    ~Private()
    {
        if (yin)
            del_aubio_pitch(yin);
        del_fvec(hop);
        del_fvec(yinOut);
    }

    void openYin()
    {
        if (yin)
            del_aubio_pitch(yin);
        yin = new_aubio_pitch("yinfast", kYinBuffer, kHop, static_cast<uint_t>(std::lround(rate)));
        aubio_pitch_set_unit(yin, "Hz");
        aubio_pitch_set_silence(yin, -120);
    }

    void forget()
    {
        openYin();
        filled = 0;
        yinSkipped = 0;
        index = 0;
        dcIn = dcOut = 0;
        recent.fill(0);
        recentPos = 0;
        hopPower.fill(0);
        hopCount = 0;
        lastOnset = -(1 << 30);
        saturatedAt = -(1 << 30);
        saturatedNote = false;
        strays = 0;
        wanderedAt = -(1 << 30);
        wanderMarked = false;
        toldDistorted = false;
        calmSince = std::numeric_limits<std::int64_t>::max();
        peakSinceOnset = 0;
        fellSinceOnset = true;
        decidedFor = -1;
        release();
        earlyHistory.clear();
        canceller.reset();
        room.reset();
        startResidual();
        latest = Analysis{};
    }

    // Follows what is left of the reference at its fundamental, from the next sample on.
    // What the input held with nothing subtracted is measured afresh from here on.
    void forgetUncancelled()
    {
        uncancelled.clear();
        uncancelledPending.clear();
        uncancelledAttack = false;
        uncancelledTime = 0;
        uncancelledMost = 0;
        uncancelledSince = index;
    }

    void startResidual()
    {
        subtractor = Subtractor::Undecided;
        roomChoiceBy = -1;
        aloneResidual.clear();
        placeShare.fill(-1.0);
        forgetUncancelled();
        onsets.clear();
        roomAttackAt = -1;
        gainStepAt = -1;
        attackCrossed = attackSquares = 0;
        aloneAttackKnown = false;
        roomChangedAt = -1;
        cancellerFrom = index;
        lockedFrom = index;
        residualLock = lockCount();
        aloneFrom = index;
        if (referenceHz > 0 && canceller.hasLoop()) {
            residualTracker.start(referenceHz, cutoffFor(referenceHz), index);
            subtractedTracker.start(referenceHz, cutoffFor(referenceHz), index);
        } else {
            residualTracker.stop();
            subtractedTracker.stop();
        }
    }

    void release()
    {
        for (auto &t : trackers)
            t.stop();
        noteHz = 0;
        heldHz = 0;
        fineHistory.clear();
        earlyTracker.stop();
        steady = false;
        yinApartHops = 0;
        wanderRun = 0;
        unclearHops = 0;
        otherNoteHops = 0;
        smoothedConfidence = 0;
    }

    void follow(double f)
    {
        noteHz = f;
        noteStart = index;
        noteAmplitude = 0;
        heldHz = 0;
        fineHistory.clear();
        steady = false;
        readFromPartials = false;
        yinApartHops = 0;
        wanderRun = 0;
        // Run the trackers over the recent input first, so that they are
        // settled by now and the fit can start from the note's onset.
        std::array<float, kRecent> past;
        for (std::size_t i = 0; i < kRecent; ++i)
            past[i] = recent[(recentPos + i) % kRecent];
        const std::int64_t from = index - static_cast<std::int64_t>(kRecent);
        for (int k = 0; k < kHarmonics; ++k) {
            PartialTracker &t = trackers[static_cast<std::size_t>(k)];
            t.start(f * (k + 1), cutoffFor(f), from);
            t.push(past.data(), past.size());
        }
        const auto settle = static_cast<std::int64_t>(trackers[0].delaySamples());
        fitFrom = std::max(from, lastOnset + attackSamples(f)) + settle;
        startEarly();
        unclearHops = 0;
        otherNoteHops = 0;
    }

    std::int64_t attackSamples(double f, double periods = kAttackPeriods) const
    {
        return static_cast<std::int64_t>(std::max(kAttackSeconds * rate, periods * rate / f));
    }

    // Narrow enough to shut out the neighbouring partials, wide enough to settle fast.
    static double cutoffFor(double fundamental) { return std::clamp(fundamental / 6.0, 10.0, 30.0); }
    static double earlyCutoffFor(double fundamental)
    {
        return std::clamp(fundamental * kEarlyCutoffShare, 10.0, 30.0);
    }

    // The early fits start afresh after an onset, the wider tracker run over the recent input
    // (only where its low-pass is the wider, until the note's own fit has held for long enough).
    void startEarly()
    {
        if (earlyOnset != lastOnset)
            earlyHistory.clear();
        earlyOnset = lastOnset;
        std::erase_if(earlyHistory, [this](const std::pair<std::int64_t, double> &r) {
            return std::abs(tuning::centsBetween(r.second, noteHz)) > kStrayCents;
        });
        earlyTracker.stop();
        const std::int64_t from = index - static_cast<std::int64_t>(kRecent);
        const std::int64_t attack = lastOnset + attackSamples(noteHz, kEarlyAttackPeriods);
        earlyOwnFrom = std::max(from, attack) + static_cast<std::int64_t>(trackers[0].delaySamples());
        if (earlyCutoffFor(noteHz) <= cutoffFor(noteHz))
            return;
        std::array<float, kRecent> past;
        for (std::size_t i = 0; i < kRecent; ++i)
            past[i] = recent[(recentPos + i) % kRecent];
        earlyTracker.start(noteHz, earlyCutoffFor(noteHz), from);
        earlyTracker.push(past.data(), past.size());
        earlyFrom = std::max(from, attack) + static_cast<std::int64_t>(earlyTracker.delaySamples());
    }

    // Magnitude at f of the recent input (Hann window).
    double magnitudeAt(double f) const
    {
        const std::complex<double> step = std::polar(1.0, -2.0 * std::numbers::pi * f / rate);
        std::complex<double> phasor{1, 0};
        std::complex<double> sum{};
        for (std::size_t i = 0; i < kRecent; ++i) {
            sum += phasor * (hann[i] * recent[(recentPos + i) % kRecent]);
            phasor *= step;
        }
        return std::abs(sum);
    }

    // Energy at the partials of g up to kDecisionPartials or kDecisionTopHz: those that are
    // multiples of m (the partials of m g), those that are not (g's own), and halfway between
    // each own partial and its neighbours (the floor: noise, an attack's thud).
    struct Partials
    {
        double shared = 0, own = 0, floor = 0;
    };
    Partials partialsOf(double g, int m) const
    {
        Partials p;
        for (int k = 1; k <= kDecisionPartials * m && k * g < std::min(kDecisionTopHz, rate / 2 - 100); ++k) {
            const double a = magnitudeAt(k * g);
            if (k % m == 0) {
                p.shared += a * a;
                continue;
            }
            p.own += a * a;
            const double below = magnitudeAt((k - 0.5) * g), above = magnitudeAt((k + 0.5) * g);
            p.floor += 0.5 * (below * below + above * above);
        }
        return p;
    }

    // g is the fundamental rather than m g: its own partials are there, strong enough beside m g's
    // and standing well out of the floor (an attack's noise has energy everywhere).
    bool ownPartialsHeard(double g, int m, bool favoured) const
    {
        const Partials p = partialsOf(g, m);
        return p.own > (favoured ? kOwnShare / 4 : kOwnShare) * p.shared && p.own > kOverFloor * p.floor;
    }

    // f's partials that are not multiples of m are all but missing: the note is m f.
    bool onlyMultiplesOf(double f, int m, bool favoured) const
    {
        const Partials p = partialsOf(f, m);
        return p.own < (favoured ? kMissingShare * 5 : kMissingShare) * p.shared;
    }

    // The note's fundamental from a pitch YIN (or the note followed) gives: YIN lands on a
    // multiple of the fundamental when the fundamental is weak and a partial strong (a 6th
    // string's 2nd, a steel string's 3rd), or on half of it when the attack blurs the period. The
    // fundamental is the lowest pitch whose partials are all there: the input is looked at for
    // the partials of f / 2, f / 3 and f / 6 that f's lack, and for the partials that 2 f and
    // 3 f would lack. With a target, the target's octave needs less evidence.
    double decideFundamental(double f) const
    {
        const auto nearTarget = [this](double g) {
            return targetHz > 0 && std::abs(tuning::centsBetween(g, targetHz)) < kTargetCents;
        };
        const bool third = f / 3 >= kMinFrequency && ownPartialsHeard(f / 3, 3, nearTarget(f / 3));
        const bool half = f / 2 >= kMinFrequency && ownPartialsHeard(f / 2, 2, nearTarget(f / 2));
        double g = f;
        if (third && half)
            g = f / 6 >= kMinFrequency ? f / 6 : f / 3;
        else if (third)
            g = f / 3;
        else if (half)
            g = f / 2;
        else if (f * 2 <= kMaxFrequency && onlyMultiplesOf(f, 2, nearTarget(f * 2)))
            g = f * 3 <= kMaxFrequency && onlyMultiplesOf(f, 3, nearTarget(f * 3)) ? f * 6 : f * 2;
        else if (f * 3 <= kMaxFrequency && onlyMultiplesOf(f, 3, nearTarget(f * 3)))
            g = f * 3;
        return oneString(g) ? g : 0.0;
    }

    // Two strings together can pass for one lower note: a fourth (3:4) for the octave under the
    // upper string, a fifth (2:3) for the octave under the lower one, each with a weak
    // "fundamental" that no string plays. Not one string at g, then: the half of g has partials
    // of its own (below the strings' range, where no check chose it), or g's fundamental is weak
    // and its 5th and 7th partials, which neither string of such a pair gives, are missing too.
    bool oneString(double g) const
    {
        if (g / 2 < kMinFrequency && ownPartialsHeard(g / 2, 2, false))
            return false;
        const double first = magnitudeAt(g);
        const double strongest = std::max(magnitudeAt(2 * g), magnitudeAt(3 * g));
        if (first >= kWeakestFundamental * strongest)
            return true;
        for (int k : {5, 7}) {
            if (k * g > rate / 2 - 100)
                break;
            const double a = magnitudeAt(k * g);
            const double below = magnitudeAt((k - 0.5) * g), above = magnitudeAt((k + 0.5) * g);
            if (a * a > kOverFloor * 0.5 * (below * below + above * above))
                return true;
        }
        return false;
    }

    // Notes a fine reading of the followed note; true when it has held its pitch: a reading
    // kHoldSeconds or more before this one lies near enough (as a peg turns, not as a sweep).
    bool holds(double fine)
    {
        fineHistory.emplace_back(index, fine);
        if (fineHistory.size() > kHoldHistory)
            fineHistory.pop_front();
        const auto hold = static_cast<std::int64_t>(kHoldSeconds * rate);
        for (auto it = fineHistory.rbegin(); it != fineHistory.rend(); ++it) {
            const std::int64_t gap = index - it->first;
            if (gap < hold)
                continue;
            return std::abs(tuning::centsBetween(fine, it->second))
                   <= kSlideCentsPerSecond * static_cast<double>(gap) / rate;
        }
        // Not that long into the note's own fit: the early fits' readings say (any of those taken
        // together), once the octave has been decided on the string alone (the attack left out).
        if (decidedFor != lastOnset)
            return false;
        for (auto it = earlyHistory.rbegin(); it != earlyHistory.rend(); ++it) {
            const std::int64_t gap = index - it->first;
            if (gap < hold)
                continue;
            for (auto same = it; same != earlyHistory.rend() && same->first == it->first; ++same)
                if (std::abs(tuning::centsBetween(fine, same->second))
                    <= kSlideCentsPerSecond * static_cast<double>(gap) / rate)
                    return true;
            return false;
        }
        return false;
    }

    // Notes what the early fits read while the note's own fit is too short to have held for
    // long: the fundamental, clear of noise and near the note (where it is weak beside the next
    // partials too: this says only whether the pitch holds, and the reading shown is the note's).
    void takeEarlyReading()
    {
        if (!fineHistory.empty() && index - fineHistory.front().first >= kHoldSeconds * rate)
            earlyTracker.stop();
        if (!earlyTracker.running())
            return;
        for (const PartialTracker::Fit &fit :
             {earlyTracker.fit(earlyFrom, kEarlyFitSeconds, lastOnset, kOnsetRampSeconds),
              trackers[0].fit(earlyOwnFrom, kEarlyFitSeconds, lastOnset, kOnsetRampSeconds),
              earlyTracker.fit(earlyFrom, kFitSeconds, lastOnset, kOnsetRampSeconds),
              trackers[0].fit(earlyOwnFrom, kFitSeconds, lastOnset, kOnsetRampSeconds)}) {
            if (fit.valid && fit.span >= kMinFitSeconds && fit.residual <= kCoherentRadians
                && std::abs(tuning::centsBetween(fit.frequency, noteHz)) <= kStrayCents)
                earlyHistory.emplace_back(index, fit.frequency);
        }
        while (earlyHistory.size() > 4 * kHoldHistory)
            earlyHistory.pop_front();
    }

    // What YIN heard in one hop: its frequency and how clearly periodic the sound was (0 when
    // the hop was silent).
    struct YinHeard
    {
        double hz = 0;
        double confidence = 0;
    };

    // What one hop holds, found before the note's state is decided.
    struct HopFacts
    {
        YinHeard yin;
        bool loud = false;  // above the silence level
        bool onset = false; // a pluck's attack begins in it
        // A clear pitch in the strings' range, and one above it (below it lies hum, which a
        // string rings over).
        bool clear = false;
        bool clearAbove = false;
        // Long enough after the last onset that YIN's buffer holds the new sound.
        bool settledOnset = false;
    };

    void analyseHop(double rms)
    {
        const double analysedPower = meanPower();
        hopPowerNow = analysedPower;
        const HopFacts facts = classify(analysedPower);
        followNote(facts);
        latest = reading(dbfs(rms), facts);
        againstReference(latest);
    }

    // Told where the loop stands, the canceller that finds the loop by itself still subtracts
    // while the room's learns beside it: where it finds the loop unmistakably and cancels its
    // attacks to a few parts in a hundred (a speaker close to the microphone, a short clean
    // path), it cancels sooner and far deeper than the room's could, and keeps subtracting for as
    // long as it keeps the loop. Where it has not found it by the time the room's has learned a
    // path, or by one loop and a little more (a room, headphones), has given the loop up as
    // absent, or loses it, the room's takes over.
    bool roomInUse() const { return room.active() && subtractor == Subtractor::Room; }
    void chooseCanceller()
    {
        if (!room.active() || subtractor == Subtractor::Room)
            return;
        if (roomChoiceBy < 0)
            roomChoiceBy = index + static_cast<std::int64_t>(canceller.loopLength())
                           + static_cast<std::int64_t>(kAloneExtraSeconds * rate);
        // The other's short path is placed anew only every few seconds: where the clocks drift
        // apart, the loop walks away from it (300 ppm: 14 samples a second), and the room's
        // canceller, which follows the drift, subtracts instead.
        const bool drifting = room.drifting(kFoundDriftMost);
        const bool clean = canceller.locked() && canceller.lastCorrelation >= kCleanPathCorrelation
                           && canceller.attackLeft() >= 0 && canceller.attackLeft() <= kCleanPathLeft && !drifting;
        if (subtractor == Subtractor::Undecided && clean)
            subtractor = Subtractor::Found;
        else if ((subtractor == Subtractor::Undecided
                  && (index >= roomChoiceBy || canceller.absent()
                      || (room.revision() >= kRoomSettledRevisions && !canceller.locked())))
                 || (subtractor == Subtractor::Found && (!canceller.locked() || drifting))) {
            // (The onsets so far stay: whether each lies at one of the reference's attacks is
            // asked of the room's canceller from now on.)
            subtractor = Subtractor::Room;
        }
    }

    // The reference is being subtracted: by the room's canceller once it is told where the loop
    // stands, else by the one that finds it.
    bool cancelling() const { return roomInUse() ? room.ready() : canceller.locked(); }
    // Counts the paths (or places of the loop) the subtraction used: what is left changes with each.
    int lockCount() const { return roomInUse() ? -1 - room.pathCount() : canceller.lockCount(); }
    // Sample `at` of the analysed signal lies at one of the reference's own attacks.
    bool atReferenceAttack(std::int64_t at) const
    {
        if (roomInUse()) {
            const double place = room.heardLoopPlace(at);
            return place >= 0 && canceller.atLoopAttack(std::llround(place));
        }
        return canceller.atReferenceAttack(at - cancellerFrom);
    }

    // Sample `at` of the analysed signal lies where the loop's fundamental swells or fades fast
    // (its attacks, a fade at its end): what the room's canceller leaves there changes too fast
    // for a reading to be judged against (told where the loop stands only).
    bool atUnsteadyPlace(std::int64_t at) const
    {
        if (!roomInUse() || unsteady.empty())
            return false;
        const double place = room.heardLoopPlace(at);
        const auto length = static_cast<double>(canceller.loopLength());
        if (place < 0 || !(length > 0))
            return false;
        const auto bin = static_cast<std::size_t>(std::fmod(place, length) / length * double(unsteady.size()));
        return unsteady[std::min(bin, unsteady.size() - 1)] != 0;
    }

    // The followed note began with an onset far louder than the reference there.
    bool pluckedOverReference() const
    {
        const std::int64_t from = noteStart - static_cast<std::int64_t>(kPluckBeforeNoteSeconds * rate);
        for (auto it = onsets.rbegin(); it != onsets.rend() && it->index >= from; ++it) {
            if (it->overReference)
                return true;
        }
        return false;
    }

    // The followed note began with a pluck of its own: an onset that is none of the reference's
    // attacks (as far as the canceller places them), since shortly before it was taken up.
    bool plucked() const { return noteHz > 0 && pluckSince(noteStart); }

    // A pluck since shortly before sample `at`.
    bool pluckSince(std::int64_t at) const
    {
        const std::int64_t from = at - static_cast<std::int64_t>(kPluckBeforeNoteSeconds * rate);
        for (auto it = onsets.rbegin(); it != onsets.rend() && it->index >= from; ++it) {
            // Where the reference is found in the input, the input's own start is no pluck but the
            // reference (or whatever already sounded) coming in; told where the loop stands, the
            // input starts a frame late.
            const std::int64_t inputStart = roomInUse() ? room.lag() : canceller.locked() ? 0 : -1;
            if (inputStart >= 0 && it->index <= inputStart + static_cast<std::int64_t>(kHop))
                continue;
            if (it->overReference || !atReferenceAttack(it->index))
                return true;
        }
        return false;
    }

    // While the reference sounds, a reading is given only for a plucked string that what is left
    // of the reference cannot pull by more than a fifth of a cent.
    void againstReference(Analysis &a)
    {
        if (!residualTracker.running())
            return;
        if (lockCount() != residualLock) {
            // Found (again): what was left before says nothing of what is left now, once the
            // trackers' low-passes have forgotten it (to a part in 10^5: about 20 / alpha, five
            // times their delay).
            residualLock = lockCount();
            aloneResidual.clear();
            placeShare.fill(-1.0);
            aloneFrom = index + static_cast<std::int64_t>(6 * residualTracker.delaySamples());
            lockedFrom = index + static_cast<std::int64_t>(kTrackerDelay * rate);
        }
        if (cancelling() != wasLocked) {
            // Found, or given up: what the input held unsubtracted is measured afresh. (Not when
            // the room's canceller starts subtracting where nothing was: what the input held with
            // nothing subtracted holds at least as much of the reference as what is left now.)
            const bool roomStarts = cancelling() && roomInUse();
            wasLocked = cancelling();
            if (!roomStarts)
                forgetUncancelled();
        }
        if (cancelling())
            measureResidual();
        // The room's canceller learns from what held the reference alone: no plucked string, nor
        // one about to be taken up. Once it subtracts, it places the reference's attacks, and a
        // plucked note is a string however near the reference's pitch (a string in tune); before,
        // a note at the reference's own pitch is the reference (its attacks taken for plucks).
        if (room.active()) {
            const double followed = heldHz > 0 ? heldHz : noteHz;
            const bool asReference = !roomInUse() && followed > 0
                                     && octaveFoldedCents(followed, referenceHz) < kSameAsReferenceCents;
            // A string rings on long after the note followed was let go (or taken up again without
            // a pluck): for that long after a pluck, nothing is learned.
            const std::int64_t ringing = index - static_cast<std::int64_t>(kStringRingsSeconds * rate);
            room.judge(index, !((plucked() && !asReference) || pluckSince(roomInUse() ? ringing : index)));
        }
        // Found but hardly cancelled (a room's echo, drift): judged as not cancelled at all.
        // (A reading fitted over input from before the other canceller found the loop where it is
        // now holds what it did not subtract then.)
        const std::int64_t readFrom = a.heard ? fineFrom : index;
        const bool deep = cancelling() && residualShare() >= 0 && leftShare(readFrom) <= kDeepEnoughShare
                          && (roomInUse() || readFrom >= lockedFrom);
        Analysis::Withheld why = deep ? judgeCancelled(a) : judgeUncancelled(a);
        // The room's canceller leaves much of the reference's attacks (their sharp start, the
        // room's first echoes): no reading is given while one sounds, and the string's note, lost
        // in it, is taken up again a little later.
        if (roomInUse() && cancelling() && (atReferenceAttack(index) || atUnsteadyPlace(index)))
            roomAttackAt = index;
        checkAttackGain(atReferenceAttack(index));
        const bool afterAttack = roomInUse() && cancelling() && roomAttackAt >= 0
                                 && index - roomAttackAt
                                        < static_cast<std::int64_t>(kAfterRoomAttackSeconds * rate);
        // (Where hardly anything is subtracted, as through headphones, a reading is judged by what
        // the input held over the attacks instead.)
        if (why == Analysis::Withheld::None && afterAttack
            && (a.heard ? deep || referenceAudible() : a.levelDb > kSilenceDb))
            why = Analysis::Withheld::ReferenceTooLoud;
        // The other canceller's subtraction steps with the output's volume at a moment known to some
        // ms only: no reading fitted over that step.
        if (why == Analysis::Withheld::None && a.heard && !roomInUse() && canceller.locked() && gainStepAt >= 0
            && index - gainStepAt < static_cast<std::int64_t>(kAfterRoomAttackSeconds * rate))
            why = Analysis::Withheld::ReferenceTooLoud;
        // The reference changed while a string sounded (the volume turned, the microphone moved):
        // what is left of it is not known until the room's canceller has heard it alone again.
        if (why == Analysis::Withheld::None && a.heard && roomChangedAt >= 0)
            why = Analysis::Withheld::ReferenceTooLoud;
        // A reading that still stands from before the last onset (the reference's own note, as
        // followed before a string was plucked at its pitch) is not the string's.
        if (why == Analysis::Withheld::None && a.heard && fineFrom < lastOnset)
            why = Analysis::Withheld::ReferenceTooLoud;
        // A reading that wanders while a reference is subtracted (what is left of it beating with
        // the string, a step in what is subtracted as the fit spans it) is not shown, for that reason.
        const bool wanderingOnReference = !a.heard && wanderHidden && cancelling() && noteHz > 0;
        if (why == Analysis::Withheld::None && wanderingOnReference && a.withheld == Analysis::Withheld::None)
            why = Analysis::Withheld::ReferenceTooLoud;
        if (why != Analysis::Withheld::None
            && (a.heard || afterAttack || wanderingOnReference || (roomInUse() && noteHz > 0))) {
            const double level = a.levelDb;
            a = Analysis{};
            a.levelDb = level;
            a.withheld = why;
        }
    }

    // Over each of the reference's attacks, where it is loud and broadband and a string adds
    // little, how much of what was subtracted is left in the input (its gain): heard alone, that
    // is what the room's canceller leaves; a string sounding, a gain far from it means the
    // reference has changed since (a 6 dB step leaves as much again as was subtracted).
    void checkAttackGain(bool atAttack)
    {
        if (!roomInUse() || !room.ready()) {
            attackCrossed = attackSquares = 0;
            return;
        }
        if (roomChangedAt >= 0 && room.revision() != roomChangedRevision)
            roomChangedAt = -1;
        if (atAttack) {
            attackCrossed += hopCrossed;
            attackSquares += hopSubtractedSquares;
            return;
        }
        if (!(attackSquares > 0))
            return;
        const double gain = attackCrossed / attackSquares;
        attackCrossed = attackSquares = 0;
        const bool alone = !pluckSince(index - static_cast<std::int64_t>(kStringRingsSeconds * rate));
        if (alone) {
            aloneAttackGain = gain;
            aloneAttackKnown = true;
        } else if (aloneAttackKnown ? std::abs(gain - aloneAttackGain) > kChangedAttackGain
                                    : std::abs(gain) > 2 * kChangedAttackGain) {
            // (Not heard alone at an attack yet: it leaves a part in ten or so where unchanged.)
            roomChangedAt = index;
            roomChangedRevision = room.revision();
        }
    }

    // The room's canceller subtracts a reference that reaches the input at all (not so through
    // headphones): the loudest it subtracted lately is more than a part in a thousand of the
    // loudest input.
    bool referenceAudible() const { return subtractedMost > kAudibleShare * inputMost; }

    // The reference is found and subtracted: what is left is measured as a share of what is
    // subtracted, while no plucked string sounds, and a note counts only when it was plucked.
    Analysis::Withheld judgeCancelled(const Analysis &a) const
    {
        if (!a.heard)
            return Analysis::Withheld::None;
        if (!plucked())
            return Analysis::Withheld::ReferenceTooLoud;
        // The room's canceller holds its path while a string sounds: a note at the reference's own
        // pitch may be the reference grown louder since (the volume turned up). Such a note counts
        // only when plucked louder than the reference.
        if (roomInUse() && octaveFoldedCents(a.frequency, referenceHz) < kSameAsReferenceCents
            && !pluckedOverReference())
            return Analysis::Withheld::ReferenceTooLoud;
        return pulls(a.frequency, leftShare(fineFrom) * subtractedTracker.amplitude())
                   ? Analysis::Withheld::ReferenceTooLoud
                   : Analysis::Withheld::None;
    }

    // While the reference is found: what is left of it as a share of what is subtracted, in a
    // hop in which no plucked string sounds (nor one about to be taken up).
    void measureResidual()
    {
        const double reference = subtractedTracker.amplitude();
        if (plucked() || pluckSince(index) || index < aloneFrom || !(reference > 0))
            return;

        aloneTime += kHop;
        const double level = std::min(1.0, residualTracker.amplitude() / reference);
        // The room's canceller leaves more of some parts of the loop than of others (its attacks,
        // a fading end where the room's echo of what came before outlasts the path): what it
        // leaves is kept by the place in the loop it was heard at.
        const int bin = placeBin(index - static_cast<std::int64_t>(residualTracker.delaySamples()));
        if (bin >= 0)
            placeShare[static_cast<std::size_t>(bin)] = level;
        while (!aloneResidual.empty() && aloneResidual.back().second <= level)
            aloneResidual.pop_back();
        aloneResidual.emplace_back(aloneTime, level);
        while (aloneResidual.front().first < aloneTime - static_cast<std::int64_t>(kAloneSeconds * rate))
            aloneResidual.pop_front();
    }

    // What is left of the reference at its fundamental as a share of what is subtracted there:
    // as measured while the reference sounded alone; before that, as the canceller found it at
    // the reference's last attack (where whatever else sounds counts as left too). Negative:
    // not known yet.
    double residualShare() const
    {
        // (The room's canceller measures what it leaves at the fundamental itself while it learns
        // beside the other: taken over, it is judged by that until measured here.)
        if (aloneResidual.empty())
            return roomInUse() ? room.fundamentalLeft() : canceller.attackLeft();
        return aloneResidual.front().second;
    }

    // The bin of placeShare the reference heard at analysed sample `at` was played in; -1 where
    // not known.
    int placeBin(std::int64_t at) const
    {
        const auto length = static_cast<double>(canceller.loopLength());
        const double place = roomInUse() && room.ready() ? room.heardLoopPlace(at) : -1.0;
        if (place < 0 || !(length > 0))
            return -1;
        const double within = std::fmod(place, length) / length;
        return std::clamp(static_cast<int>(within * kPlaceBins), 0, kPlaceBins - 1);
    }

    // What the room's canceller left, as measured, over the places in the loop heard from
    // analysed sample `from` to `to` (the span a reading is fitted over); as measured lately
    // wherever a place was not measured yet.
    double residualShareOver(std::int64_t from, std::int64_t to) const
    {
        const double lately = residualShare();
        if (!roomInUse() || lately < 0)
            return lately;
        const std::int64_t delay = static_cast<std::int64_t>(residualTracker.delaySamples());
        const auto step = static_cast<std::int64_t>(canceller.loopLength() / kPlaceBins / 2 + 1);
        double most = 0;
        for (std::int64_t at = std::max(from, to - static_cast<std::int64_t>(canceller.loopLength())) - delay;
             at <= to; at += step) {
            const int bin = placeBin(at);
            const double share = bin >= 0 ? placeShare[static_cast<std::size_t>(bin)] : -1.0;
            if (share < 0)
                return std::max(lately, most);
            most = std::max(most, share);
        }
        return most;
    }

    // What may be left now, as a share of what is subtracted: as measured, and for the room's
    // canceller what the clocks' drift may have added since its path was taken.
    // For a reading fitted from analysed sample `from` on (the room's canceller's share taken over
    // the places in the loop heard since).
    double leftShare(std::int64_t from) const
    {
        const double share = residualShareOver(std::min(from, index), index);
        return roomInUse() && share >= 0 ? share + room.leftBound(index, referenceHz) : share;
    }

    void measureUncancelled(std::pair<std::int64_t, double> hop)
    {
        uncancelledTime += kHop;
        // (Told where the loop stands, its attacks are known even before the room's canceller
        // subtracts.)
        const double place = room.active() ? room.heardLoopPlace(hop.first) : -1.0;
        if (place >= 0 && canceller.atLoopAttack(std::llround(place)))
            uncancelledAttack = true;
        while (!uncancelled.empty() && uncancelled.back().second <= hop.second)
            uncancelled.pop_back();
        uncancelled.push_back(hop);
        uncancelledMost = std::max(uncancelledMost, hop.second);
    }

    // The reference is not found in the input (not there, or not found yet): all of it is left,
    // and its attacks cannot be told from a pluck. What the input holds is measured whenever no
    // plucked string may sound: nothing followed, or a note so near the reference (or an octave
    // of it) that it may be the reference itself. A note near the reference is read only while
    // the most of that over the last loop lies far below what sounds now (the reference all but
    // missing from the input: headphones).
    Analysis::Withheld judgeUncancelled(const Analysis &a)
    {
        const double followed = heldHz > 0 ? heldHz : noteHz;
        const bool asReference = followed > 0 && octaveFoldedCents(followed, referenceHz) < kSameAsReferenceCents;
        // Told where the reference's attacks lie, an onset anywhere else is a pluck, and the note
        // it began is a string even at the reference's own pitch (through headphones, the string
        // in tune); else such a note may be the reference itself.
        const bool string = noteHz > 0 && (roomInUse() || !asReference) && plucked();
        const std::int64_t hold = static_cast<std::int64_t>(canceller.loopLength())
                                  + static_cast<std::int64_t>(kAloneExtraSeconds * rate);
        while (!uncancelled.empty() && uncancelled.front().first < index - hold)
            uncancelled.pop_front();
        const bool measure = !string && ((asReference && !roomInUse()) || !pluckSince(index));
        if (roomInUse()) {
            // A pluck is noticed a few hops after it began: what those hops held was the string.
            if (pluckSince(index))
                uncancelledPending.clear();
            if (measure)
                uncancelledPending.emplace_back(index, hopPowerNow);
            const auto noticed = static_cast<std::int64_t>(kPluckNoticedSeconds * rate);
            while (!uncancelledPending.empty() && uncancelledPending.front().first <= index - noticed) {
                measureUncancelled(uncancelledPending.front());
                uncancelledPending.pop_front();
            }
        } else if (measure) {
            measureUncancelled({index, hopPowerNow});
        }
        if (!a.heard)
            return Analysis::Withheld::None;
        if (octaveFoldedCents(a.frequency, referenceHz) >= kBeatCents)
            return string ? Analysis::Withheld::None : Analysis::Withheld::ReferenceTooLoud;
        // Until it has been measured over a whole loop, the reference's loudest part may be still
        // to come; told where the loop stands, once measured over one of its attacks.
        if (uncancelledTime < static_cast<std::int64_t>(kAloneSeconds * rate)
            || (index - uncancelledSince < hold && !uncancelledAttack))
            return Analysis::Withheld::FindingReference;
        // None measured over the last loop (a string rang all through it): the most ever.
        const double most = uncancelled.empty() ? uncancelledMost : uncancelled.front().second;
        if (!string || most > kUncancelledShare * hopPowerNow)
            return Analysis::Withheld::ReferenceTooLoud;
        return Analysis::Withheld::None;
    }

    // What is left of the reference, `left` at its fundamental, could pull a reading of
    // `frequency` by more than allowed (or drowns the string).
    bool pulls(double frequency, double left) const
    {
        const double apart = octaveFoldedCents(frequency, referenceHz);
        if (apart >= kBeatCents)
            return false;
        const double pull = noteAmplitude > 0 ? left / noteAmplitude : HUGE_VAL;
        return pull > kResidualShare || pull * apart > kResidualPullCents;
    }

    // Mean power of the analysed signal over the hop.
    double meanPower() const
    {
        double power = 0;
        for (uint_t i = 0; i < kHop; ++i)
            power += double(hop->data[i]) * hop->data[i];
        return power / kHop;
    }

    HopFacts classify(double analysedPower)
    {
        const double analysedDb = dbfs(std::sqrt(analysedPower));
        HopFacts c;
        c.loud = analysedDb > kSilenceDb;
        c.yin = listenWithYin(c.loud);
        c.onset = detectOnset(analysedPower, c.loud);
        // A pluck (or silence) ends a saturated note; one saturated hop marks the note.
        saturatedNote = saturatedNote && c.loud && !c.onset;
        wanderMarked = wanderMarked && saturatedNote;
        toldDistorted = toldDistorted && c.loud && !c.onset;
        strays = c.loud && !c.onset ? strays : 0;
        if (c.onset) // the fit starts afresh: what wandered before is no longer in it
            wanderedAt = -(1 << 30);
        if (c.loud && saturated())
            wanderMarked = false;
        saturatedNote = saturatedNote || (c.loud && saturated());
        if (saturatedNote)
            saturatedAt = index;
        c.clear = c.loud && c.yin.confidence >= kLockConfidence && c.yin.hz >= kMinFrequency * 0.97
                  && c.yin.hz <= kMaxFrequency;
        c.clearAbove = c.loud && c.yin.confidence >= kLockConfidence && c.yin.hz > kMaxFrequency;
        // Right after an onset YIN still looks mostly at what came before.
        c.settledOnset = index - lastOnset >= static_cast<std::int64_t>(kYinBuffer);
        return c;
    }

    // The recent input is driven into saturation: its samples' kurtosis is a square wave's
    // rather than a string's.
    bool saturated() const
    {
        double mean = 0;
        for (float x : recent)
            mean += x;
        mean /= kRecent;
        double second = 0, fourth = 0;
        for (float x : recent) {
            const double v = (x - mean) * (x - mean);
            second += v;
            fourth += v * v;
        }
        return second > 0 && fourth * kRecent < kSaturatedKurtosis * second * second;
    }

    // YIN only where something may be heard: below the silence level its answer is never used.
    // Its buffer then holds a few hops of what came before; once sound is back, silent hops stand
    // in for them, as they were all but silent.
    YinHeard listenWithYin(bool loud)
    {
        if (!loud) {
            yinSkipped = std::min<int>(yinSkipped + 1, kYinBuffer / kHop);
            return {};
        }
        static const std::array<float, kHop> quiet{};
        for (; yinSkipped > 0; --yinSkipped) {
            fvec_t silent{kHop, const_cast<float *>(quiet.data())};
            aubio_pitch_do(yin, &silent, yinOut);
        }
        fvec_t yinHop{kHop, yinInput.data()};
        aubio_pitch_do(yin, &yinHop, yinOut);
        return {yinOut->data[0], std::clamp(static_cast<double>(aubio_pitch_get_confidence(yin)), 0.0, 1.0)};
    }

    // An onset: the hop much louder than the last few on average (once in a while: an attack
    // rises over several hops). Marks lastOnset at the hop's start. A soft pluck (a nylon
    // string's) keeps rising for longer than the last few hops: still rising, and not long after
    // the onset, it is the same attack, not a new one.
    bool detectOnset(double analysedPower, bool loud)
    {
        double before = 0;
        for (int i = 0; i < std::min(hopCount, kOnsetHops); ++i)
            before += hopPower[static_cast<std::size_t>(i)];
        before /= std::max(1, std::min(hopCount, kOnsetHops));
        const bool sameAttack = index - lastOnset <= static_cast<std::int64_t>(kAttackRiseSeconds * rate)
                                && (!fellSinceOnset || analysedPower < kOnsetRatio * peakSinceOnset);
        // What the room's canceller leaves of the reference moves as its path is taken anew: a
        // rise no louder than that is no pluck, and no start of a note either (a pluck that
        // follows within an attack's time would be taken for its rise, and the string's reading
        // would start before the string).
        const double left = std::max(kLeastRoomShare, residualShare());
        const bool belowResidual = roomInUse() && cancelling()
                                   && analysedPower * kHop < kPluckOverResidual * left * left * hopSubtracted;
        const bool onset = analysedPower > kOnsetRatio * before && loud && !sameAttack && !belowResidual
                           && index - lastOnset > kOnsetHops * static_cast<std::int64_t>(kHop);
        hopPower[static_cast<std::size_t>(hopCount % kOnsetHops)] = analysedPower;
        ++hopCount;
        if (onset) {
            lastOnset = index - kHop;
            // Before the reference is found, where its attacks lie is told later.
            const double overAttack = roomInUse() ? kPluckOverRoomAttack : kPluckOverAttack;
            onsets.push_back({lastOnset, cancelling() && analysedPower * kHop > overAttack * hopSubtracted});
            while (onsets.front().index < index - static_cast<std::int64_t>(kOnsetMemorySeconds * rate))
                onsets.pop_front();
            canceller.searchBy(index - cancellerFrom + static_cast<std::int64_t>(kOnsetCheckSeconds * rate));
            peakSinceOnset = analysedPower;
            fellSinceOnset = false;
        } else {
            peakSinceOnset = std::max(peakSinceOnset, analysedPower);
            fellSinceOnset = fellSinceOnset || analysedPower < kFallen * peakSinceOnset;
        }
        return onset;
    }
    double peakSinceOnset = 0;
    bool fellSinceOnset = true;

    // The note's state: none followed, followed, let go, replaced by another, or plucked again.
    void followNote(const HopFacts &facts)
    {
        if (noteHz == 0)
            startNote(facts);
        else
            updateNote(facts);
    }

    // A clear pitch once the onset has settled starts a note, in the octave the check gives.
    void startNote(const HopFacts &facts)
    {
        if (!facts.clear || !facts.settledOnset)
            return;
        const double f = decideFundamental(facts.yin.hz);
        if (f >= kMinFrequency && f <= kMaxFrequency) {
            follow(f);
            smoothedConfidence = facts.yin.confidence;
        }
    }

    void updateNote(const HopFacts &facts)
    {
        const bool holding = facts.loud && (facts.yin.confidence >= kHoldConfidence || coherent);
        unclearHops = holding ? 0 : unclearHops + 1;
        if (facts.clear || facts.clearAbove) {
            // YIN's octave slips are expected; a reading a whole octave off the note does not
            // count as another note. A clear pitch out of the strings' range does (a sweep that
            // passed on).
            otherNoteHops = octaveFoldedCents(facts.yin.hz, noteHz) > kNewNoteCents ? otherNoteHops + 1 : 0;
            if (otherNoteHops == 1)
                otherNoteSince = index;
        }
        if (unclearHops >= kLoseHops) {
            release();
        } else if (otherNoteHops >= kNewNoteHops && facts.settledOnset) {
            const double f = facts.clear ? decideFundamental(facts.yin.hz) : 0.0;
            if (f > 0 && std::abs(tuning::centsBetween(f, noteHz)) <= kNewNoteCents) {
                // YIN on a partial of the note that sounds (a steel string's third).
                otherNoteHops = 0;
                return;
            }
            // Another string plucked while the last one rang on: its attack may have been too
            // soft to stand out as an onset, but YIN's buffer held mostly the new note when it
            // first heard it, so the note began within half a buffer before. Unless the note was
            // taken from the attack and not shown yet, and what is heard now lies near it: the
            // same pluck, its pitch settling.
            const bool settling = heldHz == 0 && f > 0
                                  && std::abs(tuning::centsBetween(f, noteHz)) < kSettlingCents;
            if (!settling)
                lastOnset = std::max(lastOnset, otherNoteSince - static_cast<std::int64_t>(kYinBuffer / 2));
            if (f >= kMinFrequency && f <= kMaxFrequency)
                follow(f);
            else
                release();
        } else if (facts.onset && roomInUse()) {
            // A pluck at the note the room's canceller left of the reference (or at a string that
            // rang on): the string is taken up as a new note, all it was made of before left behind.
            follow(noteHz);
        } else if (facts.onset) {
            // A new pluck of the same note: its phase starts afresh.
            fitFrom = lastOnset + attackSamples(noteHz) + static_cast<std::int64_t>(trackers[0].delaySamples());
            startEarly();
            wanderRun = 0;
        } else if (reconsiderDue()) {
            // The note was chosen while the attack's noise filled the gaps between the partials:
            // once the input holds the string alone, the choice is made again.
            // Up only from a note whose fundamental is not there (taken an octave low): one
            // whose fundamental only wavers (through a distortion pedal) stays.
            const double f = decideFundamental(noteHz);
            const bool hasFundamental = trackers[0].amplitude()
                                        >= kWeakestFundamental
                                               * std::max(trackers[1].amplitude(), trackers[2].amplitude());
            if (f == 0)
                release();
            else if (f > noteHz && hasFundamental)
                return;
            else if (std::abs(tuning::centsBetween(f, noteHz)) > kNewNoteCents && f >= kMinFrequency
                     && f <= kMaxFrequency)
                follow(f);
        }
    }

    // The note's fundamental is decided again once the attack has left the input looked at, and
    // then now and then for as long as the note is not shown early in its life.
    bool reconsiderDue()
    {
        const std::int64_t since = index - lastOnset;
        if (since < attackSamples(noteHz) + kDecisionAttack * rate + static_cast<std::int64_t>(kRecent))
            return false;
        if (decidedFor != lastOnset) {
            decidedFor = lastOnset;
            hopsSinceDecision = 0;
            return true;
        }
        if (++hopsSinceDecision < kDecisionEveryHops || latest.heard || since > kDecisionSeconds * rate)
            return false;
        hopsSinceDecision = 0;
        return true;
    }

    // Distance in cents between two pitches, an octave apart counted as none.
    static double octaveFoldedCents(double f, double g)
    {
        const double apart = std::abs(tuning::centsBetween(f, g));
        return std::min(apart, std::abs(apart - 1200.0));
    }

    // Distance in cents between a pitch YIN heard and a note, YIN on the note's 2nd or 3rd
    // partial, or on half or a third of it, counted as none.
    static double partialFoldedCents(double yinHz, double g)
    {
        double nearest = std::abs(tuning::centsBetween(yinHz, g));
        for (double m : {2.0, 3.0})
            nearest = std::min({nearest, std::abs(tuning::centsBetween(yinHz, m * g)),
                                std::abs(tuning::centsBetween(yinHz, g / m))});
        return nearest;
    }

    // The fine fit of the followed note's fundamental, not valid when there is none to trust.
    // The fundamental gives the reading; the next partials only say whether it is really there:
    // far weaker than they are, it is more likely a period YIN took twice or thrice (or hum), and
    // nothing is shown.
    PartialTracker::Fit fitFundamental()
    {
        const PartialTracker::Fit fundamental = trackers[0].fit(fitFrom, kFitSeconds, lastOnset,
                                                                kOnsetRampSeconds);
        double strongest = fundamental.amplitude;
        for (int k = 1; k < kHarmonics; ++k)
            strongest = std::max(strongest, trackers[static_cast<std::size_t>(k)].amplitude());
        if (!fundamental.valid)
            return {};
        fundamentalStray = fundamental.residual;
        // The two ways of reading differ by what the string's partials do beyond the model (a
        // cent or two): a fundamental near the limit does not switch between them at every hop.
        const double weakest = kWeakestFundamental * (readFromPartials ? 2.0 : 1.0);
        readFromPartials = fundamental.amplitude < weakest * strongest;
        if (readFromPartials)
            return fromPartials();
        // Early in a note, what the attack left still bends the phase: when the later half of the
        // span alone says clearly otherwise, it has the say.
        if (fundamental.span < kTransientSpan) {
            const std::int64_t half = index - static_cast<std::int64_t>(fundamental.span * rate / 2);
            const PartialTracker::Fit later = trackers[0].fit(half, kFitSeconds, lastOnset, kOnsetRampSeconds);
            if (later.valid && later.span >= kMinLaterSeconds && fundamental.residual > 2.0 * later.residual
                && std::abs(later.frequency - fundamental.frequency) > kTransientSigmas * later.sigma)
                return later;
        }
        return fundamental;
    }

    // The fundamental read from the 2nd and 3rd partials, for a string whose fundamental lies far
    // under them (an electric guitar's pickups hear little of a low string's fundamental). A
    // string's partials are not quite harmonic: the n-th lies at n f0 sqrt(1 + B n^2), B being
    // the string's inharmonicity, so the two partials give both f0 and B, and the first partial,
    // the pitch a guitarist tunes to, is f0 sqrt(1 + B). Both partials must be there and clear of
    // noise (a note taken an octave low has no partial where its 3rd would be), and B must be a
    // string's.
    PartialTracker::Fit fromPartials() const
    {
        const PartialTracker::Fit second = trackers[1].fit(fitFrom, kFitSeconds, lastOnset, kOnsetRampSeconds);
        const PartialTracker::Fit third = trackers[2].fit(fitFrom, kFitSeconds, lastOnset, kOnsetRampSeconds);
        if (!second.valid || !third.valid || second.residual > kCoherentRadians
            || third.residual > kCoherentRadians
            || std::min(second.amplitude, third.amplitude)
                   < kWeakerPartial * std::max(second.amplitude, third.amplitude))
            return {};
        const double a = second.frequency / 2, b = third.frequency / 3;
        const double inharmonicity = (b * b - a * a) / (9 * a * a - 4 * b * b);
        if (!(inharmonicity > -kInharmonicityNoise && inharmonicity < kMostInharmonic))
            return {};
        PartialTracker::Fit f;
        f.valid = true;
        f.frequency = std::sqrt((8 * a * a - 3 * b * b) / 5);
        f.amplitude = std::max(second.amplitude, third.amplitude);
        f.span = std::min(second.span, third.span);
        f.residual = std::max(second.residual, third.residual);
        f.sigma = std::hypot(1.8 * second.sigma / 2, 0.8 * third.sigma / 3);
        return f;
    }

    // Takes a fine reading of the followed note: it must lie near where YIN put the note (else
    // the note is let go), and it is steady while it holds its pitch and YIN agrees.
    void takeFineReading(const PartialTracker::Fit &fit, const HopFacts &facts)
    {
        if (!fit.valid || fit.span < kMinFitSeconds)
            return;
        const double fine = fit.frequency;
        if (std::abs(tuning::centsBetween(fine, noteHz)) > kStrayCents) {
            // The partial is not where YIN put the note (hum or noise next to it, or a note gone):
            // show nothing, look again.
            const bool wasRead = heldHz > 0;
            release();
            if (wasRead && ++strays >= kStraysPerPluck) {
                wanderMarked = wanderMarked || !saturatedNote;
                toldDistorted = true;
                saturatedNote = true;
                saturatedAt = index;
            }
            return;
        }
        heldHz = fine;
        fineAt = index;
        fineFrom = fitFrom;
        steady = holds(fine);
        // The fit follows a slide late; YIN hears the pitch of the last buffer. Where it clearly
        // hears another pitch twice in a row (once may be noise), the note is sliding away from
        // the reading.
        if (facts.clear)
            yinApartHops = partialFoldedCents(facts.yin.hz, fine) > kYinAgreesCents ? yinApartHops + 1 : 0;
        steady = steady && yinApartHops < 2;
    }

    // The fine reading just taken wanders to and fro about its trend while the fundamental's
    // phase strays; the hops in a row that did so are counted in wanderRun.
    bool wanders()
    {
        const std::size_t n = fineHistory.size();
        if (fineAt != index || fundamentalStray <= kStrayRadians || n < kWanderHops
            || index - fineHistory[n - kWanderHops].first != static_cast<std::int64_t>((kWanderHops - 1) * kHop)) {
            wanderRun = 0;
            return false;
        }
        // Straight line through the last readings (cents from the newest, one point a hop).
        double sx = 0, sy = 0, sxx = 0, sxy = 0;
        std::array<double, kWanderHops> cents{};
        for (std::size_t i = 0; i < kWanderHops; ++i) {
            cents[i] = tuning::centsBetween(fineHistory[n - kWanderHops + i].second, heldHz);
            const double x = static_cast<double>(i);
            sx += x;
            sy += cents[i];
            sxx += x * x;
            sxy += x * cents[i];
        }
        const double count = static_cast<double>(kWanderHops);
        const double slope = (count * sxy - sx * sy) / (count * sxx - sx * sx);
        const double offset = (sy - slope * sx) / count;
        double squares = 0;
        for (std::size_t i = 0; i < kWanderHops; ++i) {
            const double r = cents[i] - offset - slope * static_cast<double>(i);
            squares += r * r;
        }
        wanderRun = std::sqrt(squares / count) > kWanderCents ? wanderRun + 1 : 0;
        return wanderRun > 0;
    }

    // What the windows are told after this hop.
    Analysis reading(double levelDb, const HopFacts &facts)
    {
        Analysis a;
        a.levelDb = levelDb;
        coherent = false;
        wanderHidden = false;
        // A saturated note, or one lately enough that the fit still holds what it left (a pluck
        // starts the fit afresh): nothing is shown, and while it sounds, the reason.
        const auto saturatedLately = [&] {
            return saturatedNote
                   || (saturatedAt > lastOnset
                       && index - saturatedAt < static_cast<std::int64_t>((kFitSeconds + kTrackerDelay) * rate));
        };
        if (saturatedLately() && facts.loud)
            a.withheld = Analysis::Withheld::Distorted;
        if (noteHz == 0)
            return a;
        smoothedConfidence += 0.3 * (facts.yin.confidence - smoothedConfidence);
        const PartialTracker::Fit fit = fitFundamental();
        coherent = fit.valid && fit.residual < kCoherentRadians;
        if (fit.valid)
            noteAmplitude = fit.amplitude;
        takeEarlyReading();
        takeFineReading(fit, facts);
        // A reading that wandered (in more than one hop: a clean string's may once, where its
        // sample's own pitch swings) is not trusted again while the fit still holds the hop it
        // wandered in: the cluster beats slowly, and between its swings the reading may pass for
        // steady. A hop that wanders is not shown in any case.
        const bool wandering = wanders();
        if (wanderRun >= kWanderDistrustRun)
            wanderedAt = index;
        // Calm again for a while, the wandering was one stretch of it, not the note's nature (the
        // string taken up again with no attack to tell of it: the fit spanned the step in its phase
        // until it slid past): the note is trusted again at once.
        const bool calm = fineAt == index && !wandering && fundamentalStray <= kCalmRadians;
        calmSince = calm ? std::min(calmSince, index) : std::numeric_limits<std::int64_t>::max();
        if (calm && index - calmSince >= static_cast<std::int64_t>(kCalmSeconds * rate)) {
            wanderedAt = -(1 << 30);
            if (wanderMarked) {
                saturatedNote = false;
                saturatedAt = -(1 << 30);
                wanderMarked = false;
            }
        }
        wanderHidden = wandering
                       || index - wanderedAt < static_cast<std::int64_t>((kFitSeconds + kTrackerDelay) * rate);
        if (wanderHidden)
            steady = false;
        if (facts.loud && wanderRun >= kWanderRun
            && index - lastOnset >= static_cast<std::int64_t>(kWanderJudgedAfter * rate)) {
            wanderMarked = wanderMarked || !saturatedNote;
            toldDistorted = true;
            saturatedNote = true;
            saturatedAt = index;
            a.withheld = Analysis::Withheld::Distorted;
        }
        // The last reading stands only as long as a new pluck's first reading may take (the
        // partial gone, what stood would no longer be what sounds). Right after another pluck of
        // the same note, it stands until the new one has enough behind it.
        const bool recent = index - fineAt <= static_cast<std::int64_t>(kStandSeconds * rate);
        if (noteHz > 0 && heldHz > 0 && steady && recent && !saturatedLately()) {
            a.heard = true;
            a.frequency = heldHz;
            a.confidence = std::clamp(smoothedConfidence, 0.0, 1.0);
            a.phase = trackers[0].phase();
            a.phaseSeconds = static_cast<double>(trackers[0].phaseIndex()) / rate;
        }
        // Once told distorted, a note read again in its calm stretches says so whenever it is not.
        if (!a.heard && toldDistorted && facts.loud && a.withheld == Analysis::Withheld::None)
            a.withheld = Analysis::Withheld::Distorted;
        // A beat with the reference only for the reference's note: another string, or the same
        // note an octave away, makes no beats to tune by.
        if (a.heard && referenceHz > 0 && std::abs(tuning::centsBetween(a.frequency, referenceHz)) < kBeatCents) {
            a.hasBeat = true;
            a.beatHz = a.frequency - referenceHz;
        }
        return a;
    }

    void push(const float *samples, std::size_t count)
    {
        while (count > 0) {
            const std::size_t n = std::min<std::size_t>(count, kHop - filled);
            float *block = hop->data + filled;
            double power = 0;
            for (std::size_t i = 0; i < n; ++i) {
                // A broken sample (NaN, infinity) would poison every filter for good.
                const float x = std::isfinite(samples[i]) ? samples[i] : 0.0f;
                power += double(x) * x;
                block[i] = x;
            }
            rawPower += power;
            // The reference first: its path to the input is short (a few taps)
            // only as long as nothing else filters the input before.
            chooseCanceller();
            if (roomInUse()) {
                // Once taken over, for as long as the loop stays: the other one is not asked again.
                room.process(block, n, subtracted.data());
            } else {
                if (room.active()) { // learning the room beside, for when the loop is not found or lost
                    std::copy_n(block, n, besideBlock.data());
                    room.process(besideBlock.data(), n, subtracted.data());
                }
                std::copy_n(block, n, subtracted.data());
                canceller.process(block, n);
                for (std::size_t i = 0; i < n; ++i)
                    subtracted[i] -= block[i];
            }
            subtractedTracker.push(subtracted.data(), n);
            for (std::size_t i = 0; i < n; ++i) {
                hopCrossed += double(block[i]) * subtracted[i];
                hopSubtractedSquares += double(subtracted[i]) * subtracted[i];
            }
            for (std::size_t i = 0; i < n; ++i) {
                const double x = block[i];
                dcOut = x - dcIn + dcPole * dcOut;
                dcIn = x;
                block[i] = static_cast<float>(dcOut);
            }
            for (auto &t : trackers)
                t.push(block, n);
            earlyTracker.push(block, n);
            residualTracker.push(block, n);
            for (std::size_t i = 0; i < n; ++i) {
                yinInput[filled + i] = static_cast<float>(yinLowPass[1].process(yinLowPass[0].process(block[i])));
                recent[recentPos] = block[i];
                recentPos = (recentPos + 1) % kRecent;
            }
            index += static_cast<std::int64_t>(n);
            filled += static_cast<uint_t>(n);
            samples += n;
            count -= n;
            if (filled == kHop) {
                const double found = canceller.takeSubtracted();
                const double inRoom = room.takeSubtracted();
                hopSubtracted = roomInUse() ? inRoom : found;
                subtractedMost = std::max(subtractedMost * kMostForgets, hopSubtracted / kHop);
                inputMost = std::max(inputMost * kMostForgets, rawPower / kHop);
                analyseHop(std::sqrt(rawPower / kHop));
                rawPower = 0;
                hopCrossed = hopSubtractedSquares = 0;
                filled = 0;
            }
        }
    }

    double rawPower = 0;
};

PitchAnalyser::PitchAnalyser(double sampleRate)
    : d(std::make_unique<Private>(sampleRate > 0 ? sampleRate : 48000))
{
}

PitchAnalyser::~PitchAnalyser() = default;

namespace {

// Power of the (windowed) loop at f. The fundamental alone: the beats are heard between the
// fundamentals, and upper partials may be stretched (a piano's).
double powerAt(const std::vector<double> &loop, double rate, double f)
{
    const std::complex<double> step = std::polar(1.0, -2.0 * std::numbers::pi * f / rate);
    std::complex<double> phasor{1, 0};
    std::complex<double> sum{};
    for (std::size_t i = 0; i < loop.size(); ++i) {
        sum += phasor * loop[i];
        phasor *= step;
        if ((i & 1023) == 1023)
            phasor /= std::abs(phasor);
    }
    return std::norm(sum);
}

// The loop in stretches of kUnsteadyStretch seconds, each marked where the loop's fundamental
// (over a window of kUnsteadyWindow seconds, the loop taken round) changes faster than
// kUnsteadyDbPerSecond between the windows kUnsteadyWindow before and after.
std::vector<char> unsteadyStretches(const std::vector<float> &loop, double rate, double f)
{
    const auto hop = static_cast<std::size_t>(kUnsteadyStretch * rate);
    const auto window = static_cast<std::size_t>(kUnsteadyWindow * rate);
    if (!(f > 0) || !(rate > 0) || hop == 0 || loop.size() < 4 * window)
        return {};
    const std::size_t count = loop.size() / hop;
    std::vector<double> level(count);
    for (std::size_t k = 0; k < count; ++k) {
        std::complex<double> sum = 0.0;
        double weights = 0;
        const std::size_t start = k * hop + loop.size() - window / 2;
        for (std::size_t i = 0; i < window; ++i) {
            const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * (double(i) + 0.5) / double(window));
            sum += w * double(loop[(start + i) % loop.size()])
                   * std::polar(1.0, -2 * std::numbers::pi * f * double(i) / rate);
            weights += w;
        }
        level[k] = 20 * std::log10(2 * std::abs(sum) / weights + 1e-9);
    }
    std::vector<char> marked(count, 0);
    const auto apart = std::max<std::size_t>(1, window / hop);
    const double most = kUnsteadyDbPerSecond * 2 * double(apart * hop) / rate;
    for (std::size_t k = 0; k < count; ++k)
        marked[k] = std::abs(level[(k + apart) % count] - level[(k + count - apart) % count]) > most;
    return marked;
}

} // namespace

double PitchAnalyser::measureLoopFrequency(const std::vector<float> &loop, double loopRate, double nominalHz)
{
    if (loop.size() < 1024 || !(loopRate > 0) || !(nominalHz > 0) || !std::isfinite(nominalHz))
        return nominalHz;
    // Its first two seconds, windowed (Hann): a few tenths of a hertz wide, and the peak found to
    // far less.
    const std::size_t n = std::min(loop.size(), static_cast<std::size_t>(2 * loopRate));
    std::vector<double> part(n);
    for (std::size_t i = 0; i < n; ++i)
        part[i] = (0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * (double(i) + 0.5) / double(n))) * loop[i];
    // A coarse look within a third of a semitone, then a golden-section search about the best.
    const double span = nominalHz * (std::exp2(kNearReferenceCents / 1200.0) - 1.0);
    const double step = loopRate / double(n) / 2;
    double best = nominalHz, bestPower = -1;
    for (double f = nominalHz - span; f <= nominalHz + span; f += step) {
        const double p = powerAt(part, loopRate, f);
        if (p > bestPower) {
            bestPower = p;
            best = f;
        }
    }
    double lo = best - step, hi = best + step;
    constexpr double kGolden = 0.6180339887498949;
    double a = hi - kGolden * (hi - lo), b = lo + kGolden * (hi - lo);
    double pa = powerAt(part, loopRate, a), pb = powerAt(part, loopRate, b);
    for (int i = 0; i < 24; ++i) {
        if (pa > pb) {
            hi = b;
            b = a;
            pb = pa;
            a = hi - kGolden * (hi - lo);
            pa = powerAt(part, loopRate, a);
        } else {
            lo = a;
            a = b;
            pa = pb;
            b = lo + kGolden * (hi - lo);
            pb = powerAt(part, loopRate, b);
        }
    }
    return (lo + hi) / 2;
}

void PitchAnalyser::setReference(double frequencyHz, std::vector<float> loop, double loopRate)
{
    if (!(frequencyHz > 0) || !std::isfinite(frequencyHz)) {
        clearReference();
        return;
    }
    // The beats are against what sounds: the loop's own pitch (a recording of one's own may be
    // off its note), measured once per tone.
    d->referenceHz = measureLoopFrequency(loop, loopRate, frequencyHz);
    d->unsteady = unsteadyStretches(loop, loopRate, d->referenceHz);
    d->canceller.setLoop(loop, loopRate, d->referenceHz);
    d->room.setLoop(loop, loopRate, d->referenceHz);
    d->startResidual();
}

void PitchAnalyser::clearReference()
{
    d->referenceHz = 0;
    d->canceller.clear();
    d->room.clear();
    d->startResidual();
}

void PitchAnalyser::setTarget(double frequencyHz)
{
    d->targetHz = frequencyHz > 0 && std::isfinite(frequencyHz) ? frequencyHz : 0;
}

void PitchAnalyser::push(const float *samples, std::size_t count)
{
    if (!samples)
        return;
    const FlushSubnormals flush;
    d->push(samples, count);
}

Analysis PitchAnalyser::current() const { return d->latest; }

void PitchAnalyser::reset() { d->forget(); }

void PitchAnalyser::setOutputGain(std::int64_t inputIndex, double gain)
{
    if (!std::isfinite(gain) || gain < 0)
        return;
    // Muted, the output still plays and what is subtracted follows it down to where it no longer
    // matters: unmuted at another volume, the cancellers are scaled from there.
    gain = std::max(gain, kLeastOutputGain);
    // Where the output's gain changes, what either canceller subtracts changes with it; the moment
    // it reaches the input is known only to some ms: no reading is put down to that.
    if (d->outputGain > 0 && gain != d->outputGain) {
        const double factor = gain / d->outputGain;
        if (d->room.setGain(inputIndex, factor) && d->roomInUse())
            d->roomAttackAt = std::max(d->roomAttackAt, d->index);
        if (d->canceller.setGain(inputIndex - d->cancellerFrom, factor))
            d->gainStepAt = std::max(inputIndex, d->index);
    }
    d->outputGain = gain;
}

void PitchAnalyser::setLoopTiming(std::int64_t inputIndex, double loopPosition)
{
    if (d->referenceHz > 0)
        d->room.setTiming(inputIndex, loopPosition);
}

} // namespace tavrel::pitch
