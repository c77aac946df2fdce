// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The fonts, made ready on a thread of their own while the program starts.
//
// The first text the program lays out makes Qt read fontconfig's configuration (some fifty XML
// files on a Debian desktop) and list the system's fonts into its font database: the longest
// single step of the start, longer than making the application object. Nothing before the first
// text needs either, so both are done meanwhile: the configuration from the start of the program,
// the font database once the application object stands. wait() before the first text; without
// it, Qt and this thread would each read the configuration in full.

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tavrel {

class FontWarmUp
{
public:
    // Starts reading the configuration; made before the application object. When no thread can
    // be started, nothing is done here and Qt does it all itself, as it would anyway.
    FontWarmUp();
    // Waits for the thread.
    ~FontWarmUp();
    FontWarmUp(const FontWarmUp &) = delete;
    FontWarmUp &operator=(const FontWarmUp &) = delete;

    // The application object stands: the thread goes on to fill Qt's font database.
    void applicationMade();
    // Returns once the thread is done (at once on later calls). Without applicationMade()
    // before, the font database is left to Qt.
    void wait();

private:
    enum class Next { Undecided, FillDatabase, Stop };
    std::mutex m_lock;
    std::condition_variable m_decided;
    Next m_next = Next::Undecided;
    std::thread m_thread;

    void decide(Next next);
};

} // namespace tavrel
