// SPDX-License-Identifier: GPL-3.0-or-later
#include "analysermodule.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

namespace tavrel::pitch {

namespace {

// The ELF types of the program's own build: a module of another class or byte order is no
// module of ours.
#if UINTPTR_MAX == 0xffffffffffffffffu
using ElfHeader = Elf64_Ehdr;
using ProgramHeader = Elf64_Phdr;
constexpr unsigned char kElfClass = ELFCLASS64;
#else
using ElfHeader = Elf32_Ehdr;
using ProgramHeader = Elf32_Phdr;
constexpr unsigned char kElfClass = ELFCLASS32;
#endif
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned char kElfData = ELFDATA2LSB;
#else
constexpr unsigned char kElfData = ELFDATA2MSB;
#endif

// A descriptor closed when it goes out of scope.
struct Fd
{
    int fd = -1;
    int release() { return std::exchange(fd, -1); }
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Reads exactly `size` bytes at `offset`; false at the end of the file or on an error.
bool readAt(int fd, void *into, size_t size, off_t offset)
{
    auto *p = static_cast<char *>(into);
    while (size > 0) {
        const ssize_t n = ::pread(fd, p, size, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= size_t(n);
        offset += n;
    }
    return true;
}

// True when [offset, offset + size) lies within a file of `fileSize` bytes.
bool within(uint64_t offset, uint64_t size, uint64_t fileSize)
{
    return offset <= fileSize && size <= fileSize - offset;
}

// What is wrong with the open file for the system's loader, or empty when nothing is: it must be
// a regular file (a pipe would block the loader for good), a shared object of this machine, and
// hold every byte its program headers map. The loader maps the segments as the headers say and
// a page past the file's end faults (SIGBUS) when it is touched, so a truncated module is refused
// here.
std::string problemWithModule(int fd)
{
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0)
        return std::strerror(errno);
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    const uint64_t fileSize = uint64_t(st.st_size);
    ElfHeader header{};
    if (!readAt(fd, &header, sizeof header, 0))
        return "too short for a shared object";
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0)
        return "not a shared object (no ELF header)";
    if (header.e_ident[EI_CLASS] != kElfClass || header.e_ident[EI_DATA] != kElfData
        || header.e_ident[EI_VERSION] != EV_CURRENT)
        return "a shared object of another kind of machine";
    if (header.e_type != ET_DYN)
        return "not a shared object";
    if (header.e_phnum == 0 || header.e_phentsize != sizeof(ProgramHeader))
        return "a shared object without program headers";
    if (!within(header.e_phoff, uint64_t(header.e_phnum) * sizeof(ProgramHeader), fileSize))
        return "truncated (its program headers lie past its end)";
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        ProgramHeader ph{};
        if (!readAt(fd, &ph, sizeof ph, off_t(header.e_phoff + uint64_t(i) * sizeof ph)))
            return "truncated (its program headers cannot be read)";
        if (ph.p_type == PT_NULL)
            continue;
        if (!within(ph.p_offset, ph.p_filesz, fileSize))
            return "truncated (a segment lies past its end)";
    }
    return {};
}

// Loads the module at the absolute `path` once it has been found sound; null with `error` set
// otherwise. Called under the loading lock.
void *loadChecked(const std::string &path, std::string &error)
{
    // Checked and loaded through one descriptor: the loader opens the very file that was
    // checked, even if the name is given to another one in between. O_NONBLOCK: opening a
    // pipe never waits for a writer.
    Fd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0) {
        error = path + ": " + std::strerror(errno);
        return nullptr;
    }
    if (const std::string problem = problemWithModule(file.fd); !problem.empty()) {
        error = path + ": " + problem;
        return nullptr;
    }
    const std::string self = "/proc/self/fd/" + std::to_string(file.fd);
    // Never closed: the libraries it brings may keep threads and handlers of their own.
    void *module = dlopen(self.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char *why = dlerror();
        std::string reason = why ? why : "it could not be loaded";
        // The loader names the descriptor's path; the reader wants the module's.
        if (reason.rfind(self + ": ", 0) == 0)
            reason.erase(0, self.size() + 2);
        error = path + ": " + reason;
        return nullptr;
    }
    // The loader knows the module by the descriptor's path: the descriptor stays open as long as
    // the module stays loaded (for good), so that name never stands for another file.
    file.release();
    return module;
}

} // namespace

std::string defaultAnalyserModulePath()
{
    std::error_code failed;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", failed);
    if (failed || !program.is_absolute())
        return {}; // never a path relative to the working directory
    return (program.parent_path().parent_path() / TAVREL_MODULE_SUBDIR / "tavrel-pitch.so").string();
}

std::unique_ptr<Analyser> makeAnalyser(const std::string &path, double sampleRate, std::string &error)
{
    if (path.empty()) {
        error = "the program's own folder is unknown (/proc/self/exe cannot be read), so its pitch analysis "
                "module cannot be found";
        return nullptr;
    }
    if (path.front() != '/') {
        // The loader would look for it in the working directory, where any file may lie.
        error = path + " is not an absolute path";
        return nullptr;
    }
    // dlopen counts its own references; the lock keeps dlerror's message with its call.
    static std::mutex loading;
    // The modules loaded, by the path asked for.
    static std::map<std::string, void *> loaded;
    AnalyserMaker *make = nullptr;
    {
        std::lock_guard lock(loading);
        void *module = nullptr;
        if (const auto known = loaded.find(path); known != loaded.end())
            module = known->second;
        else if (!(module = loadChecked(path, error)))
            return nullptr;
        loaded.emplace(path, module);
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
