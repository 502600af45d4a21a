/*
 * Reads documents into per-entry digests and edit times, compares two documents entry by entry,
 * and copies chosen entries from one document into another. entry_versions runs each operator
 * section through section_entries, which keys list sections by their id member, keyed sections by
 * their member name, and node_levels by one key per level; it then adds the document's edit times
 * and "edited_at". The three comparers walk both documents' keys with each_entry and pick keys by
 * digest and by When. counted and counted_json fold the picked keys into what a page counts, and
 * with_entries_of writes them from a held document. Every key is compared in its stored form, so a
 * UUID matches in any case.
 */
#include "hub/entry_times.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#include "common/wire/hub_peer_messages.h"
#include "hub/hub_config.h"

namespace ks {

namespace {

using json = nlohmann::json;

// Only these three members of a node's or a source's levels become entries; any other member is
// neither compared nor copied.
constexpr const char* kLevels[] = {"gain", "pan", "muted"};
constexpr const char* kNodeLevels = "node_levels";

// The member that names an entry of a list section; nothing for a section of keyed entries.
const char* list_id(const std::string& section) {
    if (section == "routes") return "receiver_uuid";
    if (section == "floating_fx" || section == "record_nodes") return "node_id";
    if (section == "record_profiles") return "name";
    // Every section not named above, node_levels included, is read as an object of keyed entries.
    return nullptr;
}

// A key as the store holds it: a UUID in lower case, any other text as it is.
std::string stored_key(const std::string& key) { return canonical_uuid(key).value_or(key); }

// Equal digests are how two entries count as the same. nlohmann::json's default object keeps its
// members sorted, so member order does not change the dump. The replace handler keeps a string
// with invalid UTF-8 from throwing during the dump.
uint64_t digest(const json& value) {
    return std::hash<std::string>{}(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

// The id of a list entry as the store holds it; nothing for an entry without one.
std::optional<std::string> list_entry_id(const json& entry, const char* id) {
    if (!entry.is_object()) return std::nullopt;
    auto it = entry.find(id);
    if (it == entry.end() || !it->is_string()) return std::nullopt;
    return stored_key(it->get<std::string>());
}

// What an operator edits of a list entry: a route's receiver name is learned from the node.
json edited_part(const std::string& section, json entry) {
    if (section == "routes" && entry.is_object()) entry.erase("receiver_name");
    return entry;
}

std::map<std::string, uint64_t> section_entries(const std::string& section, const json& value) {
    std::map<std::string, uint64_t> out;
    if (const char* id = list_id(section)) {
        if (!value.is_array()) return out;
        for (const json& entry : value)
            if (std::optional<std::string> key = list_entry_id(entry, id)) out[*key] = entry_digest(section, entry);
        return out;
    }
    if (!value.is_object()) return out;
    for (auto it = value.begin(); it != value.end(); ++it) {
        const std::string key = stored_key(it.key());
        if (section != kNodeLevels) {
            out[key] = entry_digest(section, it.value());
            continue;
        }
        // A node's levels split into one entry per level: {"n": {"gain": 1, "sources": {"s":
        // {"pan": 0}}}} yields "n/gain" and "n/s/pan".
        add_level_digests(out, key, "", it.value());
        auto sources = it.value().is_object() ? it.value().find("sources") : it.value().end();
        if (sources == it.value().end() || !sources->is_object()) continue;
        for (auto s = sources->begin(); s != sources->end(); ++s) add_level_digests(out, key, stored_key(s.key()), s.value());
    }
    return out;
}

// A time as a document writes it: a whole number of milliseconds, not below 0.
std::optional<uint64_t> time_of(const json& value) {
    if (value.is_number_unsigned()) return value.get<uint64_t>();
    // A negative number, a fraction (1.5 is not an integer), a string or null gives nothing.
    if (value.is_number_integer() && value.get<int64_t>() >= 0) return static_cast<uint64_t>(value.get<int64_t>());
    return std::nullopt;
}

// `a` was surely edited after `b`: `a` at a known time, after the latest `b` may have been.
bool surely_later(const EntryVersions::When& a, const EntryVersions::When& b) { return a.exact && a.at > b.at; }

// Each entry either document holds, once, with what each holds of it (nothing where it lacks it).
template <typename Visit>
void each_entry(const std::string& section, const EntryVersions& a, const EntryVersions& b, const Visit& visit) {
    static const std::map<std::string, uint64_t> none;
    auto in = [&](const EntryVersions& v) -> const std::map<std::string, uint64_t>& {
        auto it = v.entries.find(section);
        return it == v.entries.end() ? none : it->second;
    };
    const auto& of_a = in(a);
    const auto& of_b = in(b);
    auto find = [](const std::map<std::string, uint64_t>& m, const std::string& key) -> std::optional<uint64_t> {
        auto it = m.find(key);
        return it == m.end() ? std::nullopt : std::optional<uint64_t>(it->second);
    };
    // Each key is visited once: first the keys of `a`, with b's digest or nothing, then the keys
    // only `b` holds.
    for (const auto& [key, value] : of_a) visit(key, std::optional<uint64_t>(value), find(of_b, key));
    for (const auto& [key, value] : of_b)
        if (of_a.count(key) == 0) visit(key, std::nullopt, std::optional<uint64_t>(value));
}

bool has_time(const EntryVersions& v, const std::string& section, const std::string& entry) {
    auto it = v.times.find(section);
    return it != v.times.end() && it->second.count(entry) != 0;
}

// The member of `object` whose key the store holds as `key`; the end when none.
json::iterator keyed(json& object, const std::string& key) {
    // Returns the first member whose stored form matches, so a member written in upper case is
    // found by its lower-case key.
    for (auto it = object.begin(); it != object.end(); ++it)
        if (stored_key(it.key()) == key) return it;
    return object.end();
}
const json* keyed(const json& object, const std::string& key) {
    if (!object.is_object()) return nullptr;
    for (auto it = object.begin(); it != object.end(); ++it)
        if (stored_key(it.key()) == key) return &it.value();
    return nullptr;
}

// Sets `key` of `object` to `value`, or leaves it out when there is none, whatever case the
// object's key was written in.
void put_keyed(json& object, const std::string& key, const json* value) {
    if (!object.is_object()) object = json::object();
    // The old member is erased before the new one is set, so a key written in another case is
    // replaced rather than kept beside the new one.
    if (auto it = keyed(object, key); it != object.end()) object.erase(it);
    if (value != nullptr) object[key] = *value;
}

void put_level(json& levels, const json& held_levels, const std::string& entry) {
    // "<node>/<level>" or "<node>/<source>/<level>"
    const size_t first = entry.find('/');
    // "n/s/pan" gives node "n", source "s", level "pan". "n/gain" has one slash, so first equals
    // last and the source is empty. An entry with no slash is ignored.
    const size_t last = entry.rfind('/');
    if (first == std::string::npos) return;
    const std::string node = entry.substr(0, first);
    const std::string level = entry.substr(last + 1);
    const std::string source = first == last ? std::string() : entry.substr(first + 1, last - first - 1);
    if (!levels.is_object()) levels = json::object();
    auto node_it = keyed(levels, node);
    // The node's object, and for a source its "sources" object, is created in the target even when
    // the held level is missing and only gets erased, so the target can be left holding an empty
    // object.
    if (node_it == levels.end()) node_it = levels.emplace(node, json::object()).first;
    json& target_node = node_it.value();
    if (!target_node.is_object()) target_node = json::object();
    const json* held_node = keyed(held_levels, node);
    if (source.empty()) {
        const json* held = held_node != nullptr ? keyed(*held_node, level) : nullptr;
        put_keyed(target_node, level, held);
        return;
    }
    const json* held_sources = held_node != nullptr ? keyed(*held_node, "sources") : nullptr;
    const json* held_source = held_sources != nullptr ? keyed(*held_sources, source) : nullptr;
    const json* held = held_source != nullptr ? keyed(*held_source, level) : nullptr;
    json& sources = target_node["sources"];
    if (!sources.is_object()) sources = json::object();
    auto source_it = keyed(sources, source);
    if (source_it == sources.end()) source_it = sources.emplace(source, json::object()).first;
    put_keyed(source_it.value(), level, held);
}

// Takes the last held entry with the key, since the loop does not stop at a match. It replaces or
// erases the first target entry with that key and appends the held entry only when the target has
// none; a missing id never equals `key`.
void put_list_entry(json& list, const json& held_list, const std::string& section, const std::string& key) {
    const char* id = list_id(section);
    if (!list.is_array()) list = json::array();
    const json* held = nullptr;
    if (held_list.is_array())
        for (const json& entry : held_list)
            if (list_entry_id(entry, id) == key) held = &entry;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (list_entry_id(*it, id) != key) continue;
        if (held != nullptr) *it = *held;
        else list.erase(it);
        return;
    }
    if (held != nullptr) list.push_back(*held);
}

}  // namespace

// A route that differs only in its learned receiver name gets the same digest, so that difference
// is not an edit.
uint64_t entry_digest(const std::string& section, const json& entry) { return digest(edited_part(section, entry)); }

void add_level_digests(std::map<std::string, uint64_t>& out, const std::string& node, const std::string& source,
                       const json& levels) {
    if (!levels.is_object()) return;
    for (const char* level : kLevels) {
        auto it = levels.find(level);
        if (it != levels.end()) out[level_entry(node, source, level)] = digest(*it);
    }
}

std::string level_entry(const std::string& node, const std::string& source, const char* level) {
    return source.empty() ? node + "/" + level : node + "/" + source + "/" + level;
}

std::string counted_entry(const std::string& section, const std::string& entry) {
    if (section != kNodeLevels) return entry;
    // "n/s/pan" and "n/gain" both count as "n".
    return entry.substr(0, entry.find('/'));
}

EntryVersions::When EntryVersions::when(const std::string& section, const std::string& entry) const {
    if (auto s = times.find(section); s != times.end())
        if (auto t = s->second.find(entry); t != s->second.end()) return {t->second, true};
    // Without a time of its own, the entry is dated by "edited_at" as an upper bound. That is 0
    // when the document names none, so nothing is surely earlier than it.
    return {edited_at, false};
}

EntryTimes read_entry_times(const json& document) {
    EntryTimes times;
    if (!document.is_object()) return times;
    auto all = document.find(kEditTimesKey);
    if (all == document.end() || !all->is_object()) return times;
    for (const char* section : kOperatorSections) {
        auto of = all->find(section);
        if (of == all->end() || !of->is_object()) continue;
        auto& kept = times[section];
        // A time is kept only when it is a non-negative integer under a nonempty key of at most
        // kMaxEntryKeyBytes. Sections outside kOperatorSections are dropped, and empty ones are
        // erased so that dated() sees only real times.
        for (auto it = of->begin(); it != of->end(); ++it)
            if (const std::optional<uint64_t> at = time_of(it.value());
                at && !it.key().empty() && it.key().size() <= kMaxEntryKeyBytes)
                kept[it.key()] = *at;
        bound_entry_times(kept);
        if (kept.empty()) times.erase(section);
    }
    return times;
}

json entry_times_to_json(const EntryTimes& times) {
    json out = json::object();
    for (const auto& [section, entries] : times)
        if (!entries.empty()) out[section] = entries;
    return out;
}

void bound_entry_times(std::map<std::string, uint64_t>& times) {
    if (times.size() <= kMaxEntryTimes) return;
    std::vector<std::pair<uint64_t, std::string>> by_time;
    by_time.reserve(times.size());
    for (const auto& [entry, at] : times) by_time.emplace_back(at, entry);
    const size_t drop = by_time.size() - kMaxEntryTimes;
    // nth_element moves the `drop` smallest (time, entry) pairs to the front: with 16386 times,
    // the 2 oldest go. Among equal times, the entry whose name sorts first goes first.
    std::nth_element(by_time.begin(), by_time.begin() + static_cast<std::ptrdiff_t>(drop), by_time.end());
    for (size_t i = 0; i < drop; ++i) times.erase(by_time[i].second);
}

size_t operator_section_index(const std::string& section) {
    for (size_t i = 0; i < kOperatorSections.size(); ++i)
        if (section == kOperatorSections[i]) return i;
    return kOperatorSections.size();
}

EntryVersions entry_versions(const json& document) {
    EntryVersions v;
    if (!document.is_object()) return v;
    for (const char* section : kOperatorSections) {
        auto it = document.find(section);
        if (it == document.end()) continue;
        // A section counts as named even when its value is malformed and gives no entries.
        v.sections.insert(section);
        v.entries[section] = section_entries(section, *it);
    }
    v.times = read_entry_times(document);
    auto at = document.find("edited_at");
    // An "edited_at" that is not a non-negative integer reads as 0.
    if (at != document.end()) v.edited_at = time_of(*at).value_or(0);
    return v;
}

EntrySet entries_newer_in(const EntryVersions& copy, const EntryVersions& held) {
    EntrySet newer;
    for (const char* section : kOperatorSections) {
        each_entry(section, copy, held, [&](const std::string& key, std::optional<uint64_t> mine,
                                            std::optional<uint64_t> theirs) {
            // An example: the copy holds label "a" edited exactly at 100, and the leader holds
            // another value exactly at 200. The leader is surely later, so the label is skipped.
            // If the leader had only "edited_at" 150, the label would count, since the leader is
            // not surely later.
            if (mine == theirs) return;
            // An entry the copy lacks is one it holds only as a removal it knows the time of.
            if (!mine && !has_time(copy, section, key)) return;
            if (surely_later(held.when(section, key), copy.when(section, key))) return;
            newer[section].insert(key);
        });
    }
    return newer;
}

EntrySet entries_edited_later_in(const EntryVersions& held, const EntryVersions& incoming) {
    EntrySet later;
    // Only the sections `incoming` names are compared, so an import leaves the others out of the
    // answer.
    if (!incoming.dated()) return later;
    for (const std::string& section : incoming.sections) {
        each_entry(section, held, incoming, [&](const std::string& key, std::optional<uint64_t> mine,
                                                std::optional<uint64_t> theirs) {
            if (mine == theirs) return;
            // An entry `held` lacks still counts when its removal carries a time later than
            // incoming's edit of it.
            if (surely_later(held.when(section, key), incoming.when(section, key))) later[section].insert(key);
        });
    }
    return later;
}

EntrySet changed_entries(const EntryVersions& before, const EntryVersions& after) {
    EntrySet changed;
    for (const char* section : kOperatorSections)
        each_entry(section, before, after, [&](const std::string& key, std::optional<uint64_t> a, std::optional<uint64_t> b) {
            // No times are consulted here: any difference of digest, or presence on one side only,
            // counts.
            if (a != b) changed[section].insert(key);
        });
    return changed;
}

std::map<std::string, size_t> counted(const EntrySet& entries) {
    std::map<std::string, size_t> counts;
    for (const auto& [section, keys] : entries) {
        std::set<std::string> distinct;
        // Keys fold to their counted entries first, so a node's three levels count as one.
        for (const std::string& key : keys) distinct.insert(counted_entry(section, key));
        if (!distinct.empty()) counts[section] = distinct.size();
    }
    return counts;
}

json counted_json(const EntrySet& entries) {
    json out = json::object();
    for (const auto& [section, keys] : entries) {
        std::set<std::string> distinct;
        for (const std::string& key : keys) distinct.insert(counted_entry(section, key));
        if (!distinct.empty()) out[section] = distinct;
    }
    return out;
}

json with_entries_of(json document, const json& held, const EntrySet& entries) {
    static const json none;
    for (const auto& [section, keys] : entries) {
        // When `held` lacks the section, every listed entry is removed from the document.
        // document[section] creates the section if it is absent, and each put_* turns a
        // non-container into an array or object.
        const json* held_section = held.is_object() && held.contains(section) ? &held[section] : &none;
        json& target = document[section];
        for (const std::string& key : keys) {
            if (list_id(section) != nullptr) {
                put_list_entry(target, *held_section, section, key);
            } else if (section == kNodeLevels) {
                put_level(target, *held_section, key);
            } else {
                put_keyed(target, key, keyed(*held_section, key));
            }
        }
    }
    return document;
}

}  // namespace ks
