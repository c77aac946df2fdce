// SPDX-License-Identifier: GPL-3.0-or-later
// tavrel-tonesynth: writes the tuner's 18 reference tones as WAV files.
//
//   tavrel-tonesynth [--time] [--report] [--only KEY] OUTPUT_DIR
//
// --time    print how long the synthesis of all tones took
// --report  print, per tone, the frequency given to the string model, the
//           median YIN pitch of the written samples and the lowest and highest
//           median of the pitch windows
// --only    write only the tone KEY (e.g. 6thA)
#include "tonesynth.h"

#include "tuning/tuning.h"

#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace tavrel::synth;
using tavrel::tuning::ToneId;
using tavrel::tuning::toneKey;

namespace {

// Renders reference tones in parallel and saves each as a 16-bit stereo WAV with the same signal
// in both channels. The arguments choose the tones and the folder; worker threads then fill one
// result slot per tone. Only after they have joined does the main thread write the files and print
// the reports, in list order. Each file is written under a .part name and renamed once it has
// closed without error, so an incomplete write does not replace an existing file. A failed file
// does not stop the others.
bool writeWav(const fs::path &path, const std::vector<float> &mono, std::string &error)
{
    SF_INFO info{};
    info.samplerate = kSampleRate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    const fs::path temporary = path.string() + ".part";
    SNDFILE *file = sf_open(temporary.c_str(), SFM_WRITE, &info);
    if (!file) {
        // A failed open leaves no handle to ask, so libsndfile is asked for its global error
        // instead.
        error = sf_strerror(nullptr);
        return false;
    }
    // Round to the nearest 16-bit step ourselves (no clipping is possible at
    // -3 dBFS), so the silent ends stay exactly zero.
    std::vector<short> frames(mono.size() * 2);
    for (std::size_t i = 0; i < mono.size(); ++i) {
        // lround takes halves away from zero: a sample of 0.5 becomes 16383.5 and is stored as
        // 16384.
        const long v = std::lround(double(mono[i]) * 32767.0);
        const short s = static_cast<short>(std::clamp(v, -32768L, 32767L));
        frames[2 * i] = s;
        frames[2 * i + 1] = s;
    }
    const sf_count_t written = sf_writef_short(file, frames.data(), static_cast<sf_count_t>(mono.size()));
    // Closing comes before the check because libsndfile finishes the file here and can still fail;
    // it also frees the handle on both paths.
    const int closed = sf_close(file);
    if (written != static_cast<sf_count_t>(mono.size()) || closed != 0) {
        error = "short write";
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return false;
    }
    std::error_code ec;
    fs::rename(temporary, path, ec);
    if (ec) {
        error = ec.message();
        return false;
    }
    return true;
}

int usage()
{
    std::fprintf(stderr, "usage: tavrel-tonesynth [--time] [--report] [--only KEY] OUTPUT_DIR\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    bool printTime = false;
    bool report = false;
    std::string only;
    std::string outputDir;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A trailing --only without a key fails its own test, starts with a dash and so ends in
        // the usage message, as does a second output folder.
        if (arg == "--time")
            printTime = true;
        else if (arg == "--report")
            report = true;
        else if (arg == "--only" && i + 1 < argc)
            only = argv[++i];
        else if (!arg.empty() && arg[0] != '-' && outputDir.empty())
            outputDir = arg;
        else
            return usage();
    }
    if (outputDir.empty())
        return usage();

    std::vector<ToneId> tones;
    for (ToneId id : tavrel::tuning::allTones())
        if (only.empty() || toneKey(id) == only)
            tones.push_back(id);
    if (tones.empty()) {
        std::fprintf(stderr, "tavrel-tonesynth: no tone named %s\n", only.c_str());
        return 2;
    }

    std::error_code ec;
    fs::create_directories(outputDir, ec);
    if (ec) {
        std::fprintf(stderr, "tavrel-tonesynth: cannot create %s: %s\n", outputDir.c_str(), ec.message().c_str());
        return 1;
    }

    const auto started = std::chrono::steady_clock::now();
    // The slots exist before any thread starts and each is written by one worker, so the vector
    // never reallocates under them and needs no lock.
    std::vector<RenderedTone> rendered(tones.size());
    std::atomic<std::size_t> next{0};
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1; more
    // threads than tones would have nothing to do.
    const unsigned workers = std::max(1u, std::min<unsigned>(std::thread::hardware_concurrency(),
                                                             static_cast<unsigned>(tones.size())));
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < workers; ++w)
        threads.emplace_back([&] {
            // The atomic counter hands each index to a single worker, so a slow tone does not hold
            // up the rest. Each worker stops at its first index past the end: with 18 tones and 4
            // workers the counter finishes at 22.
            for (std::size_t i = next++; i < tones.size(); i = next++)
                rendered[i] = renderTone(tones[i]);
        });
    for (std::thread &t : threads)
        t.join();
    // Taken after the joins and before the first file is written, so it is the elapsed time of the
    // synthesis alone.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    int failures = 0;
    for (std::size_t i = 0; i < tones.size(); ++i) {
        const std::string key = toneKey(tones[i]);
        std::string error;
        if (!writeWav(fs::path(outputDir) / (key + ".wav"), rendered[i].samples, error)) {
            std::fprintf(stderr, "tavrel-tonesynth: %s.wav: %s\n", key.c_str(), error.c_str());
            ++failures;
        }
        if (report) {
            const double nominal = tavrel::tuning::Tuning::standard().frequency(tones[i].string);
            // The first window sets both bounds; starting from 0 would wrongly pull 0 cents into
            // the range. With no windows both stay 0.
            double low = 0.0;
            double high = 0.0;
            for (std::size_t w = 0; w < rendered[i].windowPitch.size(); ++w) {
                const double cents = tavrel::tuning::centsBetween(rendered[i].windowPitch[w], nominal);
                low = w == 0 ? cents : std::min(low, cents);
                high = w == 0 ? cents : std::max(high, cents);
            }
            std::printf("%-5s nominal %9.4f Hz  string model %10.5f Hz (%+7.4f cent)  yin %10.5f Hz (%+7.4f cent)"
                        "  windows %+7.4f .. %+7.4f cent\n",
                        key.c_str(), nominal, rendered[i].partialFrequency,
                        tavrel::tuning::centsBetween(rendered[i].partialFrequency, nominal),
                        rendered[i].measuredPitch,
                        tavrel::tuning::centsBetween(rendered[i].measuredPitch, nominal), low, high);
        }
    }
    if (printTime)
        std::printf("synthesised %zu tones in %.3f s on %u threads\n", tones.size(), seconds, workers);
    // 1 means that at least one file was not written; bad arguments have already returned 2.
    return failures ? 1 : 0;
}
