// The digests a node reports of what it applies and a hub computes of what it holds: equal for
// what plays the same, different for anything that plays otherwise.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/wire/applied_digest.h"
#include "common/wire/uuid_text.h"

namespace {

// Two source UUIDs that differ only in their last digit, so each test can tell one source from
// another in level maps and chain slots.
const ks::KSPackedUuid kOne = ks::pack_uuid("00000000-0000-4000-8000-000000000001");
const ks::KSPackedUuid kTwo = ks::pack_uuid("00000000-0000-4000-8000-000000000002");

// Builds a KSLevels from the own level and a list of (source, level) pairs. Own defaults to a
// value-initialised KSLevel. A UUID listed twice keeps its last level, because each pair is
// assigned through operator[].
ks::KSLevels levels_with(std::initializer_list<std::pair<ks::KSPackedUuid, ks::KSLevel>> sources,
                         ks::KSLevel own = {}) {
    ks::KSLevels l;
    l.own = own;
    for (const auto& [u, level] : sources) l.sources[u] = level;
    return l;
}

TEST(AppliedDigest, LevelsAtTheirDefaultCountAsNotSet) {
    const uint64_t none = ks::levels_digest({});
    // The empty digest must be non-zero, since 0 is kept for a node that has applied nothing.
    EXPECT_NE(none, 0u);
    EXPECT_EQ(ks::levels_digest(levels_with({{kOne, {}}})), none) << "a source listed at its default";
    EXPECT_EQ(ks::levels_digest(levels_with({}, {ks::kUnityGain, 0x1234, false})), none) << "an own pan, which plays nowhere";
    // A gain is clamped to 0x7FFF before hashing, so 0xFFFF and 0x7FFF give the same digest.
    EXPECT_EQ(ks::levels_digest(levels_with({{kOne, {0xFFFF, ks::kCentrePan, false}}})),
              ks::levels_digest(levels_with({{kOne, {0x7FFF, ks::kCentrePan, false}}})))
        << "a gain above the largest is the largest, as the wire carries it";
}

TEST(AppliedDigest, EveryLevelThatPlaysOtherwiseDiffers) {
    const std::vector<std::pair<const char*, ks::KSLevels>> cases = {
        {"nothing set", {}},
        {"own gain", levels_with({}, {0x2000, ks::kCentrePan, false})},
        {"own mute", levels_with({}, {ks::kUnityGain, ks::kCentrePan, true})},
        {"a source's gain", levels_with({{kOne, {0x2000, ks::kCentrePan, false}}})},
        {"a source's pan", levels_with({{kOne, {ks::kUnityGain, 0x9000, false}}})},
        {"a source's mute", levels_with({{kOne, {ks::kUnityGain, ks::kCentrePan, true}}})},
        {"another source's mute", levels_with({{kTwo, {ks::kUnityGain, ks::kCentrePan, true}}})},
        {"both sources muted", levels_with({{kOne, {ks::kUnityGain, ks::kCentrePan, true}},
                                            {kTwo, {ks::kUnityGain, ks::kCentrePan, true}}})},
    };
    // Compares every unordered pair once. With the eight cases that is 28 comparisons, and each
    // failure names both cases.
    for (size_t i = 0; i < cases.size(); ++i)
        for (size_t j = i + 1; j < cases.size(); ++j)
            EXPECT_NE(ks::levels_digest(cases[i].second), ks::levels_digest(cases[j].second))
                << cases[i].first << " / " << cases[j].first;
}

// The target UUID is left out of the assignment digest, while the enabled flag, an entry's
// address, port or channel, and an added entry all change it.
TEST(AppliedDigest, AssignmentsDifferByWhatPlaysNotByWhomTheyAreFor) {
    const ks::KSHubAssignmentBody base{"aaaaaaaa-0000-4000-8000-000000000001", true, {{"10.0.0.5", 4464, 0, 0}}};
    ks::KSHubAssignmentBody other_target = base;
    other_target.target = "bbbbbbbb-0000-4000-8000-000000000001";
    EXPECT_EQ(ks::assignment_digest(base), ks::assignment_digest(other_target));
    std::vector<ks::KSHubAssignmentBody> differing(5, base);
    differing[0].enabled = false;
    differing[1].entries[0].ip = "10.0.0.6";
    differing[2].entries[0].port = 4465;
    differing[3].entries[0].channel = 1;
    differing[4].entries.push_back({"10.0.0.5", 4464, 2, 0});
    for (const auto& d : differing) EXPECT_NE(ks::assignment_digest(d), ks::assignment_digest(base));
    // An empty, disabled assignment still digests to non-zero, because 0 means that no assignment
    // was taken.
    EXPECT_NE(ks::assignment_digest({"", false, {}}), 0u) << "0 is a node that took none";
}

// A chain map is keyed by a slot of a source UUID and two numbers. Changing the text hash, either
// number, or the UUID, or emptying the map, must each change the digest.
TEST(AppliedDigest, ChainsDifferByPlacementAndText) {
    const std::map<ks::KSChainSlot, uint64_t> base = {{{kOne, 0, 0}, ks::chain_text_hash("[a]")}};
    std::vector<std::map<ks::KSChainSlot, uint64_t>> differing = {
        {},
        {{{kOne, 0, 0}, ks::chain_text_hash("[b]")}},
        {{{kOne, 1, 0}, ks::chain_text_hash("[a]")}},
        {{{kOne, 0, 1}, ks::chain_text_hash("[a]")}},
        {{{kTwo, 0, 0}, ks::chain_text_hash("[a]")}},
    };
    for (const auto& d : differing) EXPECT_NE(ks::chains_digest(d), ks::chains_digest(base));
    // The hash of an empty chain text must be non-zero, like the other digests, so that 0 stays
    // free.
    EXPECT_NE(ks::chain_text_hash(""), 0u);
}

}  // namespace
