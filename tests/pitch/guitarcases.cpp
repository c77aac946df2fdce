// SPDX-License-Identifier: GPL-3.0-or-later
#include "guitarcases.h"

#include "dsp/resample.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

namespace tavrel::guitarcases {

namespace {

// Text of the latest failure in readMono() or render(). A later success does not clear it, so it
// tells something only right after an empty result.
QString g_error;

// Writes a MIDI variable-length number: seven bits to a byte, the highest group first, the top bit
// set on each byte but the last. 1000 becomes 87 68 in hex: 1000 >> 7 is 7, marked as 0x87, and
// the low seven bits are 0x68.
void putVariable(QByteArray &out, quint32 value)
{
    // 32 bits in groups of seven need at most five bytes.
    char bytes[5];
    int n = 0;
    bytes[n++] = static_cast<char>(value & 0x7f);
    while ((value >>= 7) != 0)
        bytes[n++] = static_cast<char>(0x80 | (value & 0x7f));
    // The groups were collected lowest first, so they go out backwards.
    while (n > 0)
        out.append(bytes[--n]);
}

// Bits above the given byte count are dropped, so the value must fit: 1000 in two bytes is 03 e8.
void putBigEndian(QByteArray &out, quint32 value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        out.append(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Returns the mean of the channels, or nothing when the file cannot be opened or is not at kRate.
std::vector<float> readMono(const QString &path)
{
    SF_INFO info{};
    SNDFILE *file = sf_open(QFile::encodeName(path).constData(), SFM_READ, &info);
    if (!file) {
        g_error = QStringLiteral("cannot read %1: %2").arg(path, QString::fromUtf8(sf_strerror(nullptr)));
        return {};
    }
    std::vector<float> frames(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
    const sf_count_t got = sf_readf_float(file, frames.data(), info.frames);
    sf_close(file);
    // Sized by the frames actually read, which may be fewer than the header announced.
    std::vector<float> mono(static_cast<std::size_t>(std::max<sf_count_t>(0, got)));
    for (std::size_t i = 0; i < mono.size(); ++i) {
        double sum = 0;
        for (int c = 0; c < info.channels; ++c)
            sum += frames[i * static_cast<std::size_t>(info.channels) + static_cast<std::size_t>(c)];
        mono[i] = static_cast<float>(sum / info.channels);
    }
    // Callers turn seconds into samples with kRate, so at another rate both the times and the
    // pitches would be off.
    if (info.samplerate != kRate) {
        g_error = QStringLiteral("rendered at %1 Hz").arg(info.samplerate);
        return {};
    }
    return mono;
}

} // namespace

const std::vector<Instrument> &instruments()
{
    static const std::vector<Instrument> list{
        {"nylon", "sf3/MuseScore_General_Lite.sf3", 24},      {"steel", "sf3/MuseScore_General_Lite.sf3", 25},
        {"jazz", "sf3/MuseScore_General_Lite.sf3", 26},       {"clean", "sf3/MuseScore_General_Lite.sf3", 27},
        {"overdriven", "sf3/MuseScore_General_Lite.sf3", 29}, {"distorted", "sf3/MuseScore_General_Lite.sf3", 30},
        {"bass", "sf3/MuseScore_General_Lite.sf3", 33},
    };
    return list;
}

// The name must match exactly, case included; nullptr if there is none. The pointer stays valid
// because the list is a static that is never changed.
const Instrument *instrument(const QString &name)
{
    for (const Instrument &i : instruments())
        if (name == QLatin1String(i.name))
            return &i;
    return nullptr;
}

const std::vector<OpenString> &openStrings()
{
    static const std::vector<OpenString> list{{"E2", 40}, {"A2", 45}, {"D3", 50}, {"G3", 55},
                                              {"B3", 59}, {"E4", 64}, {"D2", 38}, {"B1", 35}};
    return list;
}

// For example A2, MIDI note 45, lies 24 semitones below 69: 440 / 4 = 110 Hz.
double equalTempered(int midi) { return 440.0 * std::exp2((midi - 69) / 12.0); }

QByteArray midiFile(int program, const std::vector<Note> &notes)
{
    struct Event
    {
        quint32 tick;
        int order; // note-offs before note-ons at the same tick
        QByteArray bytes;
    };
    std::vector<Event> events;
    for (const Note &n : notes) {
        const auto on = static_cast<quint32>(std::lround(n.start * 1000));
        const auto off = static_cast<quint32>(std::lround((n.start + n.length) * 1000));
        events.push_back({on, 1, QByteArray{"\x90", 1} + char(n.midi) + char(n.velocity)});
        events.push_back({off, 0, QByteArray{"\x80", 1} + char(n.midi) + char(0)});
    }
    // When a note ends on the tick where the same pitch starts again, its note-off must come
    // first, or it would end the new note at once. For the same reason a note has to last at least
    // one tick. The sort being stable, equal input gives equal bytes, on which render()'s cache
    // key relies.
    std::stable_sort(events.begin(), events.end(), [](const Event &a, const Event &b) {
        return a.tick != b.tick ? a.tick < b.tick : a.order < b.order;
    });
    QByteArray track;
    // Tempo: a quarter note is a second, 1000 ticks to the quarter: a tick is a millisecond.
    track.append(QByteArray::fromHex("00ff51030f4240"));
    track.append(QByteArray::fromHex("00c0") + char(program));
    quint32 now = 0;
    for (const Event &e : events) {
        // Each event carries the time since the one before; the sort keeps this unsigned
        // difference from wrapping.
        putVariable(track, e.tick - now);
        now = e.tick;
        track.append(e.bytes);
    }
    track.append(QByteArray::fromHex("00ff2f00"));
    QByteArray file("MThd");
    putBigEndian(file, 6, 4);
    putBigEndian(file, 0, 2); // format 0
    putBigEndian(file, 1, 2); // one track
    putBigEndian(file, 1000, 2);
    file.append("MTrk");
    // The chunk's length precedes its data, which is why the track is built in a buffer of its own
    // first.
    putBigEndian(file, static_cast<quint32>(track.size()), 4);
    file.append(track);
    return file;
}

std::vector<float> render(const Instrument &instrument, const std::vector<Note> &notes, double seconds)
{
    static std::mutex mutex;
    static std::map<QByteArray, std::vector<float>> cache;
    static QTemporaryDir dir;
    const QByteArray midi = midiFile(instrument.program, notes);
    const QByteArray key = QByteArray(instrument.soundfont) + '|' + midi + '|' + QByteArray::number(seconds);
    // Held through the whole render, so a second caller wanting the same notes waits and then
    // finds them in the cache. Failures are not cached: the next call tries again.
    const std::lock_guard lock(mutex);
    if (auto it = cache.find(key); it != cache.end())
        return it->second;
    const QString soundfont = QStringLiteral("/usr/share/sounds/") + QLatin1String(instrument.soundfont);
    if (!QFile::exists(soundfont)) {
        g_error = QStringLiteral("no soundfont %1").arg(soundfont);
        return {};
    }
    if (QStandardPaths::findExecutable(QStringLiteral("fluidsynth")).isEmpty()) {
        g_error = QStringLiteral("no fluidsynth");
        return {};
    }
    // The key holds slashes and raw MIDI bytes, so its hash serves as the file name.
    const QString base = dir.filePath(
        QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha1).toHex()));
    QFile mid(base + QStringLiteral(".mid"));
    if (!mid.open(QIODevice::WriteOnly) || mid.write(midi) != midi.size()) {
        g_error = QStringLiteral("cannot write %1").arg(mid.fileName());
        return {};
    }
    // Flushes the file before another process reads it.
    mid.close();
    // No reverb or chorus: the dry string, as a microphone close to it hears it.
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("fluidsynth"),
            {QStringLiteral("-n"), QStringLiteral("-i"), QStringLiteral("-q"), QStringLiteral("-R"),
             QStringLiteral("0"), QStringLiteral("-C"), QStringLiteral("0"), QStringLiteral("-g"),
             QStringLiteral("0.5"), QStringLiteral("-r"), QString::number(kRate), QStringLiteral("-o"),
             QStringLiteral("audio.file.format=float"), QStringLiteral("-F"), base + QStringLiteral(".wav"),
             soundfont, mid.fileName()});
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        g_error = QStringLiteral("fluidsynth failed: %1").arg(QString::fromLocal8Bit(p.readAll()));
        return {};
    }
    std::vector<float> x = readMono(base + QStringLiteral(".wav"));
    QFile::remove(base + QStringLiteral(".wav"));
    if (x.empty())
        return {};
    // The render's own length depends on how the notes ring out; cut or padded with silence, the
    // result has exactly the length asked for.
    x.resize(static_cast<std::size_t>(seconds * kRate), 0.0f);
    return cache.emplace(key, std::move(x)).first->second;
}

std::vector<float> renderNote(const Instrument &instrument, int midi, double lead, double held, double seconds)
{
    // All the open strings in one render (fluidsynth takes seconds to load a soundfont), one
    // after the other, each in a slot of its own; then the slot of this note.
    const double slot = lead + seconds + 3.0;
    // The notes are the same whichever open string is asked for, so with equal timings all of them
    // share one cached render.
    std::vector<Note> notes;
    std::size_t index = 0;
    for (std::size_t i = 0; i < openStrings().size(); ++i) {
        notes.push_back({openStrings()[i].midi, static_cast<double>(i) * slot + lead, held});
        if (openStrings()[i].midi == midi)
            index = i;
    }
    // index is still 0 when no open string matched; such a note gets a render of its own.
    if (notes[index].midi != midi)
        return render(instrument, {{midi, lead, held}}, seconds);
    const std::vector<float> all = render(instrument, notes, slot * static_cast<double>(notes.size()));
    if (all.empty())
        return {};
    // With lead 0.5 and seconds 4 a slot is 7.5 s: A2, index 1, is struck at 8 s and its cut
    // starts at 7.5 s, sample 360000, so the note again lies 0.5 s in. The slot's last 3 s are
    // left out, which gives the release time to fade before the next cut.
    const auto from = static_cast<std::size_t>(std::lround(static_cast<double>(index) * slot * kRate));
    std::vector<float> x(all.begin() + static_cast<std::ptrdiff_t>(from),
                         all.begin()
                             + static_cast<std::ptrdiff_t>(from + static_cast<std::size_t>(seconds * kRate)));
    return x;
}

QString renderError() { return g_error; }

std::vector<float> detune(const std::vector<float> &x, double cents, double *exactCents)
{
    // Read as a loop with silence after its end, so that neither end reaches into the other.
    std::vector<float> loop(x);
    loop.resize(x.size() + 256, 0.0f);
    const double ratio = std::exp2(cents / 1200.0);
    // Treating the input as recorded at kRate * ratio and converting it to kRate shortens it by
    // the ratio, which raises the pitch when played at kRate.
    const std::size_t outFrames = dsp::resampledFrames(loop.size(), kRate * ratio, kRate);
    // The resampler steps loop.size() / outFrames input frames per output frame.
    std::vector<float> y = dsp::resampleLoop(loop, loop.size(), 1, kRate * ratio, kRate);
    // Whole frames make the shift differ a little from the one asked for: 2 cents over 48256
    // frames would take 48200.28 output frames, and 48200 give 2.010 cents.
    if (exactCents)
        *exactCents = 1200.0 * std::log2(static_cast<double>(loop.size()) / static_cast<double>(outFrames));
    // A raised note comes out shorter and is padded with silence; a lowered one is longer and
    // loses its end.
    y.resize(x.size(), 0.0f);
    return y;
}

std::vector<float> overdriven(const std::vector<float> &x)
{
    float peak = 0;
    for (float v : x)
        peak = std::max(peak, std::abs(v));
    std::vector<float> y(x.size());
    // Scaling by the peak makes the distortion independent of the input's level: a sample at 1/30
    // of the peak already gives 0.3 * tanh(1), about 0.23. Silence stays silence, without a
    // division by zero.
    if (peak > 0)
        for (std::size_t i = 0; i < x.size(); ++i)
            y[i] = static_cast<float>(0.3 * std::tanh(30.0 * x[i] / peak));
    return y;
}

std::vector<float> delayed(const std::vector<float> &x, std::size_t samples)
{
    std::vector<float> y(samples, 0.0f);
    y.insert(y.end(), x.begin(), x.end());
    // The length stays that of x, so the last `samples` samples fall off the end.
    y.resize(x.size(), 0.0f);
    return y;
}

} // namespace tavrel::guitarcases
