#pragma once
// The chain key: the text that names one effect chain of a receiver's route, "SENDER[#channel]
// [@output]", the sender's UUID optionally followed by the input channel and the output channel
// the chain processes. Every route that stores a chain and the configuration document follow the
// one rule of canonical_chain_key.

#include <optional>
#include <string>

namespace ks {

// The highest input or output channel of a node (a chain key's and a tap's): channels are 0 to 31.
inline constexpr int kMaxNodeChannel = 31;

// The three addressing parts of a chain key; absent parts are -1.
struct ChainKeyParts {
    std::string sender;
    int channel = -1;
    int output = -1;
};
// Nothing when a channel or output is not a plain decimal number from 0 to kMaxNodeChannel. The
// sender part is not looked at.
std::optional<ChainKeyParts> parse_chain_key(const std::string& key);

// The sender part of a key: the text before its first '#' or '@'.
std::string chain_key_sender(const std::string& key);

// The key as it is stored: its sender a UUID (either case, given back in lower case) and its
// numbers as parse_chain_key takes them. Nothing for any other text.
std::optional<std::string> canonical_chain_key(const std::string& key);

// Why a key was refused, for answers and messages alike.
inline constexpr const char* kChainKeyRule =
    "invalid chain key: expected SENDER[#channel][@output], a sender UUID and channels 0 to 31";

}  // namespace ks
