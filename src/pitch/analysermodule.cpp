// SPDX-License-Identifier: GPL-3.0-or-later
#include "analysermodule.h"

#include <dlfcn.h>

#include <filesystem>
#include <mutex>
#include <system_error>

namespace tavrel::pitch {

std::string defaultAnalyserModulePath()
{
    std::error_code failed;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", failed);
    const std::filesystem::path folder = failed ? std::filesystem::path(".") : program.parent_path();
    return (folder.parent_path() / TAVREL_MODULE_SUBDIR / "tavrel-pitch.so").string();
}

std::unique_ptr<Analyser> makeAnalyser(const std::string &path, double sampleRate, std::string &error)
{
    // dlopen counts its own references; the lock keeps dlerror's message with its call.
    static std::mutex loading;
    AnalyserMaker *make = nullptr;
    {
        std::lock_guard lock(loading);
        // Never closed: the libraries it brings may keep threads and handlers of their own.
        void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) {
            const char *why = dlerror();
            error = why ? why : "the pitch analysis module could not be loaded: " + path;
            return nullptr;
        }
        make = reinterpret_cast<AnalyserMaker *>(dlsym(module, kAnalyserMakerName));
        if (!make) {
            error = path + " is not the pitch analysis module (no " + kAnalyserMakerName + ")";
            return nullptr;
        }
    }
    std::unique_ptr<Analyser> analyser(make(kAnalyserInterfaceVersion, sampleRate));
    if (!analyser)
        error = path + " made no analyser (a module of another version of the program?)";
    return analyser;
}

} // namespace tavrel::pitch
