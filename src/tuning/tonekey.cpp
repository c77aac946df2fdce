// SPDX-License-Identifier: GPL-3.0-or-later
#include "tonekey.h"

#include "tuning.h"

namespace tavrel::tuning {

// Turns a tone id into a text key, the string's caption followed by a family letter, and back
// again. Writing and parsing share stringCaption() and familyLetter(), so both directions agree; a
// family is parsed only if it is listed in kFamilies.
const char *familyLetter(Family family)
{
    switch (family) {
    case Family::Acoustic:
        return "A";
    case Family::Electric:
        return "E";
    case Family::Piano:
        return "P";
    }
    return "";
}

std::optional<Family> familyOfLetter(std::string_view text)
{
    for (Family family : kFamilies)
        if (text == familyLetter(family))
            return family;
    return std::nullopt;
}

std::string toneKey(ToneId id)
{
    if (!isString(id.string))
        return {};
    return std::string(stringCaption(id.string)) + familyLetter(id.family);
}

std::optional<ToneId> parseToneKey(std::string_view key)
{
    for (int string : kStrings) {
        const std::string_view caption = stringCaption(string);
        if (!key.starts_with(caption))
            continue;
        if (const std::optional<Family> family = familyOfLetter(key.substr(caption.size())))
            return ToneId{string, *family};
        // The first caption that starts the key decides, so no caption may be a prefix of a later
        // one in kStrings.
        return std::nullopt;
    }
    return std::nullopt;
}

std::vector<ToneId> allTones()
{
    std::vector<ToneId> tones;
    for (Family family : kFamilies)
        for (int string : kStrings)
            tones.push_back({string, family});
    return tones;
}

} // namespace tavrel::tuning
