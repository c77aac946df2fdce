// SPDX-License-Identifier: GPL-3.0-or-later
#include "fontconfigwarmup.h"

#include <fontconfig/fontconfig.h>

#include <system_error>

namespace tavrel {

FontConfigWarmUp::FontConfigWarmUp()
{
    try {
        // FcInit loads the configuration and the font caches it names, and makes them the
        // current configuration, which Qt's own FcInit then finds in place.
        m_reading = std::thread([] { FcInit(); });
    } catch (const std::system_error &) {
    }
}

FontConfigWarmUp::~FontConfigWarmUp() { wait(); }

void FontConfigWarmUp::wait()
{
    if (m_reading.joinable())
        m_reading.join();
}

} // namespace tavrel
