// SPDX-License-Identifier: GPL-3.0-or-later
#include "tuning.h"

#include <cmath>

namespace tavrel::tuning {

// Holds the table of offered tunings and works out what one string of a tuning is called and how
// it sounds. The lookups by string number test it with isString first and answer "" or 0 for
// anything else, so a caller can pass on the 0 that stringOf gives for no match. The table is
// built at the first call of all() and then stays, so references and pointers into it remain valid
// while the program runs.
const char *stringCaption(int string)
{
    static constexpr std::array<const char *, kStringCount + 1> captions = {"",    "1st", "2nd", "3rd",
                                                                            "4th", "5th", "6th"};
    return isString(string) ? captions[static_cast<std::size_t>(string)] : "";
}

bool isOfferedA4(double a4)
{
    // The 1e-9 admits a limit that arrives with a rounding error, such as a hair under 415.0.
    if (!std::isfinite(a4) || a4 < kLowestA4 - 1e-9 || a4 > kHighestA4 + 1e-9)
        return false;
    const double steps = a4 / kA4Step;
    // 0.1 has no exact binary form, so the quotient is compared with the nearest whole number:
    // 440.1 gives about 4401 and passes, 440.05 gives about 4400.5 and is refused.
    return std::abs(steps - std::round(steps)) < 1e-6;
}

const std::vector<Tuning> &Tuning::all()
{
    // MIDI numbers: C2 36, D2 38, E2 40, G2 43, A2 45, B2 47, C3 48, D3 50, E3 52, G3 55, A3 57,
    // B3 59, C4 60, D4 62, E4 64.
    static const std::vector<Tuning> tunings = {
        {"standard", "Standard", {40, 45, 50, 55, 59, 64}},
        {"drop-d", "Drop D", {38, 45, 50, 55, 59, 64}},
        {"half-step-down", "Half step down", {39, 44, 49, 54, 58, 63}, true},
        {"whole-step-down", "Whole step down", {38, 43, 48, 53, 57, 62}},
        {"drop-c", "Drop C", {36, 43, 48, 53, 57, 62}},
        {"dadgad", "DADGAD", {38, 45, 50, 55, 57, 62}},
        {"open-d", "Open D", {38, 45, 50, 54, 57, 62}},
        {"open-g", "Open G", {38, 43, 50, 55, 59, 62}},
        {"open-e", "Open E", {40, 47, 52, 56, 59, 64}},
        {"open-c", "Open C", {36, 43, 48, 55, 60, 64}},
    };
    return tunings;
}

const Tuning &Tuning::standard() { return all().front(); }

const Tuning *Tuning::byId(std::string_view id)
{
    for (const Tuning &tuning : all())
        if (tuning.id == id)
            return &tuning;
    return nullptr;
}

int Tuning::note(int string) const
{
    // The array runs from the 6th string to the 1st: string 6 reads index 0, string 1 index 5.
    return isString(string) ? notes[static_cast<std::size_t>(kStringCount - string)] : 0;
}

std::string Tuning::noteName(int string) const
{
    // Without this test the 0 from note() would be named as if it were a real note, a C.
    if (!isString(string))
        return {};
    static constexpr std::array<const char *, 12> flatNames = {"C",  "Db", "D",  "Eb", "E",  "F",
                                                               "Gb", "G",  "Ab", "A",  "Bb", "B"};
    const int n = note(string);
    // The doubled remainder keeps the index in 0..11 even for a negative number; 39 gives 3, "Eb".
    return flats ? flatNames[static_cast<std::size_t>(((n % 12) + 12) % 12)] : tuning::noteName(n);
}

double Tuning::frequency(int string, double a4) const
{
    return isString(string) ? tuning::frequency(note(string), a4) : 0.0;
}

int Tuning::stringOf(int note) const
{
    // kStrings starts at 6, which is why the lowest string wins when two share a note.
    for (int string : kStrings)
        if (this->note(string) == note)
            return string;
    return 0;
}

std::string Tuning::noteNames() const
{
    std::string names;
    for (int string : kStrings)
        names += (names.empty() ? "" : " ") + noteName(string);
    return names;
}

} // namespace tavrel::tuning
