#pragma once
// When each entry of what an operator edits was last edited. Two configurations that differ in an
// entry (two halves of a split network, a hub that returns with its old file, an import of a
// copy) are told apart by which of them edited it later: a copy set aside as its hub gave way
// counts only the entries edited there after the leader's own edit of them, an import says which
// entries the leader edited after the document's edit of them (and may keep the leader's), and a
// level edit made before the level's last edit is not taken, on whichever hub that edit was made.
//
// An entry is what a page counts: a route (by its receiver), a label, a position, a floating
// effect, a recording profile, a record node. A node's levels are entries of one level each (its
// gain, pan and mute, and each of its sources'), counted by the node. Times are milliseconds since
// 1970 on the clock of the hub that took the edit (hubs that share a show keep their clocks set);
// the document keeps them as "edit_times": {section: {entry: ms}}, and a removed entry keeps its
// time, since its removal is an edit. They travel with the document (file, replicas, copies set
// aside, exports); hubs that keep no times read past them. An entry the document names no time for
// was edited at its "edited_at" at the latest (a document of a hub that kept no times); one
// without either says nothing of when.
//
//   const EntryVersions copy = entry_versions(copy_document), held = entry_versions(leader_document);
//   const EntrySet newer = entries_newer_in(copy, held);    // what the copy holds that the leader lacks
//   const std::map<std::string, size_t> holds = counted(newer);

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace ks {

// Entry -> when it was last edited, by section.
using EntryTimes = std::map<std::string, std::map<std::string, uint64_t>>;
// Entries by section.
using EntrySet = std::map<std::string, std::set<std::string>>;

inline constexpr const char* kEditTimesKey = "edit_times";
// Times kept per section at most: a section holds far fewer entries (levels: 4096 nodes and
// sources, three levels each), and removed entries' times beyond it go, the oldest first.
inline constexpr size_t kMaxEntryTimes = 16384;
// The longest entry key kept (two UUIDs and a level's name).
inline constexpr size_t kMaxEntryKeyBytes = 160;

// The entry of a level: "<node>/<level>" for a node's own, "<node>/<source>/<level>" for one of its
// sources'; `level` as the document names it ("gain", "pan", "muted").
std::string level_entry(const std::string& node, const std::string& source, const char* level);
// What an entry counts as on a page: a level as its node, any other entry as itself.
std::string counted_entry(const std::string& section, const std::string& entry);

// A document's entries as compared: by section and entry, a digest of the entry's value (what an
// operator edits of it: a route's receiver name, learned from the node, is left out).
using EntryDigests = std::map<std::string, std::map<std::string, uint64_t>>;
// The digest of one entry of `section`, as the document writes it.
uint64_t entry_digest(const std::string& section, const nlohmann::json& entry);
// The digests of the levels of `node` (of its `source`, when one is named) that `levels` holds.
void add_level_digests(std::map<std::string, uint64_t>& out, const std::string& node, const std::string& source,
                       const nlohmann::json& levels);

// One document's entries, their edit times and its "edited_at".
struct EntryVersions {
    EntryDigests entries;
    EntryTimes times;
    uint64_t edited_at = 0;
    // The sections the document names (an import leaves the others as they are).
    std::set<std::string> sections;

    // When the entry was last edited: exactly, or at the latest.
    struct When {
        uint64_t at = 0;
        bool exact = false;
    };
    When when(const std::string& section, const std::string& entry) const;
    // Whether the document says anything of when its entries were edited.
    bool dated() const { return edited_at != 0 || !times.empty(); }
};
EntryVersions entry_versions(const nlohmann::json& document);

// "edit_times" of a document, as kept: sections and entries by their names, unsigned times; other
// members left out, and at most kMaxEntryTimes per section (the latest).
EntryTimes read_entry_times(const nlohmann::json& document);
nlohmann::json entry_times_to_json(const EntryTimes& times);
// Keeps at most kMaxEntryTimes times of one section: the latest.
void bound_entry_times(std::map<std::string, uint64_t>& times);
// The place of `section` in kOperatorSections; kOperatorSections.size() for any other name.
size_t operator_section_index(const std::string& section);

// The entries in which `copy` differs from `held` (either lacks it, or holds it otherwise) that
// `held` did not edit after `copy` did: what the copy holds that `held` lacks. Where it can not be
// told which was edited later, the entry counts.
EntrySet entries_newer_in(const EntryVersions& copy, const EntryVersions& held);
// The entries of the sections `incoming` names in which it differs from `held`, and that `held`
// edited after `incoming` did: what an import of `incoming` would undo. Nothing for a document
// that says nothing of when its entries were edited.
EntrySet entries_edited_later_in(const EntryVersions& held, const EntryVersions& incoming);
// The entries in which `after` differs from `before` (added, changed or gone).
EntrySet changed_entries(const EntryVersions& before, const EntryVersions& after);
// How many counted entries (counted_entry) each section holds; sections without any left out.
std::map<std::string, size_t> counted(const EntrySet& entries);
// The counted entries of each section, for a page to name them.
nlohmann::json counted_json(const EntrySet& entries);

// `document` with `entries` as `held` holds them (left out where `held` lacks them).
nlohmann::json with_entries_of(nlohmann::json document, const nlohmann::json& held, const EntrySet& entries);

}  // namespace ks
