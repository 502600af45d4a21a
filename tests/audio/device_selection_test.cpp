/*
 * Runs device specs through select_devices with two number rules and checks the picked indices and
 * the unmatched pieces. Pieces are comma-separated: one the rule reads as a number picks that
 * device, others match names regardless of case, repeats add nothing and empty pieces are skipped.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "audio/device_selection.h"

namespace {

// A rule that reads no numbers: every piece is a name part.
std::optional<size_t> no_numbers(const std::string&, size_t) { return std::nullopt; }

// A rule that reads "#n" as device n.
std::optional<size_t> hash_numbers(const std::string& piece, size_t count) {
    if (piece.size() < 2 || piece[0] != '#') return std::nullopt;
    // Only the character after '#' counts. For "#9", n is 9, which is not below the four names, so
    // the piece goes unmatched; a non-digit here also fails that check.
    const size_t n = static_cast<size_t>(piece[1] - '0');
    return n < count ? std::optional<size_t>(n) : std::nullopt;
}

TEST(DeviceSelection, PiecesInOrderWithoutDuplicatesByTheProgramsNumberRule) {
    const std::vector<std::string> names = {"Built-in Mic", "USB Interface", "Out 2", "usb headset"};
    struct Case {
        std::string spec;
        ks::DeviceNumberRule rule;
        std::vector<size_t> picked;
        std::vector<std::string> unmatched;
    } cases[] = {
        {"usb,#0,USB", hash_numbers, {1, 0}, {}},
        {"2", no_numbers, {2}, {}},  // read as a name part
        {"#2,,HEADSET", hash_numbers, {2, 3}, {}},
        {"#9,nothing", hash_numbers, {}, {"#9", "nothing"}},
        {",", hash_numbers, {}, {}},
        {"", no_numbers, {}, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> unmatched;
        EXPECT_EQ(ks::select_devices(names, c.spec, c.rule, &unmatched), c.picked) << c.spec;
        EXPECT_EQ(unmatched, c.unmatched) << c.spec;
    }
    // A null unmatched list is accepted, and "zzz" then simply picks nothing.
    EXPECT_EQ(ks::select_devices(names, "zzz,mic", no_numbers, nullptr), std::vector<size_t>{0});
}

TEST(DeviceSelection, AsciiLowerLeavesOtherBytes) {
    EXPECT_EQ(ks::ascii_lower("USB \xC3\x89 Mic"), "usb \xC3\x89 mic");
}

}  // namespace
