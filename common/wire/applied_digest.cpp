#include "common/wire/applied_digest.h"

#include <algorithm>

namespace ks {

namespace {

// 64-bit FNV-1a over the bytes fed, each value in a fixed width and byte order, so that both
// sides get the same digest on any machine.
class Digest {
public:
    explicit Digest(char kind) { byte(static_cast<uint8_t>(kind)); }
    void byte(uint8_t b) {
        h_ ^= b;
        h_ *= 0x100000001b3ULL;
    }
    void u16(uint16_t v) {
        byte(static_cast<uint8_t>(v >> 8));
        byte(static_cast<uint8_t>(v));
    }
    void u64(uint64_t v) {
        for (int shift = 56; shift >= 0; shift -= 8) byte(static_cast<uint8_t>(v >> shift));
    }
    void text(std::string_view t) {
        u64(t.size());
        for (char c : t) byte(static_cast<uint8_t>(c));
    }
    void uuid(const KSPackedUuid& u) {
        for (uint8_t b : u) byte(b);
    }
    uint64_t value() const { return h_ == 0 ? 1 : h_; }

private:
    uint64_t h_ = 0xcbf29ce484222325ULL;
};

// A level as the wire carries it: a gain above the largest is that.
KSLevel on_the_wire(const KSLevel& l) { return {std::min<uint16_t>(l.gain, hub_wire::control::max_gain), l.pan, l.muted}; }

void level(Digest& d, const KSLevel& l) {
    d.u16(l.gain);
    d.u16(l.pan);
    d.byte(l.muted ? 1 : 0);
}

}  // namespace

uint64_t assignment_digest(const KSHubAssignmentBody& assignment) {
    Digest d('A');
    d.byte(assignment.enabled ? 1 : 0);
    d.u64(assignment.entries.size());
    for (const KSHubAssignmentBody::Entry& e : assignment.entries) {
        d.text(e.ip);
        d.u16(e.port);
        d.u16(e.channel);
        d.u16(e.out_channel);
    }
    return d.value();
}

uint64_t levels_digest(const KSLevels& levels) {
    Digest d('L');
    // A node's own level has no pan.
    level(d, on_the_wire({levels.own.gain, kCentrePan, levels.own.muted}));
    for (const auto& [source, l] : levels.sources) {
        const KSLevel sent = on_the_wire(l);
        if (sent.is_default()) continue;
        d.uuid(source);
        level(d, sent);
    }
    return d.value();
}

uint64_t chain_text_hash(std::string_view json) {
    Digest d('T');
    d.text(json);
    return d.value();
}

uint64_t chains_digest(const std::map<KSChainSlot, uint64_t>& chains) {
    Digest d('C');
    for (const auto& [slot, text] : chains) {
        d.uuid(slot.sender);
        d.u16(slot.channel);
        d.u16(slot.out_channel);
        d.u64(text);
    }
    return d.value();
}

}  // namespace ks
