// SPDX-License-Identifier: GPL-3.0-or-later
// The entry point of the pitch analysis module (tavrel-pitch.so): the only symbol it exports.
#include "analysermodule.h"
#include "pitchanalyser.h"

#include <type_traits>

extern "C" __attribute__((visibility("default"))) tavrel::pitch::Analyser *
tavrel_pitch_make_analyser(int interfaceVersion, double sampleRate)
{
    static_assert(std::is_same_v<decltype(tavrel_pitch_make_analyser), tavrel::pitch::AnalyserMaker>);
    if (interfaceVersion != tavrel::pitch::kAnalyserInterfaceVersion)
        return nullptr;
    try {
        return new tavrel::pitch::PitchAnalyser(sampleRate);
    } catch (...) { // nothing may cross the C entry point
        return nullptr;
    }
}
