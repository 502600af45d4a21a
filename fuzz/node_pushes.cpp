// What the hub pushes to a node, handled as a receiver and as a sender handle it: controls, effect
// chains, assignments and record commands with their JSON, and the recording path read from that
// JSON placed below the node's recording folders. Both nodes here share one UUID, so a push
// addressed to it reaches each; the receiver has no recording folder, so nothing is recorded.
//
// The first byte says what the rest is: 0 a whole datagram from the hub; 1 a record command's
// JSON; 2 a record command with its fields (op, effect tap, channel, output channel) in four bytes
// before its JSON.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/node/record_command.h"
#include "common/wire/hub_messages.h"
#include "fuzz/fuzz_hub.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_receiver.h"
#include "receiver/assignment_client.h"
#include "sender/hub_commands.h"
#include "sender/sender_state.h"

namespace {

using ks::fuzz::require;

const std::string kNode = "dddddddd-0000-4000-8000-000000000001";

// The sender's recording folder: relative recording paths land below it.
const ks::RecordRoots& sender_roots() {
    static const ks::RecordRoots roots = ks::RecordRoots::open({ks::fuzz::fuzz_folder().path() + "/rec"}, nullptr);
    return roots;
}

void check_folder(const std::string& path) {
    const std::string folder = ks::record_folder(path, sender_roots());
    if (folder.empty()) return;
    const std::string& root = sender_roots().folders().front();
    require(folder.compare(0, root.size(), root) == 0 && sender_roots().holds(folder));
    require(folder.find("/../") == std::string::npos && folder.find("/./") == std::string::npos);
}

void check_record_json(const std::string& json) {
    for (bool with_node_id : {false, true}) {
        ks::RecordCommandText text{"before", "s", "t", "n", "f"};
        const ks::RecordCommandText kept = text;
        if (!ks::read_record_command_json(json, text, with_node_id)) {
            require(text.path == kept.path && text.session == kept.session && text.tap == kept.tap &&
                    text.node == kept.node && text.node_id == kept.node_id);
            continue;
        }
        // Every node reads the name the hub knows it by; only a receiver reads the effect node.
        if (!with_node_id) require(text.node_id == kept.node_id);
        check_folder(text.path);
    }
}

struct Nodes {
    ks::fuzz::FuzzMix receiver;
    ks::ReceiverMix& mix = receiver.mix;
    ks::HubAssignmentClient assignments;
    ks::SenderState sender;

    Nodes() { assignments.set_id(kNode); }

    // As the receiver's and the sender's reporters hand a hub datagram on.
    void take(std::string_view datagram) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(datagram.data());
        ks::KSPacketHeader h;
        if (!ks::read_packet_header(bytes, datagram.size(), h) || !ks::has_full_body(h, datagram.size())) return;
        const uint8_t* body = bytes + ks::kPacketHeaderSize;
        const unsigned len = h.payload_len;
        switch (static_cast<ks::KSPacketType>(h.type)) {
            case ks::KSPacketType::HUB_CONTROL:
                mix.apply_control(kNode, body, len);
                (void)ks::apply_hub_control(sender, kNode, body, len);
                require(sender.gain_q14.load() <= ks::kMaxGainQ14);
                break;
            case ks::KSPacketType::HUB_LEVELS:
                levels(body, len);
                break;
            case ks::KSPacketType::HUB_EFFECTS: mix.apply_effect_chain(kNode, body, len); break;
            case ks::KSPacketType::HUB_CHAIN_KEYS: chain_keys(body, len); break;
            case ks::KSPacketType::HUB_RECORD: record(body, len); break;
            default:
                if (assignments.feed_packet(h, body, len)) {
                    const ks::AppliedAssignment a = ks::plan_assignment(assignments.targets());
                    require(a.dests.size() == a.senders.size());
                    mix.control().set_assignment(a.senders);
                }
        }
        mix.control().reclaim();
    }

    // Every level at once: what each node then says it applies is what the message held.
    void levels(const uint8_t* body, unsigned len) {
        const bool taken = mix.apply_levels(kNode, body, len);
        (void)ks::apply_hub_levels(sender, kNode, body, len);
        require(sender.gain_q14.load() <= ks::kMaxGainQ14);
        ks::KSHubLevelsBody l;
        if (!taken || !ks::parse_hub_levels(body, len, l)) return;
        std::erase_if(l.levels.sources, [](const auto& s) { return s.second.is_default(); });
        const ks::KSLevels applied = mix.applied_levels();
        require(applied.own == l.levels.own);
        // A sender the mix has no room for keeps its default; every other is as the message says.
        for (const auto& [source, level] : applied.sources) require(l.levels.sources.at(source) == level);
    }

    // The chains kept: none but those listed remains.
    void chain_keys(const uint8_t* body, unsigned len) {
        ks::KSHubChainKeysBody k;
        if (!mix.apply_chain_keys(kNode, body, len) || !ks::parse_hub_chain_keys(body, len, k)) return;
        for (const auto& [slot, text] : mix.applied_chains())
            require(std::find(k.slots.begin(), k.slots.end(), slot) != k.slots.end());
    }

    void record(const uint8_t* body, unsigned len) {
        mix.apply_record(kNode, body, len);
        const std::optional<ks::RecordCommand> cmd = ks::parse_record_packet(body, len, kNode);
        if (!cmd) return;
        ks::KSHubRecordBody r;
        require(ks::parse_hub_record(body, len, r));
        // A channel track records one of the input's channels; channel 0 (and 33, one past the
        // last channel) address the whole input.
        require((cmd->slot == ks::kWholeInputSlot) == (r.channel == 0 || r.channel == ks::kChannelSlots + 1));
        require(cmd->slot >= 0 && cmd->slot <= ks::kWholeInputSlot);
        require(!cmd->tap.empty());
        check_folder(cmd->path);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ks::fuzz::FuzzInput in(data, size);
    const uint8_t mode = in.byte() % 3;
    if (mode == 1) {
        check_record_json(std::string(in.rest()));
        return 0;
    }
    Nodes nodes;
    if (mode == 0) {
        nodes.take(in.rest());
        return 0;
    }
    ks::KSHubRecordBody r;
    r.target = kNode;
    r.op = in.byte() % 4;
    r.fx_tap = in.byte() % 2;
    r.channel = in.byte();
    r.out_channel = in.byte();
    r.json = std::string(in.rest());
    const std::vector<uint8_t> datagram = ks::encode_hub_record(r);
    nodes.take(std::string_view(reinterpret_cast<const char*>(datagram.data()), datagram.size()));
    return 0;
}
