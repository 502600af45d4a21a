#pragma once
// The bound of every section of the configuration store, and of every text in it: far beyond what a
// show holds, and together well within what a document may be (kMaxConfigDocumentBytes, which a
// PUT, a standby's fetch and an import take), so that no section grown to its bound, however
// often edits come, keeps another from its edits or a standby from the document.
//
// What each takes of the file at most (measured by the bounds test, the file's indentation
// included):
//   routes          256 receivers, 8 senders each, names of 128 bytes; 4096 taps          ~0.8 MiB
//   effects         1024 chains, 2048 nodes (pool and groups' inner chains included), and
//                   4 MiB as the file indents them (a list of short numbers in a group four
//                   deep takes ten times its compact text)                                 4 MiB
//   labels, layout  1024 each (HubConfig::kMaxLabels, kMaxLayoutPositions)                ~0.2 MiB
//   names           512 beside those of the nodes the rest names (up to some 7000)         ~1.3 MiB
//   levels          4096 of 1024 nodes; 512 sender addresses                               ~0.7 MiB
//   MIDI            1024 bindings, 256 ports, an ignore list of 16 KiB                     ~0.9 MiB
//   recording       256 profiles, 256 record nodes, 1024 record taps                       ~2.5 MiB
// in all some 10 MiB of the 16 a document may be (every section at its bound but the names made
// 9.2 MB in the test).
//
// A chain is also held to what one message to its receiver carries (kMaxChainPushBytes of its
// text, groups flattened): a chain kept but never sent would show an effect that does not play.
//
// The routes refuse what would take a section past its bound: 413, naming the bound, for one entry
// too many or a chain no message carries; 400 for a text too long. An import is refused with the
// same status and text; the file and a leader's replica leave what lies beyond out with a line (a
// file keeps a copy as loaded). Tables the nodes fill by reporting (last known names, sender
// addresses) never refuse an edit: at their bound they give up an entry of a node that is neither
// routed nor named (see HubConfig).
//
//   if (auto fault = ks::grown_past_bound(before, after)) return error_answer(413, *fault);

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "effects/effect_chain.h"
#include "hub/hub_config.h"

namespace ks {

inline constexpr size_t kMaxRoutes = 256;
inline constexpr size_t kMaxTaps = 4096;
inline constexpr size_t kMaxChains = 1024;
inline constexpr size_t kMaxEffectNodes = 2048;
inline constexpr size_t kMaxEffectBytes = 4 * 1024 * 1024;  // of the file, as it indents them
inline constexpr size_t kMaxLevelEntries = 4096;
inline constexpr size_t kMaxMidiBindings = 1024;
inline constexpr size_t kMaxMidiPorts = 256;
inline constexpr size_t kMaxRecordProfiles = 256;
inline constexpr size_t kMaxRecordNodes = 256;
inline constexpr size_t kMaxRecordTaps = 1024;

// Texts: a name a node, port or page gives (a receiver's name, a MIDI port, an effect node's
// label); what a MIDI binding drives or a recording is called; a folder or a file's path; the
// MIDI ignore list; a hosted plug-in's state.
inline constexpr size_t kMaxNameBytes = 128;
inline constexpr size_t kMaxTextBytes = 256;
inline constexpr size_t kMaxPathBytes = 1024;
inline constexpr size_t kMaxIgnoreListBytes = 16 * 1024;
inline constexpr size_t kMaxPluginStateBytes = 256 * 1024;

// "\"<key>\" must be at most <max> bytes" when `text` is longer; nothing otherwise.
std::optional<std::string> text_length_fault(std::string_view key, std::string_view text, size_t max);

// The first text of an entry longer than the store keeps, as text_length_fault names it.
std::optional<std::string> midi_binding_text_fault(const HubConfig::MidiBinding& binding);
std::optional<std::string> record_profile_text_fault(const HubConfig::RecordProfile& profile);
std::optional<std::string> record_node_text_fault(const HubConfig::RecordNode& node);  // its taps' too

// What the effect chains and the pool hold: their nodes (the nodes of groups' inner chains, at
// every depth, counted) and the bytes they take in the file, whose indentation makes a list of
// short numbers deep in a group many times longer than its compact text.
struct EffectUsage {
    size_t nodes = 0;
    size_t bytes = 0;
};
EffectUsage effect_usage(const EffectChain& chain);
EffectUsage effect_usage(const EffectNode& node);

// How much of the bounded sections the routes and the pool take.
struct StoreUsage {
    size_t routes = 0;
    size_t taps = 0;
    size_t chains = 0;
    EffectUsage effects;

    void add_chain(const EffectChain& chain);
    void remove_chain(const EffectChain& chain);
    void add_node(const EffectNode& node);
    void remove_node(const EffectNode& node);
};
StoreUsage store_usage(const std::vector<Route>& routes, const std::vector<EffectNode>& floating_fx);

// The first section that `after` takes past its bound and beyond what `before` took (an edit that
// leaves a section as full as it was, or shrinks it, is no fault), as the text that names the
// bound; nothing when there is none.
std::optional<std::string> grown_past_bound(const StoreUsage& before, const StoreUsage& after);

// The text that refuses one entry more than `bound` of `what` ("MIDI bindings").
std::string bound_text(size_t bound, std::string_view what);
// The text that refuses a level of one node or source more than the store keeps.
std::string level_bound_text();

// What an edit of the routes' taps and chains and of the pool would take of their bounds, checked
// on the edit's draft before the edit is made on it: each change counted as the store makes it (a
// chain without nodes takes its key away, one for a receiver without a route makes its route).
// It copies only the routes (and the pool) the changes touch, and measures the effects only for a
// change of effects. The content must outlive it, unchanged.
//
//   config.edit([&](HubConfig::Content& c) {
//       StoreGrowth growth(c);
//       growth.set_chain(receiver, key, chain);
//       if (auto fault = growth.fault()) { refusal = error_answer(413, *fault); return HubConfig::Drafted::refused; }
//       c.set_effect_chain(receiver, key, chain);
//       return HubConfig::Drafted::changed;
//   });
class StoreGrowth {
public:
    explicit StoreGrowth(const HubConfig::Content& content);
    StoreGrowth(const StoreGrowth&) = delete;
    StoreGrowth& operator=(const StoreGrowth&) = delete;
    void set_chain(const std::string& receiver_uuid, const std::string& key, const EffectChain& chain);
    void add_tap(const std::string& receiver_uuid, const ChannelTap& tap);
    void put_floating(const EffectNode& node);
    void remove_floating(const std::string& node_id);
    // grown_past_bound(what the store holds, what it would hold), else the first chain set that
    // one message to its receiver cannot carry (chain_push_fault).
    std::optional<std::string> fault() const;

private:
    // The route as the changes so far leave it, made when there is none.
    Route& route_of(const std::string& receiver_uuid);
    const Route* held_route(const std::string& receiver_uuid) const;
    std::vector<EffectNode>& floating();
    // Counts the effects of the content into both usages, once, before a change of effects.
    void count_effects();

    const HubConfig::Content& content_;
    std::map<std::string, Route> touched_;             // by receiver UUID
    std::optional<std::vector<EffectNode>> floating_;  // the pool, once a change touched it
    bool effects_counted_ = false;
    std::map<std::pair<std::string, std::string>, std::string> push_faults_;  // by receiver and key
    StoreUsage before_;
    StoreUsage after_;
};

}  // namespace ks
