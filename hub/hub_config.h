#pragma once
// The hub's one store of everything an operator configures: receiver routes (senders, channel
// taps, effect chains), labels, canvas layout, last known node names, floating effect nodes,
// recording profiles and record nodes, and the MIDI set-up. One mutex guards it; every query
// hands out a copy. A generation counter, kept only in memory, changes with every edit so that
// hubs can tell which of them holds the newest configuration.
//
// The store lives in one JSON file (two-space indentation, keys in ascending byte order). A save
// writes "<file>.tmp", syncs it and renames it over the file, so the file is always one whole
// document; a file that cannot be read is never overwritten, and a damaged one is moved aside.
// An operator's edit is held only once the file holds it (see HubConfig::edit), and never makes
// the file larger than kMaxConfigDocumentBytes.

#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/wire/hub_peer_messages.h"
#include "effects/effect_chain.h"
#include "hub/chain_key.h"
#include "hub/copy_on_write.h"
#include "hub/entry_times.h"

namespace ks {

// One single channel of a sender that a receiver plays.
struct ChannelTap {
    std::string sender;
    int32_t channel = -1;      // sender input channel 0..31, -1 for the whole sender
    int32_t out_channel = -1;  // receiver output channel 0..31, -1 for none

    bool operator==(const ChannelTap&) const = default;
};

// What one receiver plays and runs. A chain key is the sender UUID, optionally followed by
// "#" and an input channel and by "@" and an output channel; the store compares keys whole.
struct Route {
    std::string receiver_uuid;
    std::string receiver_name;
    std::string primary_sender_uuid;
    std::vector<std::string> fallback_sender_uuids;  // at most 7 in a document that is read
    std::map<std::string, EffectChain> effect_chains;
    std::vector<ChannelTap> taps;
};

// 36 bytes, '-' at 8, 13, 18 and 23, lower-case hexadecimal digits everywhere else.
bool is_valid_uuid(const std::string& text);
// The UUID in lower case when `text` is one written in either case; nothing for any other text,
// and nothing for the all-zero UUID, which names no node (a packed UUID that was never set).
// Node UUIDs are stored in this form.
std::optional<std::string> canonical_uuid(const std::string& text);

// The longest id of a record node or an effect node, and so the longest layout key: ids are made
// by the dashboard, a few dozen bytes.
inline constexpr size_t kMaxNodeIdBytes = 128;

// How far from the origin a canvas position (a card in the layout, an effect or record node) may
// lie on either axis: a dashboard draws such a position and Fit frames it.
inline constexpr double kCanvasLimit = 100000.0;
// True when both coordinates are finite and within kCanvasLimit.
bool canvas_position_ok(double x, double y);

// The largest configuration document a hub takes in whole: a leader's replica that a standby
// fetches, and an import (PUT /api/config). Whatever a hub holds and serves, and the copies it
// keeps beside its file, go back in through either: an edit is refused that would make the file's
// text, the largest form of the document (indented; the answers are compact), larger than this.
inline constexpr size_t kMaxConfigDocumentBytes = 16 * 1024 * 1024;

// Serialises the writing of every configuration file of the process (under a store's edit mutex).
extern std::mutex g_save_mu;

// While one lives on a thread, the edits that thread asks of a HubConfig are not made when they
// wait longer than `may_wait` for their turn behind the edits before them
// (Outcome::waited_too_long): a change that waited for the hub that long is not made, as one the
// hub could not take up in time (its sender stops waiting at some point and then says the change
// was not made). A route that takes changes over HTTP sets one with what is left of that time;
// edits of the hub's own threads have none.
class EditDeadline {
public:
    explicit EditDeadline(std::chrono::milliseconds may_wait);
    ~EditDeadline();
    EditDeadline(const EditDeadline&) = delete;
    EditDeadline& operator=(const EditDeadline&) = delete;

private:
    std::optional<std::chrono::milliseconds> outer_;
};

class HubConfig {
public:
    struct Pos {
        double x = 0;
        double y = 0;
        bool operator==(const Pos&) const = default;
    };

    struct RecordProfile {
        std::string name;
        std::string base_path;
        std::string session_default;
        bool operator==(const RecordProfile&) const = default;
    };

    struct RecordTapRef {
        std::string uuid;
        int32_t channel = -1;
        int32_t out_channel = -1;
        std::string kind;  // "postfx" taps the output of an effect node
        std::string source_uuid;
        std::string fx_node_id;
        std::string path;
        bool operator==(const RecordTapRef&) const = default;
    };

    struct RecordNode {
        std::string node_id;
        double pos_x = 0;
        double pos_y = 0;
        std::string label;
        std::string session;
        std::string base_path;
        std::vector<RecordTapRef> taps;
        bool operator==(const RecordNode&) const = default;
    };

    struct MidiBinding {
        std::string port;
        int32_t channel = 1;
        std::string type;
        int32_t number = 0;
        std::string target;
        std::string mode = "absolute";
        bool has_range = false;
        double range_lo = 0;
        double range_hi = 1;
        bool operator==(const MidiBinding&) const = default;
    };

    static constexpr size_t kMaxLastKnownNames = 512;
    static constexpr size_t kMaxLabels = 1024;
    static constexpr size_t kMaxLayoutPositions = 1024;
    // Why a layout key is refused (at load, in an import, by the layout route): see layout_key.
    static constexpr const char* kNamesNoCanvasItem = "names no node, record node or effect node";

    // What the operator set of one node's levels through the hub, in the values of the wire: a
    // Q2.14 gain, a pan (0x8000 centre), a mute (0 or 1). Unset parts were never set.
    struct Levels {
        std::optional<uint16_t> gain;
        std::optional<uint16_t> pan;
        std::optional<uint16_t> mute;
        bool operator==(const Levels&) const = default;
    };
    struct NodeLevels {
        Levels own;                              // the node's output gain and mute
        std::map<std::string, Levels> sources;   // a receiver's level of each sender, by its UUID
        bool operator==(const NodeLevels&) const = default;
    };
    enum class Level { gain, pan, mute };
    // The level as the document names it: "gain", "pan", "muted".
    static const char* level_name(Level level);
    static constexpr size_t kMaxLevelNodes = 1024;
    static constexpr size_t kMaxLevelSources = 64;
    // Where a sender was last heard, dotted IPv4 address and control port.
    struct SenderAddress {
        std::string ip;
        uint16_t port = 0;
        bool operator==(const SenderAddress&) const = default;
    };
    // Which leader's configuration of which generation a replica is.
    struct ReplicaOrigin {
        std::string leader;
        uint32_t generation = 0;
        bool operator==(const ReplicaOrigin&) const = default;
    };

    // Everything the file holds, and the generation (kept in memory only): what the store holds,
    // and the draft each edit is first made on (see HubConfig::edit). Its changes keep the store's
    // rules, each raising the generation when it changes something (+1); none locks or writes.
    class Content {
    public:
        // ---- Reads.
        const std::vector<Route>& routes() const { return *routes_; }
        const Route* find_route(const std::string& receiver_uuid) const;
        // The chain under that key of that receiver's route; an empty chain when either is missing.
        EffectChain effect_chain(const std::string& receiver_uuid, const std::string& chain_key) const;
        const std::vector<EffectNode>& floating_fx() const { return *floating_fx_; }
        const std::vector<RecordProfile>& record_profiles() const { return *record_profiles_; }
        const std::vector<RecordNode>& record_nodes() const { return *record_nodes_; }
        const std::vector<MidiBinding>& midi_bindings() const { return *midi_bindings_; }
        const std::map<std::string, bool>& midi_port_activations() const { return *midi_ports_activated_; }
        // The ids of the record nodes and effect nodes (in the pool and in chains): canvas_item_ids.
        std::set<std::string> canvas_items() const;
        uint32_t generation() const { return generation_; }
        uint64_t edited_at() const;  // see HubConfig::edited_at
        // When each entry was last edited (entry_times.h): kept for every operator's edit of an
        // entry, with its removal, and taken with a replica or the file.
        EntryTimes edit_times() const;
        void set_edit_times(const EntryTimes& times);
        // When that entry was last edited; 0 when no time is kept for it.
        uint64_t entry_edited_at(const std::string& section, const std::string& entry) const;
        // Its entries, their times and edited_at, as entry_versions reads them from to_json(),
        // without building the document.
        EntryVersions entry_versions() const;

        // ---- Routes, taps, chains, labels, layout. Every change that takes a record or effect
        // node out (a route, a chain, the pool, the record nodes, an import) takes its layout
        // position too.
        void put_route(const Route& route);                    // replace in place or append; +1
        bool remove_route(const std::string& receiver_uuid);  // +1 when removed
        // Creates the route when needed; true and +1 when a tap was appended (an equal tap means
        // no change).
        bool add_tap(const std::string& receiver_uuid, const std::string& sender_uuid, int32_t channel,
                     int32_t out_channel);
        // Removes every equal tap; true and +1 whenever the route exists.
        bool remove_tap(const std::string& receiver_uuid, const std::string& sender_uuid, int32_t channel,
                        int32_t out_channel);
        // A chain without nodes erases the key; +1 always.
        void set_effect_chain(const std::string& receiver_uuid, const std::string& chain_key, const EffectChain& chain);
        void remove_effect_chain(const std::string& receiver_uuid, const std::string& chain_key);  // +1
        // An empty label erases. Labels and positions are kept for at most kMaxLabels and
        // kMaxLayoutPositions ids: at the bound, one for a new id is not kept (false), and none
        // held gives way to it. +1 when kept.
        bool set_label(const std::string& uuid, const std::string& label);
        bool set_layout(const std::string& id, double x, double y);
        // A level the operator set on a node (empty `source`) or on one of its sources. True when
        // it changed (+1). Beyond kMaxLevelNodes nodes, kMaxLevelSources sources of one node or
        // kMaxLevelEntries (store_bounds.h) nodes and sources in all a new one is not kept.
        // `made_ms`: when the operator made the edit (milliseconds since 1970), the level's edit
        // time (entry_edited_at) from then on; without it, the edit's own time.
        bool set_level(const std::string& node_uuid, const std::string& source_uuid, Level level, uint16_t value,
                       std::optional<uint64_t> made_ms = std::nullopt);
        // Whether set_level would keep a level of that node and source: one is held, or there is room.
        bool has_room_for_level(const std::string& node_uuid, const std::string& source_uuid) const;
        // The operator pinned this hub as leader (promotion); cleared when a hub pinned later leads.
        void set_preferred_leader(bool on = true);
        // Raises the generation to n + 1 when n >= generation (+1); returns the generation. It stops
        // at the largest u32 and never wraps.
        uint32_t bump_generation_above(uint32_t n);

        // ---- Floating effects, recording profiles, record nodes.
        void put_floating_fx(const EffectNode& node);
        bool remove_floating_fx(const std::string& node_id);
        void put_record_profile(RecordProfile profile);  // ignored when name or base_path is empty
        bool remove_record_profile(const std::string& name);
        void put_record_node(RecordNode node);  // ignored when node_id is empty
        bool remove_record_node(const std::string& node_id);

        // ---- MIDI settings. True when something changed.
        void set_midi_bindings(std::vector<MidiBinding> bindings);
        void put_midi_binding(MidiBinding binding);
        bool remove_midi_binding_by_trigger(const std::string& port, int32_t channel, const std::string& type,
                                            int32_t number);
        int32_t remove_midi_bindings_for_target(const std::string& target);
        bool set_midi_port_activated(const std::string& port, bool on);
        bool set_midi_ignore_list(const std::string& text);

        // ---- What the hub learns from the nodes it hears (see HubConfig).
        void touch_receiver_name(const std::string& receiver_uuid, const std::string& name);
        bool touch_last_known_name(const std::string& uuid, const std::string& name);
        bool touch_sender_address(const std::string& sender_uuid, const SenderAddress& address);

        // The document (without the file's record of whose replica it is).
        nlohmann::json to_json() const;

    private:
        friend class HubConfig;
        void bump_generation();
        void bump();  // the generation and the count of changes; the content is this hub's own again
        // bump, for an operator's edit of what the hubs share (see edited_at): the entries touched
        // since the last one take its time.
        void edited();
        // The entry an edit under way changes (added, changed or removed); edited() gives it its
        // time, or `made_ms` when given (when the operator made it), never before the one it had.
        void touch(const std::string& section, std::string entry, std::optional<uint64_t> made_ms = std::nullopt);
        // The time an operator's edit made now takes, never before the last one's.
        uint64_t next_edit_time() const;
        // What the routes and record nodes name and the record and effect nodes held, by UUID or id.
        std::set<std::string> held_ids() const;
        // The same, with the nodes that have a label or a position.
        std::set<std::string> referenced_uuids() const;
        void make_room_for_a_name();
        void drop_gone_positions();
        // The document's members: see hub_config_json.cpp.
        template <typename Visit>
        void for_each_member(const Visit& visit) const;

        // Each section is shared with the copies of the content (an edit's draft) until one of
        // them changes it.
        CopyOnWrite<std::vector<Route>> routes_;
        CopyOnWrite<std::map<std::string, std::string>> labels_;
        CopyOnWrite<std::map<std::string, std::string>> last_known_names_;
        // When each name was last reported, as a count of reports: the oldest go first at the bound.
        CopyOnWrite<std::map<std::string, uint64_t>> name_last_seen_;
        uint64_t name_touches_ = 0;
        CopyOnWrite<std::map<std::string, Pos>> layout_;
        CopyOnWrite<std::map<std::string, NodeLevels>> node_levels_;
        CopyOnWrite<std::map<std::string, SenderAddress>> sender_addresses_;
        CopyOnWrite<std::vector<EffectNode>> floating_fx_;
        CopyOnWrite<std::vector<MidiBinding>> midi_bindings_;
        CopyOnWrite<std::map<std::string, bool>> midi_ports_activated_;
        CopyOnWrite<std::string> midi_ignore_list_;
        CopyOnWrite<std::vector<RecordProfile>> record_profiles_;
        CopyOnWrite<std::vector<RecordNode>> record_nodes_;
        // By section, in the order of kOperatorSections: each shared with the copies of the content
        // until one of them changes it, so that an edit copies and writes only its section's.
        std::array<CopyOnWrite<std::map<std::string, uint64_t>>, kOperatorSections.size()> edit_times_;
        uint32_t generation_ = 1;
        uint64_t edited_at_ = 0;  // see edited_at; 0 also for a time not known
        // The time the edit under way takes, the same on the draft and the store (see
        // HubConfig::edit); none outside an edit: each change then takes the clock's.
        std::optional<uint64_t> edit_moment_;
        // The entries touched since the last edited(): empty between changes.
        struct Touched {
            std::string section, entry;
            std::optional<uint64_t> made_ms;
        };
        std::vector<Touched> touched_;
        bool preferred_leader_ = false;
        uint64_t changes_ = 0;
        // The leader's configuration this content holds as taken, with no edit of its own since;
        // saved in the file.
        std::optional<ReplicaOrigin> replica_of_;
    };

    HubConfig() = default;
    HubConfig(const HubConfig&) = delete;
    HubConfig& operator=(const HubConfig&) = delete;

    // ---- Queries: copies taken under the mutex.
    std::vector<Route> all_routes() const;
    std::optional<Route> find_route(const std::string& receiver_uuid) const;
    // The chain under that key of that receiver's route; an empty chain when either is missing.
    EffectChain get_effect_chain(const std::string& receiver_uuid, const std::string& chain_key) const;
    std::string label(const std::string& uuid) const;
    std::map<std::string, std::string> all_labels() const;
    std::string last_known_name(const std::string& uuid) const;
    std::map<std::string, std::string> all_last_known_names() const;
    std::map<std::string, Pos> all_layout() const;
    // The ids of the record nodes and effect nodes (in the pool and in chains): canvas_item_ids.
    std::set<std::string> canvas_items() const;
    std::optional<NodeLevels> node_levels(const std::string& node_uuid) const;
    // When that level was last edited, on whichever hub (milliseconds since 1970); 0 when no time
    // is kept for it.
    uint64_t level_edited_at(const std::string& node_uuid, const std::string& source_uuid, Level level) const;
    // What the nodes are told to play, the routes and the levels, shared with the store (never
    // copied for this), each with its section's stamp: the same stamp, the same section, so that
    // what a reader built from one serves until the stamp moves.
    struct NodeSettings {
        std::shared_ptr<const std::vector<Route>> routes;
        uint64_t routes_stamp = 0;
        std::shared_ptr<const std::map<std::string, NodeLevels>> levels;
        uint64_t levels_stamp = 0;
    };
    NodeSettings node_settings() const;
    std::optional<SenderAddress> sender_address(const std::string& sender_uuid) const;
    std::vector<EffectNode> all_floating_fx() const;
    std::vector<RecordProfile> all_record_profiles() const;
    std::vector<RecordNode> all_record_nodes() const;
    std::vector<MidiBinding> all_midi_bindings() const;
    std::map<std::string, bool> all_midi_port_activations() const;
    bool midi_port_activated(const std::string& port) const;
    std::string midi_ignore_list() const;

    uint32_t generation() const;
    // When an operator last edited what the hubs share (routes, taps, chains, labels, layout,
    // levels, floating effects, recording profiles, record nodes; an import), in milliseconds
    // since 1970, as the configuration held now says: this hub's own edits, or the time that came
    // with the file or the leader's replica. Unlike the generation it survives a restart, and
    // neither the nodes' names and addresses nor the MIDI set-up move it. 0 when no operator ever
    // edited it; 1 when it holds such edits of a time not known (a file written before times were
    // kept).
    uint64_t edited_at() const;
    // Counts every change of the stored sections, a replica's, a receiver's reported name and
    // the preferred flag included (which keep the generation), but not a last known name or a
    // sender's address taken from a report (which move only the generation): readers that keep
    // what they built from the store know by this whether it is still current (and read names
    // afresh whenever the inventory changed); one that keeps the whole document, by this and the
    // generation together.
    uint64_t changes() const { return changes_.load(std::memory_order_acquire); }
    bool preferred_leader() const;
    // The file path given to `load`; empty before.
    std::string path() const;

    // ---- Edits. An edit is made on a draft first, a copy of what the store holds; the draft is
    // written to the file, and only once it is there is the edit made on the store, which from
    // then on serves it (the document, the status, the standbys' syncs) and tells the nodes
    // (`publish`). An edit the file does not take leaves the store as it was: nothing of it is
    // served, pushed or written later. Edits are made one batch at a time, each batch with its
    // write, and so is every save (edit_mu_): the edits that arrive while a batch is written wait
    // for it and are then drafted one after the other, in the order they came, each on the draft
    // as those before it left it, written together, and made and published in that order, each
    // answered once its batch is written (by the thread of the first of them, which runs the
    // others' `edit` and `publish` while they wait; what one throws is thrown to its own caller).
    // The store's mutex is held only to copy the draft and to make each edit on the store. A store
    // that was never loaded has no file: its edits are made at once.
    //
    //   std::optional<HttpResponse> refusal;
    //   const HubConfig::Commit done = config.edit([&](HubConfig::Content& draft) {
    //       if (!draft.find_route(receiver)) { refusal = error_answer(404, "no route"); return HubConfig::Drafted::refused; }
    //       draft.set_effect_chain(receiver, key, chain);
    //       return HubConfig::Drafted::changed;
    //   }, [&](const std::function<void()>& hold) { hold(); push_effect_chain(...); });
    enum class Drafted {
        refused,    // the caller's rules refuse it: nothing is written or made
        unchanged,  // there is nothing to change
        changed,
    };
    // Makes the edit on `content`. It is called twice, on the draft and then on the store (under
    // the store's mutex: no I/O, no other lock; perhaps on another thread than the caller's, see
    // above), and must make the same edit both times: it reads
    // what it edits from the content it is handed, never from the store, and moves nothing out of
    // what it captures. Only what the hub learns meanwhile (names, addresses, a control surface's
    // levels, the generation) may differ between the two: a decision that hangs on those is taken
    // on the draft and kept for the store.
    using Edit = std::function<Drafted(Content&)>;
    // Runs once the edit may be made, before any other edit: it is handed `hold`, which makes the
    // edit on the store, calls it (or does not, which refuses the edit: the store writes its own
    // content again) and then tells the nodes what changed. Without one, `hold` alone.
    using Publish = std::function<void(const std::function<void()>& hold)>;
    enum class Outcome {
        refused,    // by the edit, or by `publish`
        unchanged,  // nothing to change, and nothing the store held was unsaved: nothing written
        saved,      // written and made (published)
        too_large,  // the document would grow past kMaxConfigDocumentBytes: nothing written or made
        unsaved,    // the file could not be written (save_failure says why): nothing made
        not_leading,  // an edit of what the hubs share, and the edit gate says this hub does not lead
        waited_too_long,  // it waited for its turn longer than its thread's EditDeadline: nothing written or made
    };
    struct Commit {
        Outcome outcome = Outcome::refused;
        size_t document_bytes = 0;  // the file's text the edit would have written, for too_large
        // Whether the store now holds what the edit asked for.
        bool held() const { return outcome == Outcome::saved || outcome == Outcome::unchanged; }
    };
    // Whose an edit is: of what the hubs share (the leader's configuration, which the standbys
    // take), which only a hub that leads takes, or of this hub's own (its MIDI set-up, its pin).
    enum class Scope { shared, this_hub };
    Commit edit(const Edit& edit, const Publish& publish = nullptr, Scope scope = Scope::shared);
    // Asked under the edit mutex before an edit of what the hubs share is made: whether this hub
    // leads. An edit it refuses is answered `not_leading` and changes nothing. Set once, before the
    // first edit (the program hands it the election state's answer); without one every edit is
    // taken.
    void set_edit_gate(std::function<bool()> leads) { edit_gate_ = std::move(leads); }
    // Told the time of each edit of what the hubs share (edited_at) just before the store holds
    // it, outside the store's mutex: nothing this hub then sends or serves is newer than what the
    // election state ranks it by. Set once, before the first edit, like the gate.
    void set_edit_observer(std::function<void(uint64_t edited_at)> edited) { edit_observer_ = std::move(edited); }
    // True when no edit or save is under way: an edit that begins after the gate's answer changed
    // meets the new answer. Never waits.
    bool no_edit_under_way();
    // How many edits wait for the batch being made.
    size_t edits_waiting() const;

    // Each of these is one edit, with the Content change of the same name (see there), made only
    // once it is written. A false answer or an unchanged store is all the caller learns of a
    // failed write: routes use `edit`.
    void put_route(const Route& route);
    bool remove_route(const std::string& receiver_uuid);
    void add_tap(const std::string& receiver_uuid, const std::string& sender_uuid, int32_t channel,
                 int32_t out_channel);
    void remove_tap(const std::string& receiver_uuid, const std::string& sender_uuid, int32_t channel,
                    int32_t out_channel);
    void set_effect_chain(const std::string& receiver_uuid, const std::string& chain_key, const EffectChain& chain);
    void remove_effect_chain(const std::string& receiver_uuid, const std::string& chain_key);
    bool set_label(const std::string& uuid, const std::string& label);
    bool set_layout(const std::string& id, double x, double y);
    void put_floating_fx(const EffectNode& node);
    bool remove_floating_fx(const std::string& node_id);
    void put_record_profile(RecordProfile profile);
    bool remove_record_profile(const std::string& name);
    void put_record_node(RecordNode node);
    bool remove_record_node(const std::string& node_id);
    void set_midi_bindings(std::vector<MidiBinding> bindings);
    void put_midi_binding(MidiBinding binding);
    bool remove_midi_binding_by_trigger(const std::string& port, int32_t channel, const std::string& type,
                                        int32_t number);
    int32_t remove_midi_bindings_for_target(const std::string& target);
    void set_midi_port_activated(const std::string& port, bool on);
    void set_midi_ignore_list(const std::string& text);

    // ---- What is held at once and written afterwards. What the hub learns from the nodes it
    // hears, what a live control surface sets, what the election decides: each is so whether or
    // not the disk takes it, so it is held at once; a save writes it (and after a failed one, the
    // control loop tries again every 2 s, see save_if_failed).
    // +1 changes when the name changed, not the generation (the name is the inventory's, which
    // counted the register; the document's readers count it too).
    void touch_receiver_name(const std::string& receiver_uuid, const std::string& name);
    // +1 generation only when the stored name changed; an empty uuid is ignored. The table holds
    // at most kMaxLastKnownNames names besides those of nodes the configuration mentions: at the
    // bound, the names heard from longest ago are forgotten.
    void touch_last_known_name(const std::string& uuid, const std::string& name);
    // The address a sender registered from. True when it changed for a sender the configuration
    // names, which the caller saves: after a restart or on a standby the hub still reaches the
    // senders it has not heard from yet. Bounded like the last known names (+0 changes, but the
    // generation moves on when it changed, so standbys get it).
    bool touch_sender_address(const std::string& sender_uuid, const SenderAddress& address);
    // A level a live control (a MIDI fader) sent to a node: Content::set_level on the store itself.
    // The MIDI dispatcher writes the file at most once a second; a control surface keeps working
    // while the disk refuses.
    bool set_level(const std::string& node_uuid, const std::string& source_uuid, Level level, uint16_t value);
    // A hub pinned later leads: this one is no longer the pinned leader. The caller saves.
    void set_preferred_leader(bool on = true);
    // Content::bump_generation_above on the store, then a save (the election keeps the leader's
    // generation above its peers'; a replica's record is dropped with it).
    uint32_t bump_generation_above(uint32_t n);
    // A standby that took a leader's replica of generation n holds that configuration: its
    // generation becomes at least n (never lower), so that a hub restarted with an older or empty
    // file ranks below it. No save: the generation lives only in memory.
    uint32_t raise_generation_to(uint32_t n);

    // ---- The document.
    nlohmann::json to_json() const;
    // Reads the file once at start. A missing or empty file gives an empty store, a damaged one is
    // moved aside. False for one that exists but can not be read: it is left alone and never
    // overwritten, and the store, empty, must not lead (it would send every node an empty
    // configuration). A file with entries left out (see parse_into) is kept as a copy, once for
    // each text.
    bool load(const std::string& path);
    // Writes what the store holds to the file. True when the file now holds it; false when it
    // could not be written, which save_failure then holds (and standard error says as the failure
    // starts).
    bool save();
    // Why the file does not take what the store holds or what an edit asked, and since when: a
    // write failed, or saving is not allowed (see `load` and apply_sync_after_leading), and
    // nothing has been written since. Nothing while writes succeed. The status shows it; edits
    // are refused while it lasts, as their writes fail too.
    struct SaveFailure {
        int64_t since = 0;  // seconds since 1970, the first failure of this run of them
        std::string why;
    };
    std::optional<SaveFailure> save_failure() const;
    // After a failed write, saves once more; true when the file now holds what the store holds.
    // No try while saving is not allowed.
    bool save_if_failed();

    // ---- Whole-document changes.
    // Import, one edit: routes replaced (a route without "effect_chains" or without both "taps"
    // and "sender_channels" keeps what the store holds for that receiver), other sections replaced
    // only when the document names them. +1. `rejected` (with the reason) for a document that
    // fails the checks, `beyond_bound` (with the bound) for one whose sections hold more than the
    // store keeps (store_bounds.h: a route answers one entry too many so too), `too_large` and
    // `unsaved` as `edit` has them; `edited_later`: the store edited entries after the document
    // did (see LaterEdits).
    enum class ImportResult {
        imported, rejected, beyond_bound, changed, too_large, unsaved, not_leading, edited_later, waited_too_long
    };
    // What an import does with the entries the store edited after the document did, when the
    // document says when its entries were edited (entry_times.h): refuses to be made
    // (`edited_later`, naming them), keeps the store's and imports the rest, or replaces them.
    // A document that says nothing of when its entries were edited replaces what it names.
    enum class LaterEdits { refuse, keep, replace };
    // True when imported.
    bool from_json(const nlohmann::json& document, std::string* message = nullptr);
    // The document together with the generation it belongs to, taken under one lock.
    struct VersionedDocument {
        nlohmann::json document;
        uint32_t generation = 0;
    };
    VersionedDocument to_json_versioned() const;
    // The size of the file's text as last built (by the load, a save or an edit), without a lock;
    // 0 before any. The document served is never larger (it is compact).
    size_t file_bytes() const { return held_bytes_.load(std::memory_order_relaxed); }
    // The import, only while the generation is still `generation`: an edit of a document taken
    // earlier never overwrites a change made since (`changed`, nothing imported). `publish` as
    // `edit` has it; `commit` (when given) gets the edit's outcome.
    // `edited_later`, when given, gets the entries the store edited later (found, whether kept,
    // replaced or refused).
    ImportResult from_json_at(const nlohmann::json& document, uint32_t generation, std::string* message = nullptr,
                              const Publish& publish = nullptr, Commit* commit = nullptr,
                              LaterEdits later = LaterEdits::replace, EntrySet* edited_later = nullptr);
    // The same without a generation to hold to.
    ImportResult import(const nlohmann::json& document, std::string* message = nullptr,
                        const Publish& publish = nullptr, Commit* commit = nullptr,
                        LaterEdits later = LaterEdits::replace, EntrySet* edited_later = nullptr);
    // A leader's replica: routes, labels, layout, floating effects, last known names, node levels,
    // sender addresses, recording
    // profiles and record nodes replaced (absent means empty); MIDI sections and the preferred
    // flag stay. Generation unchanged; `generation` is the leader's and is not used here. False,
    // with the reason when `message` is given, for a document that fails the checks. An entry
    // that names a node by text that is not a UUID is left out with one line on standard error.
    // The file saved next records whose replica it holds only when apply_leader_replica took it.
    bool apply_sync(const nlohmann::json& document, uint32_t generation, std::string* message = nullptr);
    // apply_sync as a standby's intake takes a leader's replica. The file saved next records
    // whose configuration of which generation it holds ("replica_of"), until an edit of this
    // hub's own (any change but a replica and the names and addresses learned from the nodes)
    // drops that record. With `keep_what_gives_way` the configuration this hub holds may hold
    // edits that the leader's lacks (it has led since it last took a replica: two halves of a
    // network that meet again, a promotion just after an edit; or it started with such a file, see
    // loaded_file_may_hold_edits_beyond): when the replica changes what an operator edits (every
    // replicated section but the names and addresses learned from the nodes) and an operator has
    // edited what this hub holds (edited_at), the document as it was is written beside the file
    // as "<file>.gave-way-<unix time>" before any save can write the replica, and said on standard
    // error; it is named by last_set_aside when it holds an entry edited there after the leader's
    // edit of it (entry_times.h), so that a copy of nothing but older values is never offered as
    // something the leader lacks. When that copy cannot be written the file is not written again,
    // so it keeps what gave way.
    bool apply_leader_replica(const nlohmann::json& document, const ReplicaOrigin& origin, bool keep_what_gives_way,
                              std::string* message = nullptr);
    // Whether the configuration the file held at load may hold edits that configuration
    // `generation` of hub `leader` lacks: the file held one, and its record does not name that
    // hub's configuration of that generation or an earlier one (a hub that led until it was
    // stopped or killed, or led its half of a split network, holds edits no replica records).
    bool loaded_file_may_hold_edits_beyond(const std::string& leader, uint32_t generation) const;
    // The configuration last set aside by apply_leader_replica, until the operator dismisses it
    // or it holds nothing newer than what this hub holds. The file records it ("set_aside"), so it
    // is named again after a restart while its copy is still beside the file.
    struct SetAside {
        std::string file;
        int64_t at = 0;      // seconds since 1970
        std::string leader;  // the hub whose configuration replaced it
        // How many entries of each operator's section (kOperatorSections) the copy holds that the
        // configuration held now lacks: held otherwise or not at all, and edited there after this
        // configuration's edit of them (entries_newer_in); sections without any left out.
        std::map<std::string, size_t> holds;
    };
    std::optional<SetAside> last_set_aside() const;
    // Counts again what the copy holds that the configuration held now lacks, when that
    // configuration changed since it was last counted (the leader edited an entry again, after
    // the copy's edit of it). A copy that holds nothing newer any more is no longer named (its
    // file stays), and the file's record of it goes: true then, and the caller saves.
    bool recount_set_aside();
    // The operator has seen to the copy set aside at `at` (imported it on the leader, or let it
    // be): it is no longer named, once the file's record of it is gone. The copy's file stays.
    enum class Dismissal { dismissed, not_shown, unsaved };
    Dismissal dismiss_set_aside(int64_t at);

private:
    // `load` without the save after it: true when the file must not be written.
    bool load_file(const std::string& path);
    // apply_sync, recording `origin` when it is given, and then keeping what gives way when asked to.
    bool apply_replica(const nlohmann::json& document, const ReplicaOrigin* origin, bool keep_what_gives_way,
                       std::string* message);
    // Writes the configuration that gave way beside the file, and names it when it holds entries
    // edited there after the configuration now held did (mutex_ held, content_ the replica's).
    void set_aside_locked(const Content& gave_way, const std::string& leader);
    // The file's record of the copy named, read at load (mutex_ held, content_ loaded): kept when
    // the copy is still beside the file and holds something newer.
    void read_set_aside_record_locked(const nlohmann::json& document);
    // The file's record of the copy named; nothing when none is (mutex_ held).
    std::optional<nlohmann::json> set_aside_record_locked() const;
    ImportResult import_document(const nlohmann::json& document, const uint32_t* expected_generation,
                                 std::string* message, const Publish& publish, Commit* commit, LaterEdits later,
                                 EntrySet* edited_later);
    // Hands the count of the store's changes to the readers (mutex_ held, after a change).
    void count_changes_locked() { changes_.store(content_.changes_, std::memory_order_release); }
    // Writes `text` (edit_mu_ held), noting a failure or the end of one; true when written.
    bool write_locked(const std::string& text);
    // One edit waiting for its batch, and what became of it (see `edit`).
    struct PendingEdit {
        const Edit* change = nullptr;
        const Publish* publish = nullptr;
        Scope scope = Scope::shared;
        Commit commit;
        Drafted drafted = Drafted::refused;
        std::optional<uint64_t> edited_at;  // the time the draft took from it, when it set one
        bool written = false;               // its making needed the batch's write
        std::exception_ptr fault;
        bool done = false;                  // queue_mu_
        // From the thread's EditDeadline when it asked: past it, the edit's turn comes too late.
        std::optional<std::chrono::steady_clock::time_point> turn_by;
    };
    // Drafts, writes, makes and publishes a batch of edits (edit_mu_ taken here).
    void make_edits(const std::vector<PendingEdit*>& batch);
    // The file's text of `content` (with its record of whose replica it is), as
    // config_document_text writes it (edit_mu_ held). A section the last text was built from is
    // not written again: an edit writes only what it changed.
    std::string file_text_locked(const Content& content);
    // The same as the texts of its members (its keys in ascending byte order, as the document has
    // them), valid until the next call: to learn its size without writing it out.
    struct FileMembers {
        std::map<std::string, const std::string*> by_key;
        std::map<std::string, std::string> built;  // the small members, written afresh each time
        size_t bytes() const;
        std::string text() const;
    };
    FileMembers file_members_locked(const Content& content);
    void add_edit_times_locked(const Content& content, FileMembers& file);

    mutable std::mutex mutex_;
    Content content_;
    std::atomic<uint64_t> changes_{0};  // content_.changes_, published under mutex_ after each change
    std::string path_;

    // Held across one batch of edits (their draft, its write, their making and publishing) and
    // across every save: one write of the file at a time, each of what was held when it was
    // built. Taken before mutex_, never under it.
    std::mutex edit_mu_;
    // The edits waiting for the batch being made to be written, and whether one is (queue_mu_,
    // taken alone).
    mutable std::mutex queue_mu_;
    std::condition_variable queue_cv_;
    std::vector<PendingEdit*> queue_;
    bool making_ = false;
    // The size of the file's text last built (written under edit_mu_): an edit may shrink a
    // document that is past the limit (as an older hub may have written it), never grow it.
    std::atomic<size_t> held_bytes_{0};
    // The text of each section of the document as last built, by its key (edit_mu_): the stamp of
    // the section it was built from, and its text as a member of the document (empty: left out).
    struct SectionText {
        uint64_t stamp = 0;
        std::string text;
    };
    std::map<std::string, SectionText> file_sections_;

    std::function<bool()> edit_gate_;  // see set_edit_gate
    std::function<void(uint64_t)> edit_observer_;  // see set_edit_observer
    // Why the file must not be written (it exists but could not be read, or could not be moved
    // aside); empty when saving is allowed. Guarded by mutex_.
    std::string save_blocked_;
    bool unreadable_ = false;  // the file given to `load` exists but could not be read
    std::optional<SetAside> set_aside_;
    // The entries of the copy named, to count again (see recount_set_aside), and the count of
    // the store's changes when they were last counted.
    std::shared_ptr<const EntryVersions> set_aside_versions_;
    uint64_t set_aside_counted_at_ = 0;
    // What the file held at load: a configuration, and whose replica it was by its record.
    bool loaded_a_configuration_ = false;
    std::optional<ReplicaOrigin> loaded_replica_of_;
    // The save failure (failure_mu_, taken alone or under edit_mu_ or mutex_).
    mutable std::mutex failure_mu_;
    std::optional<SaveFailure> failure_;
    // Notes a save that did not write, saying it on standard error when it starts a failure or
    // gives a new reason.
    void note_save_failed(const std::string& why);
};

// The ids of the record nodes and of the effect nodes, floating or in a route's chain: with node
// cards, what the canvas draws.
std::set<std::string> canvas_item_ids(const std::vector<Route>& routes, const std::vector<EffectNode>& floating_fx,
                                      const std::vector<HubConfig::RecordNode>& record_nodes);
// The key the layout keeps a canvas position under: a node's card by the node's UUID (in lower
// case), a record or effect node by its id, one of `items`. Nothing for a key that names neither
// (empty, the zero UUID, an id nothing has) or is longer than kMaxNodeIdBytes.
std::optional<std::string> layout_key(const std::string& key, const std::set<std::string>& items);

// Where a document comes from, which decides what a faulty entry costs. Every section is held to
// the rules of the routes that edit it: node UUIDs as keys and in taps, channels 0..31 (or -1),
// effect chains and nodes as entry_rules.h has them at every depth of their groups, record nodes'
// ids and positions, the texts a MIDI binding or recording entry must name. An import (the API)
// refuses the whole document for an entry that breaks them. A leader's replica and the file leave
// such an entry out and name it with a line, so one bad entry never keeps a standby on an old
// configuration or a hub without its configuration. The file also leaves out an entry with a
// wrongly typed member outside the routes' own fields (a chain, a MIDI binding, a recording entry,
// a floating effect). Everywhere a UUID in upper case is read in lower case.
enum class DocumentSource { import, replica, file };

// Checks a document and reads its routes. On success `routes` gets the new list; on failure it
// is left as it was and `message` (when given) gets the reason. Entries left out are described
// in `skipped` when it is given.
bool parse_into(const nlohmann::json& document, std::vector<Route>& routes, std::string* message = nullptr,
                DocumentSource source = DocumentSource::import, std::vector<std::string>* skipped = nullptr);

// The JSON forms of the recording set-up, as the file and the API write them (a tap's empty
// texts left out).
nlohmann::json record_profile_to_json(const HubConfig::RecordProfile& profile);
nlohmann::json record_node_to_json(const HubConfig::RecordNode& node);
// The levels an operator set, as the file's "node_levels" holds them: by node UUID, its "gain"
// (linear), "muted" and, under "sources" by sender UUID, each one's "gain", "pan" (-1 to 1) and
// "muted"; only what was set.
nlohmann::json node_levels_to_json(const std::map<std::string, HubConfig::NodeLevels>& all);

// The file's text of a document: two-space indentation, raw UTF-8 (invalid bytes replaced), no
// newline after the closing brace.
std::string config_document_text(const nlohmann::json& document);

}  // namespace ks
