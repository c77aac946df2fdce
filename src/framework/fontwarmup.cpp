// SPDX-License-Identifier: GPL-3.0-or-later
#include "fontwarmup.h"

#include <QFontDatabase>
#include <QStringList>

#include <fontconfig/fontconfig.h>

#include <system_error>

namespace tavrel {

FontWarmUp::FontWarmUp()
{
    try {
        m_thread = std::thread([this] {
            // FcInit loads the configuration and the font caches it names, and makes them the
            // current configuration, which Qt's own FcInit then finds in place.
            FcInit();
            std::unique_lock lock(m_lock);
            m_decided.wait(lock, [this] { return m_next != Next::Undecided; });
            const bool fill = m_next == Next::FillDatabase;
            lock.unlock();
            // Qt's font database is safe to use from any thread; the first use fills it.
            if (fill)
                QFontDatabase::families();
        });
    } catch (const std::system_error &) {
    }
}

FontWarmUp::~FontWarmUp() { wait(); }

void FontWarmUp::decide(Next next)
{
    const std::lock_guard lock(m_lock);
    if (m_next == Next::Undecided)
        m_next = next;
    m_decided.notify_one();
}

void FontWarmUp::applicationMade() { decide(Next::FillDatabase); }

void FontWarmUp::wait()
{
    decide(Next::Stop);
    if (m_thread.joinable())
        m_thread.join();
}

} // namespace tavrel
