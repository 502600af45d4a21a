/*
 * Splits a chain key from its right end: the output after the last '@' is taken off first, then
 * the channel after the last '#', and what remains is the sender. canonical_chain_key rebuilds the
 * key with its sender passed through canonical_uuid.
 */
#include "hub/chain_key.h"

#include "hub/hub_config.h"

namespace ks {

namespace {

// A channel or output number of a chain key: decimal digits only, 0 to kMaxNodeChannel.
std::optional<int> chain_key_number(const std::string& text) {
    // At most two digits, so v stays below 100 and cannot overflow; "07" is read as 7.
    if (text.empty() || text.size() > 2) return std::nullopt;
    int v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    if (v > kMaxNodeChannel) return std::nullopt;
    return v;
}

}  // namespace

std::optional<ChainKeyParts> parse_chain_key(const std::string& key) {
    ChainKeyParts parts;
    std::string rest = key;
    // The '@' part is cut before '#' is looked for, so "S#3@5" gives channel 3 and output 5, while
    // "S@5#3" fails because "5#3" is not a number.
    if (size_t at = rest.rfind('@'); at != std::string::npos) {
        auto output = chain_key_number(rest.substr(at + 1));
        if (!output) return std::nullopt;
        parts.output = *output;
        rest.erase(at);
    }
    if (size_t hash = rest.rfind('#'); hash != std::string::npos) {
        auto channel = chain_key_number(rest.substr(hash + 1));
        if (!channel) return std::nullopt;
        parts.channel = *channel;
        rest.erase(hash);
    }
    parts.sender = rest;
    return parts;
}

std::optional<std::string> canonical_chain_key(const std::string& key) {
    const std::optional<ChainKeyParts> parts = parse_chain_key(key);
    if (!parts) return std::nullopt;
    // parts->sender is always a prefix of key, since parsing only erases from the end, so its
    // length marks where the numbers begin.
    const std::optional<std::string> sender = canonical_uuid(parts->sender);
    if (!sender) return std::nullopt;
    // The numbers are kept as written: only the sender's letters change.
    return *sender + key.substr(parts->sender.size());
}

// find_first_of gives npos when neither sign appears, and substr then returns the whole key.
std::string chain_key_sender(const std::string& key) { return key.substr(0, key.find_first_of("#@")); }

}  // namespace ks
