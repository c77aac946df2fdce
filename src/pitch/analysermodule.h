// SPDX-License-Identifier: GPL-3.0-or-later
// The pitch analysis as a module loaded at run time (tavrel-pitch.so), and the program's way in.
//
// The module holds the analyser with aubio and FFTW; aubio alone brings some hundred libraries
// (its codecs), which take tens of milliseconds and tens of megabytes to load. The program links
// none of it: the listening engine loads the module the first time it listens, on its own thread.
#pragma once

#include "analyser.h"

#include <memory>
#include <string>

namespace tavrel::pitch {

// The module's one entry point: a C function of this name and type. It makes an analyser for
// input at `sampleRate`, or returns null when `interfaceVersion` is not the one it was built for.
extern "C" {
using AnalyserMaker = Analyser *(int interfaceVersion, double sampleRate);
}
inline constexpr char kAnalyserMakerName[] = "tavrel_pitch_make_analyser";
// Raised whenever analyser.h changes, so that a program never drives a module of another build.
inline constexpr int kAnalyserInterfaceVersion = 3;

// Where the module lies: lib/<triplet>/tavrel-guitar-tuner/tavrel-pitch.so beside the program's
// own folder (build/bin and build/lib in the build tree, /usr/bin and /usr/lib once installed).
// Empty when the program's own path cannot be read (/proc/self/exe): never a relative path, which
// the loader would look for in the working directory.
std::string defaultAnalyserModulePath();

// Loads the module at `path` (once: it stays loaded for the life of the process) and makes an
// analyser. Null with `error` set when the module cannot be loaded or is not the right one.
// Only an absolute path is loaded, and only a regular file that is a whole shared object of
// this machine (a pipe, a folder or a truncated file is refused before the loader sees it).
// Thread-safe; the first call takes the time of loading the libraries, so make it off the GUI
// thread.
std::unique_ptr<Analyser> makeAnalyser(const std::string &path, double sampleRate, std::string &error);

} // namespace tavrel::pitch
