// SPDX-License-Identifier: GPL-3.0-or-later
#include "tuning.h"

namespace tavrel::tuning {

const char *stringCaption(int string)
{
    static constexpr std::array<const char *, kStringCount + 1> captions = {"",    "1st", "2nd", "3rd",
                                                                            "4th", "5th", "6th"};
    return isString(string) ? captions[static_cast<std::size_t>(string)] : "";
}

const Tuning &Tuning::standard()
{
    static const Tuning tuning{"Standard", {40, 45, 50, 55, 59, 64}};
    return tuning;
}

int Tuning::note(int string) const
{
    return isString(string) ? notes[static_cast<std::size_t>(kStringCount - string)] : 0;
}

double Tuning::frequency(int string, double a4) const
{
    return isString(string) ? tuning::frequency(note(string), a4) : 0.0;
}

int Tuning::stringOf(int note) const
{
    for (int string : kStrings)
        if (this->note(string) == note)
            return string;
    return 0;
}

} // namespace tavrel::tuning
