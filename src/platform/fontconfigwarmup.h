// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The system's font configuration, read on a thread of its own while the program starts.
//
// The first text the program lays out makes Qt read fontconfig's configuration (some fifty XML
// files on a Debian desktop): the longest single step of the start, longer than making the
// application object. Nothing before the first text needs it, so it is read meanwhile; wait()
// before the first text. Without the wait, Qt and this thread would each read it in full.

#include <thread>

namespace tavrel {

class FontConfigWarmUp
{
public:
    // Starts reading. When no thread can be started, nothing is read here and Qt reads the
    // configuration itself, as it would anyway.
    FontConfigWarmUp();
    // Waits for the reading to end.
    ~FontConfigWarmUp();
    FontConfigWarmUp(const FontConfigWarmUp &) = delete;
    FontConfigWarmUp &operator=(const FontConfigWarmUp &) = delete;

    // Returns once the configuration is read (at once on later calls).
    void wait();

private:
    std::thread m_reading;
};

} // namespace tavrel
