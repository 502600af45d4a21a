/*
 * Resolves a comma-separated device specification against a list of names. Each piece is tried
 * first as a number by the caller's rule, then as a case-insensitive substring of a name. The
 * matched indexes come back in specification order without repeats, and pieces that match nothing
 * go to the optional list.
 */
#include "audio/device_selection.h"

#include <algorithm>

namespace ks {

// Folds only ASCII A to Z; every other byte, UTF-8 included, passes through unchanged.
std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

namespace {

std::optional<size_t> first_name_containing(const std::vector<std::string>& names, const std::string& piece) {
    const std::string part = ascii_lower(piece);
    for (size_t i = 0; i < names.size(); ++i)
        if (ascii_lower(names[i]).find(part) != std::string::npos) return i;
    return std::nullopt;
}

}  // namespace

std::vector<size_t> select_devices(const std::vector<std::string>& names, const std::string& spec,
                                   DeviceNumberRule number, std::vector<std::string>* unmatched) {
    std::vector<size_t> picked;
    size_t start = 0;
    // The `<=` lets the piece after the last comma run: "2,,mic" yields "2", "" and "mic", and the
    // empty piece is skipped. After the final piece, start is size + 1 and the loop ends.
    while (start <= spec.size()) {
        size_t comma = spec.find(',', start);
        if (comma == std::string::npos) comma = spec.size();
        const std::string piece = spec.substr(start, comma - start);
        start = comma + 1;
        if (piece.empty()) continue;
        std::optional<size_t> hit = number(piece, names.size());
        if (!hit) hit = first_name_containing(names, piece);
        if (!hit) {
            if (unmatched) unmatched->push_back(piece);
            continue;
        }
        // Two pieces naming the same device, such as "usb,1" both hitting index 0, give it once,
        // at its first position.
        if (std::find(picked.begin(), picked.end(), *hit) == picked.end()) picked.push_back(*hit);
    }
    return picked;
}

}  // namespace ks
