// The configuration document: its checks and readers, its writer, loading and saving the file,
// and the whole-document import and replica.
#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include "common/base/utf8_text.h"
#include "common/wire/hub_peer_messages.h"
#include "effects/effect_kinds.h"
#include "hub/config_file.h"
#include "hub/entry_rules.h"
#include "hub/entry_times.h"
#include "hub/hub_chain_push.h"
#include "hub/hub_config.h"
#include "hub/json_nesting.h"
#include "hub/level_values.h"
#include "hub/store_bounds.h"

namespace ks {

using nlohmann::json;

namespace {

using Lock = std::lock_guard<std::mutex>;

bool fail(std::string* message, const char* text) {
    if (message != nullptr) *message = text;
    return false;
}

// The library's message without its "[json.exception....] " prefix.
std::string json_error_text(const std::exception& e) {
    std::string what = e.what();
    size_t end = what.find("] ");
    return what.rfind("[json.exception", 0) == 0 && end != std::string::npos ? what.substr(end + 2) : what;
}

// Reads one entry of a section with `read`. At load (`skipped` given) an entry with a member of a
// type the reader cannot convert is left out and described in `skipped` (false); elsewhere
// (import, replica) the library's type error goes on to the caller, which refuses the whole
// document.
template <typename Read>
bool read_entry(std::vector<std::string>* skipped, const std::string& name, Read read) {
    if (skipped == nullptr) {
        read();
        return true;
    }
    try {
        read();
        return true;
    } catch (const json::exception& e) {
        skipped->push_back(name + " (" + json_error_text(e) + "), a wrongly typed member");
        return false;
    }
}

std::string entry_name(const std::string& section, size_t index) { return section + "[" + std::to_string(index) + "]"; }

// A key as a line names it: a long one is cut, so that one odd key does not flood the log.
std::string shown_key(const std::string& key) {
    constexpr size_t kShown = 64;
    return key.size() <= kShown ? key : utf8_prefix(key, kShown) + "...";
}

// The type name of the first effect node of `nodes` (a chain: a list of nodes, or an object with
// one; or one node) that names no effect; nothing when each names one or gives none (a node
// written without a type by an older hub is kept as it is). Such a node would lose its type at
// the next save.
std::optional<std::string> unknown_effect_type(const json& nodes) {
    if (nodes.is_object() && !nodes.contains("nodes")) {
        const auto type = nodes.find("type");
        if (type == nodes.end()) return std::nullopt;
        if (type->is_string() && effect_type_code(type->get_ref<const std::string&>()) != effect_type::none)
            return std::nullopt;
        return type->is_string() ? type->get<std::string>() : type->dump();
    }
    const json* list = nodes.is_object() ? &nodes["nodes"] : &nodes;
    if (!list->is_array()) return std::nullopt;
    for (const json& node : *list)
        if (node.is_object())
            if (std::optional<std::string> type = unknown_effect_type(node)) return type;
    return std::nullopt;
}

std::string unknown_type_why(const std::string& type) {
    return "an effect node of unknown type \"" + shown_key(type) + "\"";
}

// What the store asks of an effect node's type: a document may hold a node that an older hub wrote
// without one (the routes refuse such a node, see the configuration route).
constexpr TypeRule kStoredTypeRule = TypeRule::known_when_named;

// Why an effect chain or node read from `value` may not be kept, `fault` being what the rules
// found; nothing when it may. A type no effect has is named.
std::optional<std::string> effect_fault(const json& value, std::optional<std::string> fault) {
    if (std::optional<std::string> type = unknown_effect_type(value)) return unknown_type_why(*type);
    return fault;
}

// What a faulty entry costs, by where the document comes from (see DocumentSource), and the
// descriptions of the entries left out.
class EntryFaults {
public:
    // `past_bound` (when given) is set once an import is refused for an entry past a bound.
    EntryFaults(DocumentSource source, std::vector<std::string>* skipped, bool* past_bound = nullptr)
        : source_(source), skipped_(skipped != nullptr ? skipped : &own_), past_bound_(past_bound) {}

    // An entry the store does not keep (it names a node by text that is not a UUID, breaks a rule
    // of what the routes take). An import is refused with `refusal` (false); otherwise the entry
    // is left out, described as `entry` and `why` (true).
    bool left_out(std::string* message, const std::string& refusal, const std::string& entry, const std::string& why) {
        if (source_ == DocumentSource::import) {
            if (message != nullptr) *message = refusal;
            return false;
        }
        skipped_->push_back(entry + " (" + why + ")");
        return true;
    }
    // The same, for an entry whose fault is said the same way in both.
    bool left_out(std::string* message, const std::string& entry, const std::string& fault) {
        return left_out(message, fault, entry, fault);
    }
    // left_out, for an entry past a bound of the store (store_bounds.h): an import refused so is
    // answered as a route answers one entry too many.
    bool beyond_bound(std::string* message, const std::string& refusal, const std::string& entry,
                      const std::string& why) {
        if (left_out(message, refusal, entry, why)) return true;
        if (past_bound_ != nullptr) *past_bound_ = true;
        return false;
    }
    // An entry left out of a table the nodes fill (names, addresses): never a refusal, said only
    // where a line is said.
    void dropped(const std::string& entry, const std::string& why) {
        if (source_ != DocumentSource::import) skipped_->push_back(entry + " (" + why + ")");
    }
    // Where read_entry describes a wrongly typed entry it leaves out: only the file leaves any out.
    std::vector<std::string>* wrong_types() const { return source_ == DocumentSource::file ? skipped_ : nullptr; }
    // An entry with a member of another kind than the store writes it with, which a reader would
    // take as another value: the file leaves it out, described as `entry` and `why` (true); an
    // import or a replica is refused with `refusal` (false).
    bool wrongly_typed(std::string* message, const std::string& refusal, const std::string& entry,
                       const std::string& why) {
        if (source_ == DocumentSource::file) {
            skipped_->push_back(entry + " (" + why + ")");
            return true;
        }
        if (message != nullptr) *message = refusal;
        return false;
    }
    bool wrongly_typed(std::string* message, const std::string& entry, const std::string& why) {
        return wrongly_typed(message, why, entry, why);
    }

private:
    DocumentSource source_;
    std::vector<std::string> own_;
    std::vector<std::string>* skipped_;
    bool* past_bound_;
};

// The library's type error for the member `key` of another kind than `kind`.
[[noreturn]] void throw_wrong_kind(const char* key, const char* kind, const json& value) {
    throw json::type_error::create(302, std::string("'") + key + "' must be " + kind + ", not " + value.type_name(),
                                   &value);
}

// A number member, `fallback` when absent; anything but a number (a boolean too) is of the wrong type.
double number_member(const json& entry, const char* key, double fallback) {
    const auto it = entry.find(key);
    if (it == entry.end()) return fallback;
    if (!it->is_number()) throw_wrong_kind(key, "a number", *it);
    return it->get<double>();
}

// An integer member, `fallback` when absent: a JSON integer (no fraction or exponent) that fits an
// int32_t. Anything else is of the wrong kind: 2.5 or 7.9 would be kept as another number, and
// converting one beyond the range is undefined. A boolean is no number.
int32_t int32_member(const json& entry, const char* key, int32_t fallback) {
    const auto it = entry.find(key);
    if (it == entry.end()) return fallback;
    const bool fits = it->is_number_unsigned() ? it->get<uint64_t>() <= INT32_MAX
                      : it->is_number_integer() ? it->get<int64_t>() >= INT32_MIN && it->get<int64_t>() <= INT32_MAX
                                                : false;
    if (!fits) {
        const std::string shown = it->is_number() ? it->dump() : it->type_name();
        throw json::type_error::create(302, std::string("'") + key + "' must be an integer of 32 bits, not " + shown,
                                       &*it);
    }
    return static_cast<int32_t>(it->get<int64_t>());
}

// A text member, `fallback` when absent; anything but a text is of the wrong type (named, as the
// library's own error would not name it).
std::string text_member(const json& entry, const char* key, const std::string& fallback = {}) {
    const auto it = entry.find(key);
    if (it == entry.end()) return fallback;
    if (!it->is_string()) throw_wrong_kind(key, "a text", *it);
    return it->get<std::string>();
}

// A channel of a node as the routes take it: an integer 0..31, or -1 (the whole sender, no output
// channel); nothing for any other value.
std::optional<int32_t> node_channel(const json& value) {
    if (!value.is_number_integer()) return std::nullopt;
    if (value.is_number_unsigned())
        return value.get<uint64_t>() <= kMaxNodeChannel ? std::optional<int32_t>(value.get<int32_t>()) : std::nullopt;
    const int64_t v = value.get<int64_t>();
    return v >= -1 && v <= kMaxNodeChannel ? std::optional<int32_t>(static_cast<int32_t>(v)) : std::nullopt;
}

// A tap's channel: absent or null for -1, as a page that holds no channel sends it.
std::optional<int32_t> tap_channel(const json& tap, const char* key) {
    const auto it = tap.find(key);
    return it == tap.end() || it->is_null() ? std::optional<int32_t>(-1) : node_channel(*it);
}

constexpr const char* kTapChannelRule = "'channel' and 'out_channel' must be 0..31, or -1";

// How reading one route or one of its parts ended.
enum class Read { kept, left_out, refused };

Read left_out_or_refused(bool left_out) { return left_out ? Read::left_out : Read::refused; }

Read refuse(std::string* message, const char* text) {
    fail(message, text);
    return Read::refused;
}

// The route's senders: the primary (when not empty) and the further ones.
Read read_senders(const json& element, Route& route, const std::string& entry, EntryFaults& faults,
                  std::string* message) {
    auto primary = element.find("primary_sender_uuid");
    if (primary != element.end() && primary->is_string() && !primary->get_ref<const std::string&>().empty()) {
        if (auto uuid = canonical_uuid(primary->get<std::string>())) route.primary_sender_uuid = *uuid;
        else if (!faults.left_out(message, "'primary_sender_uuid' is not a valid UUID", entry + ".primary_sender_uuid",
                                  "not a UUID"))
            return Read::refused;
    }
    if (primary != element.end() && !primary->is_string()) return refuse(message, "'primary_sender_uuid' is not a string");
    auto fallbacks = element.find("fallback_sender_uuids");
    if (fallbacks == element.end()) return Read::kept;
    if (!fallbacks->is_array()) return refuse(message, "'fallback_sender_uuids' is not an array");
    if (fallbacks->size() > 7) return refuse(message, "max 7 fallback senders per route");
    for (size_t j = 0; j < fallbacks->size(); ++j) {
        const json& f = (*fallbacks)[j];
        if (!f.is_string()) return refuse(message, "fallback entry is not a string");
        if (auto uuid = canonical_uuid(f.get<std::string>())) route.fallback_sender_uuids.push_back(*uuid);
        else if (!faults.left_out(message, "fallback UUID is invalid", entry_name(entry + ".fallback_sender_uuids", j),
                                  "not a UUID"))
            return Read::refused;
    }
    return Read::kept;
}

Read read_chains(const json& element, Route& route, const std::string& entry, EntryFaults& faults,
                 std::string* message) {
    auto chains = element.find("effect_chains");
    if (chains == element.end()) return Read::kept;
    if (!chains->is_object()) return refuse(message, "'effect_chains' is not an object");
    for (auto it = chains->begin(); it != chains->end(); ++it) {
        const std::string name = entry + ".effect_chains['" + shown_key(it.key()) + "']";
        if (!it.value().is_object() && !it.value().is_array()) {
            if (!faults.wrongly_typed(message, name, "an effect chain is a list or an object")) return Read::refused;
            continue;
        }
        // A member of another kind than the hub writes it with would be read as another value.
        if (const std::optional<std::string> fault = effect_chain_kind_fault(it.value())) {
            if (!faults.wrongly_typed(message, name, *fault)) return Read::refused;
            continue;
        }
        EffectChain chain;
        bool read = false;
        try {
            read_entry(faults.wrong_types(), name, [&] { read = chain.from_json(it.value()); });
        } catch (const json::exception& e) {
            if (message != nullptr)
                *message = "effect chain '" + it.key() + "' has a wrongly typed member: " + json_error_text(e);
            return Read::refused;
        }
        if (!read || chain.nodes.empty()) continue;
        const std::optional<std::string> key = canonical_chain_key(it.key());
        const std::optional<std::string> fault =
            effect_fault(it.value(), effect_chain_fault(chain, kStoredTypeRule));
        if (!key) {
            if (!faults.left_out(message, kChainKeyRule, name, "not SENDER[#channel][@output]")) return Read::refused;
        } else if (fault) {
            if (!faults.left_out(message, name, *fault)) return Read::refused;
        } else if (route.effect_chains.count(*key) != 0) {
            if (!faults.left_out(message, "two effect chain keys differ only in case", name,
                                 "an earlier key in other case"))
                return Read::refused;
        } else {
            route.effect_chains[*key] = std::move(chain);
        }
    }
    return Read::kept;
}

// The taps, and the older form "sender_channels" (sender UUID to one input channel).
Read read_taps(const json& element, Route& route, const std::string& entry, EntryFaults& faults,
               std::string* message) {
    auto taps = element.find("taps");
    if (taps != element.end() && !taps->is_array()) return refuse(message, "'taps' is not an array");
    if (taps != element.end()) {
        for (size_t j = 0; j < taps->size(); ++j) {
            const json& t = (*taps)[j];
            const std::string tap_entry = entry_name(entry + ".taps", j);
            const auto sender = t.is_object() ? t.find("sender") : t.end();
            if (!t.is_object() || sender == t.end() || !sender->is_string()) {
                if (!faults.left_out(message, tap_entry, "a tap names its 'sender'")) return Read::refused;
                continue;
            }
            const std::optional<std::string> uuid = canonical_uuid(sender->get<std::string>());
            if (!uuid) {
                if (!faults.left_out(message, "tap 'sender' is not a valid UUID", tap_entry, "'sender' is not a UUID"))
                    return Read::refused;
                continue;
            }
            const std::optional<int32_t> channel = tap_channel(t, "channel");
            const std::optional<int32_t> out_channel = tap_channel(t, "out_channel");
            if (!channel || !out_channel) {
                if (!faults.left_out(message, tap_entry, kTapChannelRule)) return Read::refused;
                continue;
            }
            route.taps.push_back(ChannelTap{*uuid, *channel, *out_channel});
        }
    }

    auto older = element.find("sender_channels");
    if (older == element.end()) return Read::kept;
    if (!older->is_object()) return refuse(message, "'sender_channels' is not an object");
    for (auto it = older->begin(); it != older->end(); ++it) {
        const std::optional<std::string> sender = canonical_uuid(it.key());
        if (!sender) {
            if (!faults.left_out(message, "'sender_channels' key is not a valid UUID",
                                 entry + ".sender_channels['" + shown_key(it.key()) + "']", "not a UUID"))
                return Read::refused;
            continue;
        }
        const std::optional<int32_t> channel = node_channel(it.value());
        if (!channel || *channel < 0) {
            if (!faults.left_out(message, entry + ".sender_channels['" + shown_key(it.key()) + "']",
                                 "the channel must be 0..31"))
                return Read::refused;
            continue;
        }
        bool present = false;
        for (const auto& tap : route.taps)
            if (tap.sender == *sender && tap.channel == *channel) present = true;
        if (!present) route.taps.push_back(ChannelTap{*sender, *channel, -1});
    }
    return Read::kept;
}

Read read_route(const json& element, Route& route, const std::string& entry, EntryFaults& faults,
                std::string* message) {
    if (!element.is_object()) return refuse(message, "route is not an object");
    auto uuid = element.find("receiver_uuid");
    if (uuid == element.end() || !uuid->is_string())
        return refuse(message, "route missing string 'receiver_uuid'");
    const std::optional<std::string> receiver = canonical_uuid(uuid->get<std::string>());
    if (!receiver)
        return left_out_or_refused(faults.left_out(message, "route 'receiver_uuid' is not a valid UUID", entry,
                                                   "'receiver_uuid' is not a UUID"));
    route.receiver_uuid = *receiver;

    auto name = element.find("receiver_name");
    if (name != element.end() && !name->is_string()) return refuse(message, "'receiver_name' is not a string");
    if (name != element.end()) route.receiver_name = utf8_prefix(name->get_ref<const std::string&>(), kMaxNameBytes);
    for (auto part : {read_senders, read_chains, read_taps})
        if (part(element, route, entry, faults, message) == Read::refused) return Read::refused;
    return Read::kept;
}

// Every section but the routes, read by the file's rules.
struct Sections {
    bool preferred_leader = false;
    std::map<std::string, std::string> labels;
    std::map<std::string, std::string> last_known_names;
    std::map<std::string, HubConfig::NodeLevels> node_levels;
    std::map<std::string, HubConfig::SenderAddress> sender_addresses;
    std::map<std::string, HubConfig::Pos> layout;
    std::vector<EffectNode> floating_fx;
    std::vector<HubConfig::MidiBinding> midi_bindings;
    std::map<std::string, bool> midi_ports_activated;
    std::string midi_ignore_list;
    std::vector<HubConfig::RecordProfile> record_profiles;
    std::vector<HubConfig::RecordNode> record_nodes;
};

const json* member(const json& doc, const char* key) {
    if (!doc.is_object()) return nullptr;
    auto it = doc.find(key);
    return it == doc.end() ? nullptr : &*it;
}

// When an operator last edited what the document holds (HubConfig::edited_at), in milliseconds
// since 1970; absent when no operator has.
constexpr const char* kEditedAtKey = "edited_at";

// What ends the reading of a document that is refused (an import); the reason is in the message
// by then.
struct DocumentRefused {};

// Leaves an entry of a section out, described as `entry` and `why`, or refuses the document, as
// "<entry>: <why>" (see EntryFaults::left_out).
void leave_out(EntryFaults& faults, std::string* message, const std::string& entry, const std::string& why) {
    if (!faults.left_out(message, entry + ": " + why, entry, why)) throw DocumentRefused{};
}

// The same for a fault said the same way in both.
void leave_out_for(EntryFaults& faults, std::string* message, const std::string& entry, const std::string& fault) {
    if (!faults.left_out(message, entry, fault)) throw DocumentRefused{};
}

// The section `key` of the document when it is an object (`object`) or a list; nothing when it is
// absent. A section of the other kind would be read as empty (and an import would empty what the
// store holds): it is wrongly typed, left out of the file with a line and refusing an import or a
// replica.
enum class SectionKind { object, list };

const json* section_of(const json& doc, const char* key, SectionKind kind, EntryFaults& faults, std::string* message) {
    const json* m = member(doc, key);
    if (m == nullptr || (kind == SectionKind::object ? m->is_object() : m->is_array())) return m;
    const std::string why = kind == SectionKind::object ? "not an object" : "not a list";
    if (!faults.wrongly_typed(message, std::string(key) + ": " + why, key, why)) throw DocumentRefused{};
    return nullptr;
}

std::string keyed_entry(const char* section, const std::string& key) {
    return std::string(section) + "['" + shown_key(key) + "']";
}

// A section of texts by node UUID (labels, last known names), keyed as the store holds UUIDs, each
// text cut to `max_bytes` on a character boundary.
void read_uuid_texts(const json& doc, const char* section, std::map<std::string, std::string>& out, EntryFaults& faults,
                     std::string* message, size_t max_bytes = std::string::npos) {
    const json* m = section_of(doc, section, SectionKind::object, faults, message);
    if (m == nullptr) return;
    for (auto it = m->begin(); it != m->end(); ++it) {
        const std::optional<std::string> uuid = canonical_uuid(it.key());
        if (!uuid || !it.value().is_string()) {
            leave_out(faults, message, keyed_entry(section, it.key()), !uuid ? "its key is not a UUID" : "not a text");
            continue;
        }
        out[*uuid] = utf8_prefix(it.value().get_ref<const std::string&>(), max_bytes);
    }
}

// Levels are written as the operator reads them (a linear gain, a pan from -1 to 1, a mute) and
// held in the values of the wire (level_values.h); both conversions are exact for every wire value.

// Reads one node's or source's levels into `l`; the member of the wrong kind, named, when one is.
std::optional<std::string> read_levels(const json& o, HubConfig::Levels& l) {
    if (!o.is_object()) return "not an object";
    for (const char* key : {"gain", "pan"})
        if (const json* v = member(o, key); v != nullptr && !v->is_number()) return std::string("'") + key + "' is not a number";
    if (const json* m = member(o, "muted"); m != nullptr && !m->is_boolean()) return "'muted' is not true or false";
    if (const json* g = member(o, "gain")) l.gain = gain_to_q14(g->get<double>());
    if (const json* p = member(o, "pan")) l.pan = pan_to_wire(p->get<double>());
    if (const json* m = member(o, "muted")) l.mute = m->get<bool>() ? 1 : 0;
    return std::nullopt;
}

json levels_to_json(const HubConfig::Levels& l) {
    json o = json::object();
    if (l.gain) o["gain"] = gain_of_q14(*l.gain);
    if (l.pan) o["pan"] = pan_of_wire(*l.pan);
    if (l.mute) o["muted"] = *l.mute != 0;
    return o;
}

// Entries keyed by text that is not a UUID are left out; nodes and sources beyond the store's
// bounds too (said once, with their count).
void read_node_levels(const json& doc, std::map<std::string, HubConfig::NodeLevels>& out, EntryFaults& faults,
                      std::string* message) {
    const json* m = section_of(doc, "node_levels", SectionKind::object, faults, message);
    if (m == nullptr) return;
    auto wrongly_typed = [&](const std::string& entry, const std::string& why) {
        if (!faults.wrongly_typed(message, entry + ": " + why, entry, why)) throw DocumentRefused{};
    };
    size_t entries = 0;  // nodes and sources kept
    size_t beyond = 0;
    for (auto it = m->begin(); it != m->end(); ++it) {
        const std::string entry = keyed_entry("node_levels", it.key());
        const std::optional<std::string> node = canonical_uuid(it.key());
        if (!node) {
            leave_out(faults, message, entry, "its key is not a UUID");
            continue;
        }
        HubConfig::NodeLevels levels;
        if (std::optional<std::string> fault = read_levels(it.value(), levels.own)) {
            wrongly_typed(entry, *fault);
            continue;
        }
        const json* sources = member(it.value(), "sources");
        if (sources != nullptr && !sources->is_object()) {
            wrongly_typed(entry, "'sources' is not an object");
            continue;
        }
        if (out.size() >= HubConfig::kMaxLevelNodes || entries >= kMaxLevelEntries) {
            beyond += 1 + (sources != nullptr ? sources->size() : 0);
            continue;
        }
        ++entries;
        static const json no_sources = json::object();
        const json& listed = sources != nullptr ? *sources : no_sources;
        for (auto s = listed.begin(); s != listed.end(); ++s) {
            const std::string source_entry = entry + ".sources['" + shown_key(s.key()) + "']";
            const std::optional<std::string> source = canonical_uuid(s.key());
            HubConfig::Levels source_levels;
            if (!source) {
                leave_out(faults, message, source_entry, "its key is not a UUID");
            } else if (std::optional<std::string> fault = read_levels(s.value(), source_levels)) {
                wrongly_typed(source_entry, *fault);
            } else if (levels.sources.size() < HubConfig::kMaxLevelSources && entries < kMaxLevelEntries) {
                levels.sources[*source] = source_levels;
                ++entries;
            } else {
                ++beyond;
            }
        }
        out[*node] = std::move(levels);
    }
    if (beyond == 0) return;
    const std::string bound = level_bound_text();
    if (!faults.beyond_bound(message, bound, "node_levels", std::to_string(beyond) + " beyond: " + bound))
        throw DocumentRefused{};
}

// "address:port" of a sender; nothing for other text.
std::optional<HubConfig::SenderAddress> sender_address(const std::string& value) {
    const size_t colon = value.rfind(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    const std::string port = value.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    const unsigned long n = std::stoul(port);
    if (n == 0 || n > 65535) return std::nullopt;
    in_addr ip{};
    if (::inet_pton(AF_INET, value.substr(0, colon).c_str(), &ip) != 1) return std::nullopt;
    return HubConfig::SenderAddress{value.substr(0, colon), static_cast<uint16_t>(n)};
}

// "address:port" by sender UUID.
void read_sender_addresses(const json& doc, std::map<std::string, HubConfig::SenderAddress>& out, EntryFaults& faults,
                           std::string* message) {
    const json* m = section_of(doc, "sender_addresses", SectionKind::object, faults, message);
    if (m == nullptr) return;
    for (auto it = m->begin(); it != m->end(); ++it) {
        const std::optional<std::string> sender = canonical_uuid(it.key());
        const std::optional<HubConfig::SenderAddress> address =
            it.value().is_string() ? sender_address(it.value().get_ref<const std::string&>()) : std::nullopt;
        if (!sender || !address) {
            leave_out(faults, message, keyed_entry("sender_addresses", it.key()),
                      !sender ? "its key is not a UUID" : "not an address and port");
            continue;
        }
        if (out.size() < HubConfig::kMaxLastKnownNames) out[*sender] = *address;
    }
}

HubConfig::MidiBinding read_binding(const json& e) {
    HubConfig::MidiBinding b;
    b.port = text_member(e, "port");
    b.channel = int32_member(e, "channel", 1);
    b.type = text_member(e, "type", "cc");
    b.number = int32_member(e, "number", 0);
    b.target = text_member(e, "target");
    b.mode = text_member(e, "mode", "absolute");
    auto range = e.find("range");
    if (range == e.end()) return b;
    if (!range->is_array() || range->size() != 2 || !(*range)[0].is_number() || !(*range)[1].is_number())
        throw_wrong_kind("range", "a list of two numbers", *range);
    b.has_range = true;
    b.range_lo = (*range)[0].get<double>();
    b.range_hi = (*range)[1].get<double>();
    return b;
}

// One record node as written. A record tap without a uuid is left out, as the record nodes' route
// leaves it out.
HubConfig::RecordNode read_record_node(const json& e) {
    HubConfig::RecordNode n;
    n.node_id = text_member(e, "node_id");
    n.pos_x = number_member(e, "pos_x", 0.0);
    n.pos_y = number_member(e, "pos_y", 0.0);
    n.label = text_member(e, "label");
    n.session = text_member(e, "session");
    n.base_path = text_member(e, "base_path");
    auto taps = e.find("taps");
    if (taps != e.end() && !taps->is_array()) throw_wrong_kind("taps", "a list", *taps);
    if (taps == e.end()) return n;
    for (size_t j = 0; j < taps->size(); ++j) {
        const json& t = (*taps)[j];
        if (!t.is_object()) throw_wrong_kind("taps", "a list of objects", t);
        if (!t.contains("uuid")) continue;
        try {
            HubConfig::RecordTapRef ref;
            ref.uuid = text_member(t, "uuid");
            ref.channel = int32_member(t, "channel", -1);
            ref.out_channel = int32_member(t, "out_channel", -1);
            ref.kind = text_member(t, "kind");
            ref.source_uuid = text_member(t, "source_uuid");
            ref.fx_node_id = text_member(t, "fx_node_id");
            ref.path = text_member(t, "path");
            if (!ref.uuid.empty()) n.taps.push_back(std::move(ref));
        } catch (const json::exception& error) {
            // Named with its tap: "taps[2]: 'channel' must be ...".
            throw json::type_error::create(302, "taps[" + std::to_string(j) + "]: " + json_error_text(error), &t);
        }
    }
    return n;
}

// Why a record node may not be kept, as the record nodes' route says it; nothing when it may.
std::optional<std::string> record_node_fault(const HubConfig::RecordNode& n) {
    if (auto fault = node_id_length_fault(n.node_id)) return fault;
    if (!canvas_position_ok(n.pos_x, n.pos_y)) return canvas_limit_text("pos_x and pos_y of a record node");
    return std::nullopt;
}

// Why a record tap may not be kept, its node UUIDs turned into the form the store holds.
std::optional<std::string> record_tap_fault(HubConfig::RecordTapRef& tap) {
    for (auto [key, field] : {std::pair{"uuid", &tap.uuid}, std::pair{"source_uuid", &tap.source_uuid}}) {
        if (field->empty()) continue;
        const std::optional<std::string> uuid = canonical_uuid(*field);
        if (!uuid) return std::string("record node tap '") + key + "' is not a valid UUID";
        *field = *uuid;
    }
    for (auto [key, channel] : {std::pair{"channel", tap.channel}, std::pair{"out_channel", tap.out_channel}})
        if (channel < -1 || channel > kMaxNodeChannel) return std::string("\"") + key + "\" out of range";
    return std::nullopt;
}

// Reads each entry of the list `section` of `document` with `read` (an object to what it holds,
// throwing the library's type error for a member of the wrong kind, which names the member) and
// hands what it read to `keep`, with the entry's name; an entry that is no object is handed over
// as nothing read. An entry with a member of the wrong kind is left out of the file with a line,
// and refuses an import or a replica, named with its member ("midi_bindings[0]: 'channel' ...").
template <typename Read, typename Keep>
void read_list(const json& document, const char* section, EntryFaults& faults, std::string* message, Read read,
               Keep keep) {
    const json* list = section_of(document, section, SectionKind::list, faults, message);
    if (list == nullptr) return;
    for (size_t i = 0; i < list->size(); ++i) {
        const json& e = (*list)[i];
        const std::string entry = entry_name(section, i);
        std::optional<decltype(read(e))> value;
        if (e.is_object()) {
            try {
                value = read(e);
            } catch (const json::exception& error) {
                const std::string why = json_error_text(error);
                if (!faults.wrongly_typed(message, entry + ": " + why, entry, why)) throw DocumentRefused{};
                continue;
            }
        }
        keep(entry, std::move(value));
    }
}

std::vector<HubConfig::RecordProfile> read_record_profiles(const json& document, EntryFaults& faults,
                                                           std::string* message) {
    std::vector<HubConfig::RecordProfile> out;
    auto read = [](const json& e) {
        return HubConfig::RecordProfile{text_member(e, "name"), text_member(e, "base_path"),
                                        text_member(e, "session_default")};
    };
    read_list(document, "record_profiles", faults, message, read,
              [&](const std::string& entry, std::optional<HubConfig::RecordProfile> profile) {
                  if (!profile || profile->name.empty() || profile->base_path.empty())
                      leave_out(faults, message, entry, "a recording profile names its 'name' and 'base_path'");
                  else if (std::optional<std::string> fault = record_profile_text_fault(*profile))
                      leave_out(faults, message, entry, *fault);
                  else
                      out.push_back(std::move(*profile));
              });
    return out;
}

// A record node as the record nodes' route keeps it: its taps that break the route's rules are
// left out one by one (each described under `entry`); nothing when the node itself breaks them.
std::optional<HubConfig::RecordNode> kept_record_node(std::optional<HubConfig::RecordNode> node,
                                                      const std::string& entry, EntryFaults& faults,
                                                      std::string* message) {
    if (!node || node->node_id.empty()) {
        leave_out(faults, message, entry, "a record node names its 'node_id'");
        return std::nullopt;
    }
    if (std::optional<std::string> fault = record_node_fault(*node)) {
        leave_out_for(faults, message, entry, *fault);
        return std::nullopt;
    }
    if (std::optional<std::string> fault = record_node_text_fault(*node)) {
        leave_out(faults, message, entry, *fault);
        return std::nullopt;
    }
    for (size_t j = 0; j < node->taps.size();) {
        if (std::optional<std::string> fault = record_tap_fault(node->taps[j])) {
            leave_out_for(faults, message, entry + ".taps['" + shown_key(node->taps[j].uuid) + "']", *fault);
            node->taps.erase(node->taps.begin() + static_cast<std::ptrdiff_t>(j));
        } else {
            ++j;
        }
    }
    return node;
}

std::vector<HubConfig::RecordNode> read_record_nodes(const json& document, EntryFaults& faults, std::string* message) {
    std::vector<HubConfig::RecordNode> out;
    read_list(document, "record_nodes", faults, message, read_record_node,
              [&](const std::string& entry, std::optional<HubConfig::RecordNode> node) {
                  if (std::optional<HubConfig::RecordNode> kept = kept_record_node(std::move(node), entry, faults, message))
                      out.push_back(std::move(*kept));
              });
    return out;
}

// Throws the library's type error for a member that cannot be converted (at load only outside
// the entries of the lists), and DocumentRefused for an import that holds an entry the store does
// not keep.
void read_sections_or_throw(const json& doc, Sections& s, const char*& section, EntryFaults& faults,
                            std::string* message) {
    std::vector<std::string>* skipped = faults.wrong_types();
    section = "preferred_leader";
    const json* pl = member(doc, "preferred_leader");
    if (pl != nullptr && !pl->is_boolean() && !faults.wrongly_typed(message, "preferred_leader: not true or false",
                                                                    section, "not true or false"))
        throw DocumentRefused{};
    s.preferred_leader = pl != nullptr && pl->is_boolean() && pl->get<bool>();

    section = "labels";
    read_uuid_texts(doc, section, s.labels, faults, message, kMaxLabelBytes);
    section = "last_known_names";
    read_uuid_texts(doc, section, s.last_known_names, faults, message, kMaxNameBytes);
    section = "node_levels";
    read_node_levels(doc, s.node_levels, faults, message);
    section = "sender_addresses";
    read_sender_addresses(doc, s.sender_addresses, faults, message);

    section = "layout";
    if (const json* m = section_of(doc, section, SectionKind::object, faults, message)) {
        for (auto it = m->begin(); it != m->end(); ++it) {
            const json& v = it.value();
            const json* x = member(v, "x");
            const json* y = member(v, "y");
            if (x == nullptr || y == nullptr || !x->is_number() || !y->is_number()) {
                const std::string entry = keyed_entry(section, it.key());
                const std::string why = "not an object with numbers 'x' and 'y'";
                if (!faults.wrongly_typed(message, entry + ": " + why, entry, why)) throw DocumentRefused{};
                continue;
            }
            const HubConfig::Pos pos{x->get<double>(), y->get<double>()};
            // A position no dashboard can draw is left out (a file may hold one from an older hub).
            if (!canvas_position_ok(pos.x, pos.y)) {
                if (skipped != nullptr) skipped->push_back("layout['" + shown_key(it.key()) + "'] (off the canvas)");
                continue;
            }
            // A node's card is kept by the node's UUID as the store holds it; what a key that is no
            // UUID names is known once the whole document is read (see layout_key).
            s.layout[canonical_uuid(it.key()).value_or(it.key())] = pos;
        }
    }

    section = "floating_fx";
    if (const json* m = section_of(doc, section, SectionKind::list, faults, message)) {
        for (size_t i = 0; i < m->size(); ++i) {
            const std::string entry = entry_name(section, i);
            if (const std::optional<std::string> fault = effect_node_kind_fault((*m)[i])) {
                if (!faults.wrongly_typed(message, entry, *fault)) throw DocumentRefused{};
                continue;
            }
            EffectNode node;
            if (!read_entry(skipped, entry, [&] { node.from_json((*m)[i]); })) continue;  // left out as wrongly typed
            if (std::optional<std::string> fault = effect_fault((*m)[i], effect_node_fault(node, kStoredTypeRule))) {
                leave_out_for(faults, message, entry, *fault);
                continue;
            }
            s.floating_fx.push_back(std::move(node));
        }
    }

    section = "midi_bindings";
    read_list(doc, section, faults, message, read_binding,
              [&](const std::string& entry, std::optional<HubConfig::MidiBinding> binding) {
                  if (!binding || binding->port.empty() || binding->target.empty())
                      leave_out(faults, message, entry, "a MIDI binding names its 'port' and 'target'");
                  else if (std::optional<std::string> fault = midi_binding_text_fault(*binding))
                      leave_out(faults, message, entry, *fault);
                  else
                      s.midi_bindings.push_back(std::move(*binding));
              });

    section = "midi_ports_activated";
    if (const json* m = section_of(doc, section, SectionKind::object, faults, message)) {
        for (auto it = m->begin(); it != m->end(); ++it) {
            if (it.key().empty() || !it.value().is_boolean()) {
                leave_out(faults, message, keyed_entry(section, it.key()),
                          it.key().empty() ? "it names no port" : "not true or false");
                continue;
            }
            if (std::optional<std::string> fault = text_length_fault("port", it.key(), kMaxNameBytes)) {
                leave_out(faults, message, keyed_entry(section, it.key()), *fault);
                continue;
            }
            s.midi_ports_activated[it.key()] = it.value().get<bool>();
        }
    }

    section = "midi_ignore_list";
    if (const json* m = member(doc, "midi_ignore_list"); m != nullptr) {
        if (!m->is_string())
            leave_out(faults, message, section, "not a text");
        else if (std::optional<std::string> fault = text_length_fault("midi_ignore_list", m->get_ref<const std::string&>(),
                                                                        kMaxIgnoreListBytes))
            leave_out(faults, message, section, *fault);
        else
            s.midi_ignore_list = m->get<std::string>();
    }

    section = "record_profiles";
    s.record_profiles = read_record_profiles(doc, faults, message);
    section = "record_nodes";
    s.record_nodes = read_record_nodes(doc, faults, message);
}

// The first layout key of `layout` that names nothing the canvas draws (see layout_key), with the
// text that refuses it; keys in `kept` were stored before and stay (what they named may have gone
// since).
std::optional<std::string> layout_fault(const std::map<std::string, HubConfig::Pos>& layout,
                                        const std::set<std::string>& items,
                                        const std::map<std::string, HubConfig::Pos>& kept) {
    for (const auto& [key, pos] : layout)
        if (kept.count(key) == 0 && !layout_key(key, items))
            return "layout key \"" + shown_key(key) + "\" " + HubConfig::kNamesNoCanvasItem;
    return std::nullopt;
}

// A stored document (the file, a leader's replica) may hold what the store no longer takes: it is
// left out, described in `skipped`. Positions of what the canvas cannot draw, and labels and
// positions beyond the store's bounds.
void keep_within_bounds(Sections& s, const std::vector<Route>& routes, std::vector<std::string>* skipped) {
    auto note = [skipped](const std::string& entry) {
        if (skipped != nullptr) skipped->push_back(entry);
    };
    const std::set<std::string> items = canvas_item_ids(routes, s.floating_fx, s.record_nodes);
    for (auto it = s.layout.begin(); it != s.layout.end();) {
        if (!layout_key(it->first, items)) {
            note("layout['" + shown_key(it->first) + "'] (" + HubConfig::kNamesNoCanvasItem + ")");
            it = s.layout.erase(it);
        } else {
            ++it;
        }
    }
    if (s.layout.size() > HubConfig::kMaxLayoutPositions) {
        const size_t beyond = s.layout.size() - HubConfig::kMaxLayoutPositions;
        s.layout.erase(std::next(s.layout.begin(), HubConfig::kMaxLayoutPositions), s.layout.end());
        note(std::to_string(beyond) + " layout positions beyond " + std::to_string(HubConfig::kMaxLayoutPositions));
    }
    if (s.labels.size() > HubConfig::kMaxLabels) {
        note(std::to_string(s.labels.size() - HubConfig::kMaxLabels) + " labels beyond " +
             std::to_string(HubConfig::kMaxLabels));
        s.labels.erase(std::next(s.labels.begin(), HubConfig::kMaxLabels), s.labels.end());
    }
}

// Keeps the first `bound` entries of `list` (a vector or a map): the rest is left out with one line
// (the file, a replica) or refuses an import (false).
template <typename List>
bool keep_first(List& list, size_t bound, const char* section, const std::string& what, EntryFaults& faults,
                std::string* message) {
    if (list.size() <= bound) return true;
    const std::string refusal = bound_text(bound, what);
    if (!faults.beyond_bound(message, refusal, section, std::to_string(list.size() - bound) + " beyond: " + refusal))
        return false;
    list.erase(std::next(list.begin(), static_cast<std::ptrdiff_t>(bound)), list.end());
    return true;
}

// The routes, their taps and chains and the pool within the store's bounds (store_bounds.h), each
// chain within what one message to its receiver carries: what lies beyond is left out, each chain
// or node with a line, or refuses an import.
bool bound_routes_and_effects(std::vector<Route>& routes, std::vector<EffectNode>& floating_fx, EntryFaults& faults,
                              std::string* message) {
    if (!keep_first(routes, kMaxRoutes, "routes", "routes (receivers)", faults, message)) return false;
    StoreUsage kept;
    size_t taps_beyond = 0;
    for (Route& route : routes) {
        const size_t room = kMaxTaps - kept.taps;
        if (route.taps.size() > room) {
            taps_beyond += route.taps.size() - room;
            route.taps.resize(room);
        }
        kept.taps += route.taps.size();
    }
    if (taps_beyond > 0 &&
        !faults.beyond_bound(message, bound_text(kMaxTaps, "channel taps"), "routes' taps",
                             std::to_string(taps_beyond) + " beyond: " + bound_text(kMaxTaps, "channel taps")))
        return false;
    // The first fault a chain or node would bring, counted on what is kept so far.
    auto fault_of = [&](StoreUsage with) { return grown_past_bound(kept, with); };
    for (Route& route : routes) {
        for (auto it = route.effect_chains.begin(); it != route.effect_chains.end();) {
            StoreUsage with = kept;
            with.add_chain(it->second);
            std::optional<std::string> fault = fault_of(with);
            if (!fault) fault = chain_push_fault(route.receiver_uuid, it->first, it->second);
            if (fault) {
                const std::string entry = "routes['" + route.receiver_uuid + "'].effect_chains['" + shown_key(it->first) + "']";
                if (!faults.beyond_bound(message, *fault, entry, *fault)) return false;
                it = route.effect_chains.erase(it);
                continue;
            }
            kept = with;
            ++it;
        }
    }
    for (size_t i = 0; i < floating_fx.size();) {
        StoreUsage with = kept;
        with.add_node(floating_fx[i]);
        if (std::optional<std::string> fault = fault_of(with)) {
            const std::string entry = "floating_fx['" + shown_key(floating_fx[i].node_id) + "']";
            if (!faults.beyond_bound(message, *fault, entry, *fault)) return false;
            floating_fx.erase(floating_fx.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        kept = with;
        ++i;
    }
    return true;
}

// Every bounded section of a document within the store's bounds: entries beyond are left out (the
// file, a replica: one line for each section or chain) or refuse an import (false, with the
// bound in `message`). The last known names, which the nodes fill, are cut without a refusal:
// those of nodes the document names stay, and as many others as the table keeps.
bool bound_document(Sections& s, std::vector<Route>& routes, DocumentSource source, std::vector<std::string>* skipped,
                    std::string* message, bool* past_bound = nullptr) {
    EntryFaults faults(source, skipped, past_bound);
    if (!keep_first(s.midi_bindings, kMaxMidiBindings, "midi_bindings", "MIDI bindings", faults, message) ||
        !keep_first(s.midi_ports_activated, kMaxMidiPorts, "midi_ports_activated", "activated MIDI ports", faults,
                    message) ||
        !keep_first(s.record_profiles, kMaxRecordProfiles, "record_profiles", "recording profiles", faults, message) ||
        !keep_first(s.record_nodes, kMaxRecordNodes, "record_nodes", "record nodes", faults, message))
        return false;
    size_t record_taps = 0, record_taps_beyond = 0;
    for (HubConfig::RecordNode& node : s.record_nodes) {
        const size_t room = kMaxRecordTaps - record_taps;
        if (node.taps.size() > room) {
            record_taps_beyond += node.taps.size() - room;
            node.taps.resize(room);
        }
        record_taps += node.taps.size();
    }
    const std::string record_taps_bound = bound_text(kMaxRecordTaps, "taps of record nodes");
    if (record_taps_beyond > 0 &&
        !faults.beyond_bound(message, record_taps_bound, "record_nodes' taps",
                             std::to_string(record_taps_beyond) + " beyond: " + record_taps_bound))
        return false;
    if (!bound_routes_and_effects(routes, s.floating_fx, faults, message)) return false;

    if (s.last_known_names.size() > HubConfig::kMaxLastKnownNames) {
        std::set<std::string> named = canvas_item_ids(routes, s.floating_fx, s.record_nodes);
        for (const Route& route : routes) {
            named.insert(route.receiver_uuid);
            named.insert(route.primary_sender_uuid);
            named.insert(route.fallback_sender_uuids.begin(), route.fallback_sender_uuids.end());
            for (const ChannelTap& tap : route.taps) named.insert(tap.sender);
            for (const auto& [key, chain] : route.effect_chains) named.insert(chain_key_sender(key));
        }
        for (const HubConfig::RecordNode& node : s.record_nodes)
            for (const HubConfig::RecordTapRef& tap : node.taps) named.insert(tap.uuid);
        for (const auto& [uuid, label] : s.labels) named.insert(uuid);
        for (const auto& [id, pos] : s.layout) named.insert(id);
        size_t others = 0, dropped = 0;
        for (auto it = s.last_known_names.begin(); it != s.last_known_names.end();) {
            if (named.count(it->first) != 0 || ++others <= HubConfig::kMaxLastKnownNames) {
                ++it;
                continue;
            }
            it = s.last_known_names.erase(it);
            ++dropped;
        }
        if (dropped > 0)
            faults.dropped("last_known_names", std::to_string(dropped) + " of nodes named nowhere beyond " +
                                                   std::to_string(HubConfig::kMaxLastKnownNames));
    }
    return true;
}

// A member whose type cannot be converted rejects the document, with the section named; at load
// only its entry is left out. An entry the store does not keep is left out of the file and a
// replica, with a line, and rejects an import.
bool read_sections(const json& doc, Sections& s, std::string* message, DocumentSource source,
                   std::vector<std::string>* skipped = nullptr, bool* past_bound = nullptr) {
    EntryFaults faults(source, skipped, past_bound);
    const char* section = "";
    try {
        read_sections_or_throw(doc, s, section, faults, message);
        return true;
    } catch (const json::exception& e) {
        if (message != nullptr) *message = std::string("'") + section + "' has a wrongly typed member: " + json_error_text(e);
        return false;
    } catch (const DocumentRefused&) {
        return false;
    }
}

json tap_to_json(const ChannelTap& t) {
    json o = json::object();
    o["sender"] = t.sender;
    o["channel"] = t.channel;
    if (t.out_channel >= 0) o["out_channel"] = t.out_channel;
    return o;
}

json route_to_json(const Route& r) {
    json o = json::object();
    o["receiver_uuid"] = r.receiver_uuid;
    o["receiver_name"] = r.receiver_name;
    o["primary_sender_uuid"] = r.primary_sender_uuid;
    o["fallback_sender_uuids"] = r.fallback_sender_uuids;
    if (!r.effect_chains.empty()) {
        json chains = json::object();
        for (const auto& [key, chain] : r.effect_chains) {
            json c;
            chain.to_json(c);
            chains[key] = std::move(c);
        }
        o["effect_chains"] = std::move(chains);
    }
    if (!r.taps.empty()) {
        json taps = json::array();
        for (const auto& t : r.taps) taps.push_back(tap_to_json(t));
        o["taps"] = std::move(taps);
    }
    return o;
}

json binding_to_json(const HubConfig::MidiBinding& b) {
    json o = json::object();
    o["channel"] = b.channel;
    o["mode"] = b.mode;
    o["number"] = b.number;
    o["port"] = b.port;
    if (b.has_range) o["range"] = json::array({b.range_lo, b.range_hi});
    o["target"] = b.target;
    o["type"] = b.type;
    return o;
}

// The UUIDs of routes that carry no chains member, and of routes that carry neither taps form.
void routes_without_members(const json& doc, std::set<std::string>& keep_chains, std::set<std::string>& keep_taps) {
    const json* routes = member(doc, "routes");
    if (routes == nullptr || !routes->is_array()) return;
    for (const auto& r : *routes) {
        if (!r.is_object()) continue;
        auto uuid = r.find("receiver_uuid");
        if (uuid == r.end() || !uuid->is_string()) continue;
        const std::optional<std::string> receiver = canonical_uuid(uuid->get<std::string>());
        if (!receiver) continue;
        if (!r.contains("effect_chains")) keep_chains.insert(*receiver);
        if (!r.contains("taps") && !r.contains("sender_channels")) keep_taps.insert(*receiver);
    }
}

json record_tap_to_json(const HubConfig::RecordTapRef& t) {
    json o = json::object();
    o["uuid"] = t.uuid;
    o["channel"] = t.channel;
    o["out_channel"] = t.out_channel;
    if (!t.kind.empty()) o["kind"] = t.kind;
    if (!t.source_uuid.empty()) o["source_uuid"] = t.source_uuid;
    if (!t.fx_node_id.empty()) o["fx_node_id"] = t.fx_node_id;
    if (!t.path.empty()) o["path"] = t.path;
    return o;
}

}  // namespace

json node_levels_to_json(const std::map<std::string, HubConfig::NodeLevels>& all) {
    json doc = json::object();
    for (const auto& [node, levels] : all) {
        json o = levels_to_json(levels.own);
        if (!levels.sources.empty()) {
            json sources = json::object();
            for (const auto& [source, l] : levels.sources) sources[source] = levels_to_json(l);
            o["sources"] = std::move(sources);
        }
        doc[node] = std::move(o);
    }
    return doc;
}

json record_node_to_json(const HubConfig::RecordNode& n) {
    json o = json::object();
    o["node_id"] = n.node_id;
    o["pos_x"] = n.pos_x;
    o["pos_y"] = n.pos_y;
    o["label"] = n.label;
    o["session"] = n.session;
    o["base_path"] = n.base_path;
    json taps = json::array();
    for (const auto& t : n.taps) taps.push_back(record_tap_to_json(t));
    o["taps"] = std::move(taps);
    return o;
}

json record_profile_to_json(const HubConfig::RecordProfile& p) {
    return {{"name", p.name}, {"base_path", p.base_path}, {"session_default", p.session_default}};
}


bool parse_into(const json& document, std::vector<Route>& routes, std::string* message, DocumentSource source,
                std::vector<std::string>* skipped) {
    if (!document.is_object()) return fail(message, "root is not an object");
    auto version = document.find("version");
    if (version == document.end()) return fail(message, "missing 'version'");
    if (!version->is_number()) return fail(message, "'version' is not a number");
    // 1, as the hub writes it: 1.5 is no version this hub knows.
    if (!version->is_number_integer() || *version != 1) return fail(message, "unsupported schema version");
    auto list = document.find("routes");
    if (list == document.end()) return fail(message, "missing 'routes'");
    if (!list->is_array()) return fail(message, "'routes' is not an array");

    EntryFaults faults(source, skipped);
    std::vector<Route> fresh;
    fresh.reserve(list->size());  // grown one by one, it would hold up to twice as much, and copy it
    std::map<std::string, std::string> written_as;  // receiver UUID -> its text in the first route
    for (size_t i = 0; i < list->size(); ++i) {
        const std::string entry = entry_name("routes", i);
        Route route;
        const Read read = read_route((*list)[i], route, entry, faults, message);
        if (read == Read::refused) return false;
        if (read == Read::left_out) continue;
        const std::string& text = (*list)[i].at("receiver_uuid").get_ref<const std::string&>();
        auto [first, fresh_uuid] = written_as.emplace(route.receiver_uuid, text);
        if (!fresh_uuid) {
            // The same text twice is a damaged document; the same UUID in other case is one entry
            // too many, left out where entries may be.
            if (first->second == text) return fail(message, "duplicate receiver_uuid in routes");
            if (!faults.left_out(message, "duplicate receiver_uuid in routes", entry,
                                   "'receiver_uuid' names the receiver of an earlier route"))
                return false;
            continue;
        }
        fresh.push_back(std::move(route));
    }
    routes = std::move(fresh);
    return true;
}

std::string config_document_text(const json& document) {
    return document.dump(2, ' ', false, json::error_handler_t::replace);
}

// Each member of the document, in no particular order: visit(key, stamp, value) with the stamp of
// the section it is built from (0 for the small ones, built afresh every time) and a function that
// builds its value, or nothing when the document leaves it out.
template <typename Visit>
void HubConfig::Content::for_each_member(const Visit& visit) const {
    using Value = std::optional<json>;
    auto unless_empty = [](const auto& section, auto build) -> Value {
        if (section.empty()) return std::nullopt;
        return build(section);
    };
    auto list = [](const auto& items, auto item_to_json) {
        json list = json::array();
        for (const auto& item : items) list.push_back(item_to_json(item));
        return list;
    };
    visit("version", 0, [] { return Value(1); });
    visit("preferred_leader", 0, [this] { return preferred_leader_ ? Value(true) : std::nullopt; });
    visit(kEditedAtKey, 0, [this] { return edited_at_ != 0 ? Value(edited_at_) : std::nullopt; });
    visit("routes", routes_.stamp(), [&] { return Value(list(*routes_, route_to_json)); });
    visit("labels", labels_.stamp(), [&] { return unless_empty(*labels_, [](const auto& m) { return json(m); }); });
    visit("last_known_names", last_known_names_.stamp(),
          [&] { return unless_empty(*last_known_names_, [](const auto& m) { return json(m); }); });
    visit("node_levels", node_levels_.stamp(), [&] { return unless_empty(*node_levels_, node_levels_to_json); });
    visit("sender_addresses", sender_addresses_.stamp(), [&] {
        return unless_empty(*sender_addresses_, [](const auto& all) {
            json addresses = json::object();
            for (const auto& [uuid, a] : all) addresses[uuid] = a.ip + ":" + std::to_string(a.port);
            return addresses;
        });
    });
    visit("layout", layout_.stamp(), [&] {
        return unless_empty(*layout_, [](const auto& all) {
            json layout = json::object();
            for (const auto& [id, pos] : all) layout[id] = {{"x", pos.x}, {"y", pos.y}};
            return layout;
        });
    });
    visit("floating_fx", floating_fx_.stamp(), [&] {
        return unless_empty(*floating_fx_, [&](const auto& pool) {
            return list(pool, [](const EffectNode& node) {
                json o;
                node.to_json(o);
                return o;
            });
        });
    });
    visit("midi_bindings", midi_bindings_.stamp(),
          [&] { return unless_empty(*midi_bindings_, [&](const auto& all) { return list(all, binding_to_json); }); });
    visit("record_profiles", record_profiles_.stamp(), [&] {
        return unless_empty(*record_profiles_, [&](const auto& all) { return list(all, record_profile_to_json); });
    });
    visit("record_nodes", record_nodes_.stamp(),
          [&] { return unless_empty(*record_nodes_, [&](const auto& all) { return list(all, record_node_to_json); }); });
    visit("midi_ignore_list", midi_ignore_list_.stamp(),
          [&] { return unless_empty(*midi_ignore_list_, [](const std::string& text) { return json(text); }); });
    visit("midi_ports_activated", midi_ports_activated_.stamp(),
          [&] { return unless_empty(*midi_ports_activated_, [](const auto& m) { return json(m); }); });
    // Built whole for the document; the file builds it from each section's text (file_members_locked).
    visit(kEditTimesKey, 0, [&] { return unless_empty(edit_times(), entry_times_to_json); });
}

EntryVersions HubConfig::Content::entry_versions() const {
    EntryVersions v;
    v.sections.insert(kOperatorSections.begin(), kOperatorSections.end());
    v.times = edit_times();
    v.edited_at = edited_at_;
    auto& routes = v.entries["routes"];
    for (const Route& r : *routes_) routes[r.receiver_uuid] = entry_digest("routes", route_to_json(r));
    auto& labels = v.entries["labels"];
    for (const auto& [uuid, text] : *labels_) labels[uuid] = entry_digest("labels", json(text));
    auto& layout = v.entries["layout"];
    for (const auto& [id, pos] : *layout_) layout[id] = entry_digest("layout", json{{"x", pos.x}, {"y", pos.y}});
    auto& levels = v.entries["node_levels"];
    for (const auto& [node, held] : *node_levels_) {
        add_level_digests(levels, node, "", levels_to_json(held.own));
        for (const auto& [source, l] : held.sources) add_level_digests(levels, node, source, levels_to_json(l));
    }
    auto& floating = v.entries["floating_fx"];
    for (const EffectNode& node : *floating_fx_) {
        json o;
        node.to_json(o);
        floating[node.node_id] = entry_digest("floating_fx", o);
    }
    auto& profiles = v.entries["record_profiles"];
    for (const RecordProfile& p : *record_profiles_) profiles[p.name] = entry_digest("record_profiles", record_profile_to_json(p));
    auto& record_nodes = v.entries["record_nodes"];
    for (const RecordNode& n : *record_nodes_) record_nodes[n.node_id] = entry_digest("record_nodes", record_node_to_json(n));
    return v;
}

json HubConfig::Content::to_json() const {
    json doc = json::object();
    for_each_member([&](const char* key, uint64_t, const auto& build) {
        if (std::optional<json> value = build()) doc[key] = std::move(*value);
    });
    return doc;
}

json HubConfig::to_json() const {
    Lock lock(mutex_);
    return content_.to_json();
}

namespace {

// The file's record of whose replica it holds: {"hub": UUID, "generation": n}.
constexpr const char* kReplicaOfKey = "replica_of";
// The file's record of the copy kept aside as this hub gave way (HubConfig::last_set_aside).
constexpr const char* kSetAsideKey = "set_aside";

// When an operator last edited the configuration a document holds (HubConfig::edited_at); 0 when
// it says nothing of it.
uint64_t edited_at_of(const json& document) {
    const json* at = member(document, kEditedAtKey);
    return at != nullptr && at->is_number_unsigned() ? at->get<uint64_t>() : 0;
}

std::optional<HubConfig::ReplicaOrigin> replica_origin(const json& document) {
    const json* record = member(document, kReplicaOfKey);
    if (record == nullptr || !record->is_object()) return std::nullopt;
    const json* hub = member(*record, "hub");
    const json* generation = member(*record, "generation");
    if (hub == nullptr || !hub->is_string() || generation == nullptr || !generation->is_number_unsigned() ||
        generation->get<uint64_t>() > std::numeric_limits<uint32_t>::max())
        return std::nullopt;
    return HubConfig::ReplicaOrigin{hub->get<std::string>(), static_cast<uint32_t>(generation->get<uint64_t>())};
}

}  // namespace

bool HubConfig::load(const std::string& path) {
    // A file that must not be written: the store says so from the start, not at the first edit.
    if (load_file(path)) save();
    Lock lock(mutex_);
    return !unreadable_;
}

bool HubConfig::load_file(const std::string& path) {
    Lock lock(mutex_);
    path_ = path;
    // Readers copy only once this lock is released.
    ++content_.changes_;
    count_changes_locked();

    config_file::ReadResult file = config_file::read_whole(path);
    if (file.status == config_file::ReadStatus::unreadable) {
        // Whatever it holds is the operator's: writing over it would lose it for good.
        save_blocked_ = "it exists but could not be read (" + file.error + ")";
        unreadable_ = true;
        std::fprintf(stderr, "hub_config: cannot read %s (%s); it is left as it is and will not be overwritten\n",
                     path.c_str(), file.error.c_str());
        content_.routes_ = std::vector<Route>();
        return true;
    }
    if (file.status == config_file::ReadStatus::missing || file.text.empty()) {
        content_.routes_ = std::vector<Route>();
        return false;
    }

    auto quarantine = [&](const char* what, const std::string& reason) {
        std::string error;
        std::string moved = config_file::move_aside(path, static_cast<long long>(std::time(nullptr)), error);
        if (!moved.empty()) {
            std::fprintf(stderr, "hub_config: %s (%s); moved bad file to %s\n", what, reason.c_str(), moved.c_str());
        } else {
            save_blocked_ = "it is damaged and could not be moved aside (" + error + ")";
            std::fprintf(stderr,
                         "hub_config: %s (%s); could not move bad file aside (%s); it is left as it is and will "
                         "not be overwritten\n",
                         what, reason.c_str(), error.c_str());
        }
        content_.routes_ = std::vector<Route>();
        return !save_blocked_.empty();
    };

    json doc;
    try {
        doc = parse_json_within_nesting(file.text);
    } catch (const json::parse_error& e) {
        return quarantine("parse error", e.what());
    }
    std::vector<Route> routes;
    std::string message;
    std::vector<std::string> skipped;
    if (!parse_into(doc, routes, &message, DocumentSource::file, &skipped))
        return quarantine("validation failed", message);
    Sections s;
    if (!read_sections(doc, s, &message, DocumentSource::file, &skipped)) return quarantine("validation failed", message);
    bound_document(s, routes, DocumentSource::file, &skipped, &message);
    keep_within_bounds(s, routes, &skipped);
    if (!skipped.empty()) {
        // The next save leaves the skipped entries out of the file: they live on in a copy, one
        // for each text of the file, however often it is loaded before that save.
        std::string error;
        std::string copy = config_file::find_copy(path, file.text);
        if (copy.empty())
            copy = config_file::keep_copy(path, file.text, static_cast<long long>(std::time(nullptr)), error);
        if (copy.empty()) {
            save_blocked_ = "entries were skipped at load and no copy of the file could be kept (" + error + ")";
            copy = "nowhere (" + error + "); the file will not be overwritten";
        }
        for (const std::string& entry : skipped)
            std::fprintf(stderr, "hub_config: skipped %s; the file as loaded is kept as %s\n", entry.c_str(),
                         copy.c_str());
    }

    held_bytes_ = file.text.size();
    loaded_a_configuration_ = true;
    loaded_replica_of_ = replica_origin(doc);
    Content& c = content_;
    c.routes_ = std::move(routes);
    c.replica_of_ = loaded_replica_of_;
    c.edited_at_ = edited_at_of(doc);
    c.set_edit_times(read_entry_times(doc));
    c.preferred_leader_ = s.preferred_leader;
    c.labels_ = std::move(s.labels);
    c.last_known_names_ = std::move(s.last_known_names);
    c.node_levels_ = std::move(s.node_levels);
    c.sender_addresses_ = std::move(s.sender_addresses);
    c.layout_ = std::move(s.layout);
    c.floating_fx_ = std::move(s.floating_fx);
    c.midi_bindings_ = std::move(s.midi_bindings);
    c.midi_ports_activated_ = std::move(s.midi_ports_activated);
    c.midi_ignore_list_ = std::move(s.midi_ignore_list);
    c.record_profiles_ = std::move(s.record_profiles);
    c.record_nodes_ = std::move(s.record_nodes);
    read_set_aside_record_locked(doc);
    return !save_blocked_.empty();
}

namespace {

// What config_document_text writes of one member of a document, as it stands in the document:
// indented one step, without the comma or line break between members.
std::string member_text(const char* key, json value) {
    json document = json::object();
    document[key] = std::move(value);
    const std::string text = config_document_text(document);  // "{\n" member "\n}"
    return text.substr(2, text.size() - 4);
}

}  // namespace

// The file's "edit_times" member, from the text of each section's times, each built again only when
// that section's times changed: every edit changes one section's, and a section may hold thousands.
void HubConfig::add_edit_times_locked(const Content& content, FileMembers& file) {
    // Each section as it stands within the member, as config_document_text writes it: "    \"labels\":
    // {", a line of each entry's time, "    }". Written directly: a section may hold thousands.
    auto section_text = [](const char* section, const std::map<std::string, uint64_t>& times) {
        auto quoted = [](const std::string& text) {
            // Keys are UUIDs and ids, printable ASCII, almost always: written as they are.
            const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
                return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
            });
            return plain ? '"' + text + '"' : json(text).dump(-1, ' ', false, json::error_handler_t::replace);
        };
        std::string text = "    " + quoted(section) + ": {";
        for (const auto& [entry, at] : times) {
            text += text.back() == '{' ? "\n      " : ",\n      ";
            text += quoted(entry);
            text += ": ";
            text += std::to_string(at);
        }
        return text + "\n    }";
    };
    std::map<std::string, const std::string*> sections;  // by name: the member's keys in order
    for (size_t i = 0; i < content.edit_times_.size(); ++i) {
        const CopyOnWrite<std::map<std::string, uint64_t>>& times = content.edit_times_[i];
        if (times->empty()) continue;
        SectionText& kept = file_sections_[std::string(kEditTimesKey) + "/" + kOperatorSections[i]];
        if (kept.stamp != times.stamp()) {
            kept.text = section_text(kOperatorSections[i], *times);
            kept.stamp = times.stamp();
        }
        sections[kOperatorSections[i]] = &kept.text;
    }
    if (sections.empty()) return;
    std::string& member = file.built[kEditTimesKey];
    member = std::string("  \"") + kEditTimesKey + "\": {\n";
    for (const auto& [name, text] : sections) {
        if (member.back() != '\n') member += ",\n";
        member += *text;
    }
    member += "\n  }";
    file.by_key[kEditTimesKey] = &member;
}

HubConfig::FileMembers HubConfig::file_members_locked(const Content& content) {
    FileMembers file;
    content.for_each_member([&](const char* key, uint64_t stamp, const auto& build) {
        if (std::string_view(key) == kEditTimesKey) return add_edit_times_locked(content, file);
        if (stamp == 0) {
            if (std::optional<json> value = build())
                file.by_key[key] = &(file.built[key] = member_text(key, std::move(*value)));
            return;
        }
        // A section as it was at the last text keeps its text.
        SectionText& kept = file_sections_[key];
        if (kept.stamp != stamp) {
            std::optional<json> value = build();
            kept.text = value ? member_text(key, std::move(*value)) : std::string();
            kept.stamp = stamp;
        }
        if (!kept.text.empty()) file.by_key[key] = &kept.text;
    });
    if (content.replica_of_) {
        const json record = {{"hub", content.replica_of_->leader}, {"generation", content.replica_of_->generation}};
        file.by_key[kReplicaOfKey] = &(file.built[kReplicaOfKey] = member_text(kReplicaOfKey, record));
    }
    // This hub's own, as the pin and the MIDI set-up are: never served, sent or imported.
    std::optional<json> set_aside;
    {
        Lock lock(mutex_);
        set_aside = set_aside_record_locked();
    }
    if (set_aside)
        file.by_key[kSetAsideKey] = &(file.built[kSetAsideKey] = member_text(kSetAsideKey, std::move(*set_aside)));
    return file;
}

size_t HubConfig::FileMembers::bytes() const {
    size_t bytes = 4;  // "{\n" and "\n}"
    for (const auto& [key, text] : by_key) bytes += text->size();
    return bytes + 2 * (by_key.size() - 1);  // ",\n" between members
}

std::string HubConfig::FileMembers::text() const {
    std::string document;
    document.reserve(bytes());
    document += "{\n";
    for (const auto& [key, text] : by_key) {
        if (document.size() > 2) document += ",\n";
        document += *text;
    }
    document += "\n}";
    return document;
}

std::string HubConfig::file_text_locked(const Content& content) { return file_members_locked(content).text(); }

bool HubConfig::save() {
    std::lock_guard<std::mutex> edits(edit_mu_);
    Content held;
    {
        Lock lock(mutex_);
        if (path_.empty()) return false;
        if (!save_blocked_.empty()) {
            note_save_failed("not saving " + path_ + ": " + save_blocked_);
            return false;
        }
        // Built from a copy: the text of a large document takes a while, and readers wait for the lock.
        held = content_;
    }
    const std::string text = file_text_locked(held);
    held_bytes_ = text.size();
    return write_locked(text);
}

bool HubConfig::write_locked(const std::string& text) {
    const std::string path = this->path();
    Lock save_lock(g_save_mu);
    std::string error;
    if (!config_file::replace_atomically(path, text, error)) {
        note_save_failed("save failed: " + error);
        return false;
    }
    // Every write holds all that the store held when it was built, and no edit is held before
    // it is written: the file now holds everything.
    Lock lock(failure_mu_);
    if (failure_) {
        std::fprintf(stderr, "hub_config: saved %s again, after failing since %lld\n", path.c_str(),
                     static_cast<long long>(failure_->since));
        failure_.reset();
    }
    return true;
}

// Said once as a failure starts (and when its reason changes), not at every try while it lasts.
void HubConfig::note_save_failed(const std::string& why) {
    Lock lock(failure_mu_);
    if (failure_ && failure_->why == why) return;
    if (!failure_) failure_ = SaveFailure{static_cast<int64_t>(std::time(nullptr)), why};
    else failure_->why = why;
    std::fprintf(stderr, "hub_config: %s\n", why.c_str());
}

std::optional<HubConfig::SaveFailure> HubConfig::save_failure() const {
    Lock lock(failure_mu_);
    return failure_;
}

bool HubConfig::save_if_failed() {
    if (!save_failure()) return true;
    {
        Lock lock(mutex_);
        if (!save_blocked_.empty()) return false;
    }
    return save();
}

namespace {
thread_local std::optional<std::chrono::milliseconds> t_edit_may_wait;
}  // namespace

EditDeadline::EditDeadline(std::chrono::milliseconds may_wait) : outer_(t_edit_may_wait) {
    t_edit_may_wait = outer_ ? std::min(*outer_, may_wait) : may_wait;
}

EditDeadline::~EditDeadline() { t_edit_may_wait = outer_; }

HubConfig::Commit HubConfig::edit(const Edit& change, const Publish& publish, Scope scope) {
    PendingEdit mine;
    mine.change = &change;
    mine.publish = &publish;
    mine.scope = scope;
    if (t_edit_may_wait) mine.turn_by = std::chrono::steady_clock::now() + *t_edit_may_wait;
    std::unique_lock<std::mutex> queue(queue_mu_);
    queue_.push_back(&mine);
    // An edit that comes while a batch is made waits for it; the first of those to go on then
    // makes all that wait, its own among them.
    queue_cv_.wait(queue, [&] { return mine.done || !making_; });
    if (!mine.done) {
        std::vector<PendingEdit*> batch;
        batch.swap(queue_);
        making_ = true;
        queue.unlock();
        try {
            make_edits(batch);
        } catch (...) {
            for (PendingEdit* p : batch)
                if (!p->fault) p->fault = std::current_exception();
        }
        queue.lock();
        making_ = false;
        for (PendingEdit* p : batch) p->done = true;
        queue_cv_.notify_all();
    }
    if (mine.fault) std::rethrow_exception(mine.fault);
    return mine.commit;
}

size_t HubConfig::edits_waiting() const {
    std::lock_guard<std::mutex> queue(queue_mu_);
    return queue_.size();
}

void HubConfig::make_edits(const std::vector<PendingEdit*>& batch) {
    std::lock_guard<std::mutex> edits(edit_mu_);
    Content draft;
    std::string path;
    std::string blocked;
    {
        Lock lock(mutex_);
        path = path_;
        blocked = save_blocked_;
        draft = content_;
    }
    // An edit that changes nothing needs no write, unless what the store holds is not all on disk:
    // an edit answered as done leaves nothing the store holds unwritten.
    const bool unsaved_before = save_failure().has_value();
    size_t bytes = held_bytes_;
    std::vector<PendingEdit*> drafted;
    bool to_write = false;
    for (PendingEdit* p : batch) {
        // It waited too long behind the edits before it (its sender may have given up on it).
        if (p->turn_by && std::chrono::steady_clock::now() > *p->turn_by) {
            p->commit = {Outcome::waited_too_long};
            continue;
        }
        // Asked under the edit mutex: a hub that lets go of the lead waits for edits under way
        // (no_edit_under_way), and every later one finds it not leading.
        if (p->scope == Scope::shared && edit_gate_ && !edit_gate_()) {
            p->commit = {Outcome::not_leading};
            continue;
        }
        // Each on the draft as those before it left it; one that is refused leaves it as it was.
        Content trial = draft;
        const uint64_t edited_before = trial.edited_at_;
        // One time for the whole edit, which its making on the store takes again.
        trial.edit_moment_ = trial.next_edit_time();
        try {
            p->drafted = (*p->change)(trial);
        } catch (...) {
            p->fault = std::current_exception();
            p->drafted = Drafted::refused;
        }
        trial.edit_moment_.reset();
        if (p->drafted == Drafted::refused) continue;
        if (trial.edited_at_ != edited_before) p->edited_at = trial.edited_at_;
        p->written = !path.empty() && (p->drafted == Drafted::changed || unsaved_before);
        if (p->written && blocked.empty()) {
            // A document past the limit (an older hub may have written one) may shrink, never grow.
            const size_t size = file_members_locked(trial).bytes();
            if (size > kMaxConfigDocumentBytes && size >= bytes) {
                p->commit = {Outcome::too_large, size};
                continue;
            }
            bytes = size;
        }
        to_write = to_write || p->written;
        draft = std::move(trial);
        drafted.push_back(p);
    }
    bool wrote = true;
    if (to_write && !blocked.empty()) {
        note_save_failed("not saving " + path + ": " + blocked);
        wrote = false;
    } else if (to_write) {
        const std::string text = file_text_locked(draft);
        wrote = write_locked(text);
        if (wrote) held_bytes_ = text.size();
    }
    // Made and published in the order they came. When the write failed, none that needed it is
    // made, nor any after one that did (it was drafted on what was not made).
    bool after_a_write = false;
    bool rewrite = false;
    for (PendingEdit* p : drafted) {
        after_a_write = after_a_write || p->written;
        if (!wrote && after_a_write) {
            p->commit = {Outcome::unsaved};
            continue;
        }
        bool held = false;
        auto hold = [&] {
            held = true;
            if (p->edited_at && edit_observer_) edit_observer_(*p->edited_at);
            Lock lock(mutex_);
            // The store holds the times of the edit the file holds, not those of its second making.
            content_.edit_moment_ = p->edited_at;
            try {
                (void)(*p->change)(content_);
            } catch (...) {
                content_.edit_moment_.reset();
                content_.touched_.clear();
                throw;
            }
            content_.edit_moment_.reset();
            content_.touched_.clear();
            count_changes_locked();
        };
        try {
            if (*p->publish) (*p->publish)(hold);
            else hold();
        } catch (...) {
            p->fault = std::current_exception();
        }
        if (held) {
            p->commit = {p->drafted == Drafted::changed ? Outcome::saved : Outcome::unchanged};
            continue;
        }
        p->commit = {Outcome::refused};
        // The publisher refused it after it was written: the file takes what the store holds again.
        rewrite = rewrite || (p->written && p->drafted == Drafted::changed);
    }
    if (rewrite) {
        Content own;
        {
            Lock lock(mutex_);
            own = content_;
        }
        write_locked(file_text_locked(own));
    }
}

bool HubConfig::no_edit_under_way() {
    std::unique_lock<std::mutex> edits(edit_mu_, std::try_to_lock);
    return edits.owns_lock();
}

HubConfig::VersionedDocument HubConfig::to_json_versioned() const {
    Lock lock(mutex_);
    return {content_.to_json(), content_.generation_};
}

bool HubConfig::from_json(const json& document, std::string* message) {
    return import(document, message) == ImportResult::imported;
}

HubConfig::ImportResult HubConfig::import(const json& document, std::string* message, const Publish& publish,
                                          Commit* commit, LaterEdits later, EntrySet* edited_later) {
    return import_document(document, nullptr, message, publish, commit, later, edited_later);
}

HubConfig::ImportResult HubConfig::from_json_at(const json& document, uint32_t generation, std::string* message,
                                                const Publish& publish, Commit* commit, LaterEdits later,
                                                EntrySet* edited_later) {
    return import_document(document, &generation, message, publish, commit, later, edited_later);
}

namespace {

// A document to import, read and checked.
struct ImportDocument {
    std::vector<Route> routes;
    Sections sections;
    std::set<std::string> keep_chains, keep_taps;  // routes that name none: the store's are kept
    std::set<std::string> named;                   // the members the document names
    bool has(const char* key) const { return named.count(key) != 0; }
};

// `imported` when the document is one to import; `rejected` or `beyond_bound` (a section past its
// bound is refused as a route refuses one entry too many), with the reason in `message`.
HubConfig::ImportResult read_import(const json& document, ImportDocument& out, std::string* message) {
    using Result = HubConfig::ImportResult;
    if (!parse_into(document, out.routes, message)) return Result::rejected;
    bool past_bound = false;
    if (!read_sections(document, out.sections, message, DocumentSource::import, nullptr, &past_bound) ||
        !bound_document(out.sections, out.routes, DocumentSource::import, nullptr, message, &past_bound))
        return past_bound ? Result::beyond_bound : Result::rejected;
    routes_without_members(document, out.keep_chains, out.keep_taps);
    for (const auto& [key, value] : document.items()) out.named.insert(key);
    auto beyond = [message](size_t bound, const char* what) {
        if (message != nullptr) *message = bound_text(bound, what);
        return Result::beyond_bound;
    };
    if (out.has("labels") && out.sections.labels.size() > HubConfig::kMaxLabels)
        return beyond(HubConfig::kMaxLabels, "labels");
    if (out.has("layout") && out.sections.layout.size() > HubConfig::kMaxLayoutPositions)
        return beyond(HubConfig::kMaxLayoutPositions, "layout positions");
    return Result::imported;
}

}  // namespace

HubConfig::ImportResult HubConfig::import_document(const json& document, const uint32_t* expected_generation,
                                                   std::string* message, const Publish& publish, Commit* commit,
                                                   LaterEdits later, EntrySet* edited_later) {
    ImportDocument read;
    if (const ImportResult refused = read_import(document, read, message); refused != ImportResult::imported)
        return refused;
    // When the document says when its entries were edited, those the store edited later are
    // found on the draft, and the decision is kept for the store.
    std::optional<EntryVersions> incoming;
    if (later != LaterEdits::replace) {
        incoming = entry_versions(document);
        if (!incoming->dated()) incoming.reset();
    }
    std::optional<ImportDocument> merged;  // the document with the store's later entries kept
    EntrySet changed;                      // the entries the import changes, found on the draft

    ImportResult result = ImportResult::imported;
    std::string fault;
    bool drafted = false;
    const Commit done = edit(
        [&](Content& c) {
            // Decided on the draft: the generation of the store moves on meanwhile with what the
            // hub learns from its nodes.
            if (!drafted && expected_generation != nullptr && *expected_generation != c.generation_) {
                result = ImportResult::changed;
                return Drafted::refused;
            }
            const bool on_draft = !drafted;
            drafted = true;
            if (on_draft && incoming) {
                const EntrySet found = entries_edited_later_in(c.entry_versions(), *incoming);
                if (!found.empty() && later == LaterEdits::refuse) {
                    if (edited_later != nullptr) *edited_later = found;
                    result = ImportResult::edited_later;
                    return Drafted::refused;
                }
                if (!found.empty()) {
                    merged.emplace();
                    result = read_import(with_entries_of(document, c.to_json(), found), *merged, &fault);
                    if (result != ImportResult::imported) return Drafted::refused;
                    if (edited_later != nullptr) *edited_later = found;
                }
            }
            const ImportDocument& d = merged ? *merged : read;
            const Sections& s = d.sections;
            auto has = [&](const char* key) { return d.has(key); };
            std::vector<Route> routes = d.routes;
            for (auto& r : routes) {
                const bool chains = d.keep_chains.count(r.receiver_uuid) != 0;
                const bool taps = d.keep_taps.count(r.receiver_uuid) != 0;
                if (!chains && !taps) continue;
                if (const Route* old = c.find_route(r.receiver_uuid)) {
                    if (chains) r.effect_chains = old->effect_chains;
                    if (taps) r.taps = old->taps;
                }
            }
            // An import names in its layout only what the canvas draws once it is in.
            if (has("layout")) {
                const std::set<std::string> items =
                    canvas_item_ids(routes, has("floating_fx") ? s.floating_fx : *c.floating_fx_,
                                    has("record_nodes") ? s.record_nodes : *c.record_nodes_);
                if (std::optional<std::string> found = layout_fault(s.layout, items, *c.layout_)) {
                    fault = *found;
                    result = ImportResult::rejected;
                    return Drafted::refused;
                }
            }
            // Chains kept from the store for routes that name none count with the document's.
            // Measured on the draft alone: the store makes the same edit.
            if (on_draft) {
                if (auto grown = grown_past_bound(store_usage(*c.routes_, *c.floating_fx_),
                                                  store_usage(routes, has("floating_fx") ? s.floating_fx : *c.floating_fx_))) {
                    fault = *grown;
                    result = ImportResult::beyond_bound;
                    return Drafted::refused;
                }
            }
            const EntryVersions before = on_draft ? c.entry_versions() : EntryVersions{};
            c.routes_ = std::move(routes);
            if (has("labels")) c.labels_ = s.labels;
            if (has("layout")) c.layout_ = s.layout;
            if (has("floating_fx")) c.floating_fx_ = s.floating_fx;
            if (has("last_known_names")) c.last_known_names_ = s.last_known_names;
            if (has("node_levels")) c.node_levels_ = s.node_levels;
            if (has("sender_addresses")) c.sender_addresses_ = s.sender_addresses;
            if (has("midi_bindings")) c.midi_bindings_ = s.midi_bindings;
            if (has("midi_ports_activated")) c.midi_ports_activated_ = s.midi_ports_activated;
            if (has("midi_ignore_list")) c.midi_ignore_list_ = s.midi_ignore_list;
            if (has("record_profiles")) c.record_profiles_ = s.record_profiles;
            if (has("record_nodes")) c.record_nodes_ = s.record_nodes;
            c.drop_gone_positions();
            // Each entry the import changes is edited now.
            if (on_draft) changed = changed_entries(before, c.entry_versions());
            for (const auto& [section, entries] : changed)
                for (const std::string& entry : entries) c.touch(section, entry);
            c.edited();
            result = ImportResult::imported;
            return Drafted::changed;
        },
        publish);
    if (commit != nullptr) *commit = done;
    if ((result == ImportResult::rejected || result == ImportResult::beyond_bound) && message != nullptr) *message = fault;
    if (result == ImportResult::edited_later) return result;
    if (done.outcome == Outcome::too_large) return ImportResult::too_large;
    if (done.outcome == Outcome::unsaved) return ImportResult::unsaved;
    if (done.outcome == Outcome::not_leading) return ImportResult::not_leading;
    if (done.outcome == Outcome::waited_too_long) return ImportResult::waited_too_long;
    if (done.outcome == Outcome::refused && result == ImportResult::imported) return ImportResult::changed;
    return result;
}

bool HubConfig::apply_sync(const json& document, uint32_t /*generation*/, std::string* message) {
    return apply_replica(document, nullptr, false, message);
}

bool HubConfig::apply_leader_replica(const json& document, const ReplicaOrigin& origin, bool keep_what_gives_way,
                                     std::string* message) {
    return apply_replica(document, &origin, keep_what_gives_way, message);
}

bool HubConfig::loaded_file_may_hold_edits_beyond(const std::string& leader, uint32_t generation) const {
    Lock lock(mutex_);
    if (!loaded_a_configuration_) return false;
    return !loaded_replica_of_ || loaded_replica_of_->leader != leader || loaded_replica_of_->generation > generation;
}

bool HubConfig::apply_replica(const json& document, const ReplicaOrigin* origin, bool keep_what_gives_way,
                              std::string* message) {
    std::vector<Route> routes;
    std::vector<std::string> skipped;
    if (!parse_into(document, routes, message, DocumentSource::replica, &skipped)) return false;
    Sections s;
    if (!read_sections(document, s, message, DocumentSource::replica, &skipped)) return false;
    bound_document(s, routes, DocumentSource::replica, &skipped, message);
    keep_within_bounds(s, routes, &skipped);
    for (const std::string& entry : skipped)
        std::fprintf(stderr, "hub_config: skipped %s in the configuration from the leader\n", entry.c_str());

    Lock lock(mutex_);
    // A configuration no operator has edited holds nothing to keep.
    std::optional<Content> before;
    if (origin != nullptr && keep_what_gives_way && content_.edited_at() != 0) before = content_;
    Content& c = content_;
    c.routes_ = std::move(routes);
    c.labels_ = std::move(s.labels);
    c.layout_ = std::move(s.layout);
    c.floating_fx_ = std::move(s.floating_fx);
    c.last_known_names_ = std::move(s.last_known_names);
    c.node_levels_ = std::move(s.node_levels);
    c.sender_addresses_ = std::move(s.sender_addresses);
    c.record_profiles_ = std::move(s.record_profiles);
    c.record_nodes_ = std::move(s.record_nodes);
    c.edited_at_ = edited_at_of(document);
    c.set_edit_times(read_entry_times(document));
    c.replica_of_.reset();
    if (origin != nullptr) c.replica_of_ = *origin;
    ++c.changes_;
    count_changes_locked();
    if (before) set_aside_locked(*before, origin->leader);
    return true;
}

}  // namespace ks
