// Recording: "/api/record" turns a list of tracks into one record command per track, all of a
// start sharing one start time a little ahead so that every file begins on the same instant. GET
// lists the takes on the nodes: what the nodes' statuses say they record, merged with the starts
// and stops this hub sent, so that every page shows a take until it has stopped on every node,
// a take stopped from anywhere as stopped, and a hub that started while its nodes recorded the
// takes they run. "/api/record_profiles" and "/api/record_nodes" keep the recording set-up in the
// configuration store, which saves itself.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base/clock.h"
#include "common/base/utf8_text.h"
#include "common/wire/uuid_text.h"
#include "hub/api/api_conventions.h"
#include "hub/api/route_handlers.h"
#include "hub/hub_config.h"
#include "hub/hub_inventory.h"
#include "common/node/record_command.h"
#include "hub/hub_push.h"
#include "hub/store_bounds.h"

namespace ks {

namespace {

using json = nlohmann::json;

constexpr uint8_t kOpStart = 1;
constexpr uint8_t kOpStop = 2;
constexpr uint64_t kStartLeadNs = 400'000'000;  // time for every command to arrive before the start
// The record command carries channel + 1 in 16 bits.
constexpr int64_t kMaxRecordChannel = 65534;
// Starts and stops sent are kept for what the nodes say of them; past this many tracks the
// oldest are forgotten (starts never stopped of nodes that never report).
constexpr size_t kMaxAskedTracks = 4096;
// A node silent this long may record or not: its tracks are shown as not reporting.
constexpr int64_t kNotReportingNs = 2'000'000'000;
// A start the node does not list yet counts as starting, and a stop of a track it still lists as
// stopping, for this long after it was sent.
constexpr int64_t kSettleNs = 3'000'000'000;

const char* const kNotAnObject = "expected a JSON object";

// A string member that may be absent (then `fallback`); a present one of another type is refused.
struct TextRead {
    std::string value;
    std::optional<HttpResponse> refusal;
};

TextRead text_member(const json& object, const char* key, std::string fallback = {}) {
    const Member<std::string> m = string_member(object, key);
    if (auto refusal = wrong_type_refusal(m, key, "a string")) return {{}, refusal};
    return {m.ok() ? m.value : std::move(fallback), std::nullopt};
}

// One track of a request, read and checked before anything is sent.
struct RecordTrack {
    bool named = false;  // false: the track has no text "target_uuid" and gets an error entry
    std::string target_uuid;
    int32_t channel = -1;
    int32_t out_channel = -1;
    bool fx_tap = false;
    std::string source_uuid;
    std::string node_id;
    std::string tap;
    std::string path;
    std::optional<std::string> base_path;  // the track's own folder, when it names one
};

// "channel" and "out_channel": a JSON integer; a negative one, null or none means none. Any other
// value is refused (400) rather than taken as none, which would record the whole node.
struct ChannelRead {
    int32_t value = -1;
    std::optional<HttpResponse> refusal;
};

ChannelRead record_channel(const json& track, const char* key) {
    const json* value = find_member(track, key);
    if (value == nullptr || value->is_null()) return {};
    const Member<int64_t> m = integer_member(track, key);
    if (auto refusal = wrong_type_refusal(m, key, "an integer")) return {-1, refusal};
    if (m.value < 0) return {};
    if (m.value > kMaxRecordChannel) return {-1, error_answer(400, std::string(key) + " out of range")};
    return {static_cast<int32_t>(m.value), std::nullopt};
}

std::optional<HttpResponse> read_track(const json& element, RecordTrack& track) {
    const Member<std::string> target = string_member(element, "target_uuid");
    if (!target.ok()) return std::nullopt;  // not an object, no target, or not text: an error entry
    track.named = true;
    track.target_uuid = target.value;
    if (auto refusal = node_uuid_refusal(track.target_uuid, "target_uuid")) return refusal;

    const ChannelRead channel = record_channel(element, "channel");
    if (channel.refusal) return channel.refusal;
    const ChannelRead out_channel = record_channel(element, "out_channel");
    if (out_channel.refusal) return out_channel.refusal;
    track.channel = channel.value;
    track.out_channel = out_channel.value;

    TextRead tap_kind = text_member(element, "tap_kind");
    if (tap_kind.refusal) return tap_kind.refusal;
    const Member<bool> post_fx = bool_member(element, "post_fx");
    if (auto refusal = wrong_type_refusal(post_fx, "post_fx", "true or false")) return refusal;
    track.fx_tap = tap_kind.value == "postfx" || post_fx.or_default(false);

    for (auto [key, out] : {std::pair{"tap", &track.tap}, std::pair{"path", &track.path},
                            std::pair{"source_uuid", &track.source_uuid}, std::pair{"node_id", &track.node_id}}) {
        TextRead read = text_member(element, key);
        if (read.refusal) return read.refusal;
        *out = std::move(read.value);
    }
    // Only an effect tap names the chain and node it records.
    if (!track.fx_tap) {
        track.source_uuid.clear();
        track.node_id.clear();
    } else if (!track.source_uuid.empty()) {
        if (auto refusal = node_uuid_refusal(track.source_uuid, "source_uuid")) return refusal;
    }
    if (element.contains("base_path")) {
        TextRead base = text_member(element, "base_path");
        if (base.refusal) return base.refusal;
        track.base_path = std::move(base.value);
    }
    return std::nullopt;
}

std::string tap_label(const RecordTrack& track) {
    if (!track.tap.empty()) return track.tap;
    if (track.fx_tap) return "fx";
    if (track.channel >= 0) return "ch" + std::to_string(track.channel + 1);
    return "mix";
}

std::string node_label(const HubInventory& inventory, const std::string& uuid) {
    EndpointRecord record;
    if (inventory.find(uuid, &record) && !record.name.empty()) return record.name;
    return uuid;
}

// A name from the request made into one path part: separators and control characters become
// '_', and a name of dots alone ("..") is no longer one, so it can never leave its folder.
std::string path_part(const std::string& name, bool spaces_too) {
    std::string part = replace_control_chars(name, '_');
    for (char& c : part)
        if (c == '/' || c == '\\' || (spaces_too && c == ' ')) c = '_';
    if (part.find_first_not_of('.') == std::string::npos)
        for (char& c : part) c = '_';
    return part;
}

// <folder>/<session>/<node>_<tap>_<start>.wav, on the recording machine (which decides whether
// the folder may be written to).
std::string built_path(std::string folder, const std::string& session, const std::string& node,
                       const std::string& tap, uint64_t start_ns) {
    if (folder.empty()) folder = ".";
    if (folder.back() != '/') folder += '/';
    return folder + path_part(session.empty() ? "session" : session, false) + "/" + path_part(node, true) + "_" +
           path_part(tap, false) + "_" + std::to_string(start_ns) + ".wav";
}

// The request's tracks: the "tracks" array, or else (without "tracks") the body itself as the one
// track; nothing for "tracks" of another kind, which is refused.
const json* track_list(const json& body, json& single) {
    auto it = body.find("tracks");
    if (it != body.end()) return it->is_array() ? &*it : nullptr;
    single = json::array({body});
    return &single;
}

// One recording a node runs: the same recording as long as these match (what a stop names).
bool same_recording(const RecordTrack& a, const RecordTrack& b) {
    return a.target_uuid == b.target_uuid && a.channel == b.channel && a.out_channel == b.out_channel &&
           a.fx_tap == b.fx_tap && a.source_uuid == b.source_uuid && a.node_id == b.node_id;
}

// A running track as a stop request names it, with the tap and file it records to.
json running_track_json(const RecordTrack& track, const std::string& tap, const std::string& path) {
    json t = {{"target_uuid", track.target_uuid}, {"channel", track.channel}, {"out_channel", track.out_channel},
              {"tap", tap}, {"path", path}};
    if (track.fx_tap) {
        t["tap_kind"] = "postfx";
        t["source_uuid"] = track.source_uuid;
        t["node_id"] = track.node_id;
    }
    return t;
}

// The track a node's status lists, as a request names it.
RecordTrack reported_track(const std::string& node, const KSRecording& r) {
    RecordTrack t;
    t.named = true;
    t.target_uuid = node;
    t.channel = static_cast<int32_t>(r.channel) - 1;
    t.out_channel = static_cast<int32_t>(r.out_channel) - 1;
    t.fx_tap = r.fx_tap;
    if (r.fx_tap) {
        t.source_uuid = r.source == KSPackedUuid{} ? std::string() : uuid_text_from_packed(r.source);
        t.node_id = r.node_id;
    }
    t.tap = r.tap;
    t.path = r.path;
    return t;
}

// The recorder a track takes on its node of `role` (record_slot), with the node: one take at a
// time records in each.
std::string slot_key(uint8_t role, const RecordTrack& t) {
    auto wire_channel = [](int32_t channel) { return static_cast<uint16_t>(channel < 0 ? 0 : channel + 1); };
    KSRecording r;
    r.channel = wire_channel(t.channel);
    r.out_channel = wire_channel(t.out_channel);
    r.fx_tap = t.fx_tap;
    if (t.fx_tap && !t.source_uuid.empty()) r.source = pack_uuid_prefix(t.source_uuid);
    r.node_id = t.node_id;
    return t.target_uuid + " " + record_slot(static_cast<KSRole>(role), r);
}

// The takes on the nodes. Each node's status lists what it records; this hub adds what it asked:
// the starts it sent (a node lists a track once its recorder runs) and the stops (a node lists
// the track until its file is closed). A track shows in one of five states:
//   "starting"       sent, not yet listed by its node (for kSettleNs)
//   "recording"      listed by its node
//   "failed"         its node names its file among the tracks that could not start or stopped (a
//                    full disk, a refused folder, a recorder busy with another take), with the
//                    node's "reason": listed, it holds the take until a stop closes it; not
//                    listed, it stays for kSettleNs as a start does
//   "stopping"       listed by its node after a stop was sent (for kSettleNs; later "recording")
//   "not_reporting"  its node has sent no status for kNotReportingNs: it may record or not,
//                    whatever was asked, so the take stays shown until the node says
// A track leaves when its node reports without it (stopped, or never started: the node's failures
// say why) and when its node leaves the inventory. A node records one take at a time in each of
// its recorders, so a track holds its recorder while it starts, records, fails there or its node
// is silent before a stop: a start of another take there is refused, naming the take that holds
// it, and so is a stop that names another file than the one written there. Connection threads share one
// book: its mutex is held to change it, to check starts and stops against it, or to list, never
// while sending.
class TakeBook {
public:
    struct Asked {
        RecordTrack track;  // with the tap and path sent
        std::string session;
        uint64_t start_ns = 0;
        int64_t sent_ns = 0;  // when the start was sent (steady clock); 0: a track learned from a node
        int64_t stop_ns = 0;  // when a stop was sent; 0: none
    };

    // A track of a take as things stand.
    struct Shown {
        size_t place = 0;  // the order tracks were started in, those learned from the nodes after them
        uint64_t start_ns = 0;
        std::string session;
        RecordTrack track;
        std::string state;
        std::string reason;  // why it failed, as its node says
        bool listed = false;  // its node lists it
        bool stop_sent = false;
        uint8_t role = 0;     // its node's
    };

    // What a start or stop of `track` on a node of `role` meets in its recorder: the take there,
    // if any.
    struct Request {
        RecordTrack track;
        uint8_t role = 0;
        bool known = false;  // the node is known: nothing is checked for one that is not
    };

    // Takes the recorders of `starts` for the take `start` (session, start time) and books them as
    // sent now, unless another take holds them: each refused one gets the track that holds its
    // recorder. (Two tracks of one take for one recorder are the node's to refuse.)
    std::vector<std::optional<Shown>> claim(const std::vector<Request>& starts, const Asked& start,
                                            const std::vector<HubInventory::NodeRecordings>& nodes, int64_t now) {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::map<std::string, Shown> holders = holders_locked(nodes, now);
        std::vector<std::optional<Shown>> refused;
        for (const Request& r : starts) {
            const std::string key = slot_key(r.role, r.track);
            if (auto it = holders.find(key); r.known && it != holders.end()) {
                refused.push_back(it->second);
                continue;
            }
            refused.push_back(std::nullopt);
            forget_locked(r.track);  // a track started again replaces what was asked of it before
            Asked asked = start;
            asked.track = r.track;
            asked.sent_ns = now;
            asked_.push_back(asked);
        }
        if (asked_.size() > kMaxAskedTracks)
            asked_.erase(asked_.begin(), asked_.begin() + static_cast<long>(asked_.size() - kMaxAskedTracks));
        return refused;
    }

    // A start claimed but not sent: it is not booked.
    void unclaim(const RecordTrack& track, uint64_t start_ns) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::erase_if(asked_, [&](const Asked& a) {
            return a.sent_ns != 0 && a.start_ns == start_ns && same_recording(a.track, track);
        });
    }

    // The track holding the recorder that a stop of `r` addresses, when it writes another file
    // than the one the stop names (a stop that names none ends what records there).
    std::optional<Shown> other_take(const Request& r, const std::vector<HubInventory::NodeRecordings>& nodes,
                                    int64_t now) {
        if (r.track.path.empty() || !r.known) return std::nullopt;
        std::lock_guard<std::mutex> lock(mutex_);
        const std::map<std::string, Shown> holders = holders_locked(nodes, now);
        auto it = holders.find(slot_key(r.role, r.track));
        if (it == holders.end() || it->second.track.path == r.track.path) return std::nullopt;
        return it->second;
    }

    void stop_sent(const RecordTrack& track, int64_t now) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Asked& a : asked_)
            if (same_recording(a.track, track)) {
                a.stop_ns = now;
                return;
            }
        asked_.push_back({track, {}, 0, 0, now});
    }

    json list(const std::vector<HubInventory::NodeRecordings>& nodes, int64_t now) {
        std::vector<Shown> shown;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            shown = current_locked(nodes, now);
        }
        // (start, session) -> its tracks, each with its place.
        std::map<std::pair<uint64_t, std::string>, std::vector<std::pair<size_t, json>>> takes;
        for (const Shown& s : shown) {
            json t = running_track_json(s.track, s.track.tap, s.track.path);
            t["state"] = s.state;
            if (s.state == "failed") t["reason"] = s.reason;
            takes[{s.start_ns, s.session}].emplace_back(s.place, std::move(t));
        }
        json list = json::array();
        for (auto& [key, placed] : takes) {
            std::sort(placed.begin(), placed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            json tracks = json::array();
            for (auto& [place, track] : placed) tracks.push_back(std::move(track));
            list.push_back({{"session", key.second}, {"start_unix_ns", key.first}, {"tracks", std::move(tracks)}});
        }
        return {{"takes", std::move(list)}};
    }

private:
    // Every track shown now; what was asked and is no longer to be shown is forgotten.
    std::vector<Shown> current_locked(const std::vector<HubInventory::NodeRecordings>& nodes, int64_t now) {
        std::vector<Shown> shown;
        size_t learned = 0;
        // The failure `node` reports of the file `t` writes, or null.
        auto failure_of = [](const HubInventory::NodeRecordings& node, const RecordTrack& t) -> const KSRecordFailure* {
            for (const KSRecordFailure& f : node.failures)
                if (f.path == t.path) return &f;
            return nullptr;
        };
        // `state` as given; a track whose node reports its file failed shows "failed" instead of
        // "recording" or "starting", and says why.
        auto add = [&](size_t place, uint64_t start_ns, const std::string& session, const RecordTrack& t,
                       const char* state, const HubInventory::NodeRecordings& node, bool listed, bool stop_sent) {
            const KSRecordFailure* failure = failure_of(node, t);
            const bool failed = failure != nullptr && (std::string_view(state) == "recording" ||
                                                       std::string_view(state) == "starting");
            shown.push_back({place, start_ns, session, t, failed ? "failed" : state, failed ? failure->reason : "",
                             listed, stop_sent, node.role});
        };
        auto reporting = [now](const HubInventory::NodeRecordings& n) {
            return n.last_status != 0 && now - n.last_status <= kNotReportingNs;
        };
        std::vector<bool> listed(asked_.size(), false);
        for (const HubInventory::NodeRecordings& node : nodes) {
            for (const KSRecording& r : node.recordings) {
                const RecordTrack t = reported_track(node.uuid, r);
                size_t place = asked_.size() + learned++;
                for (size_t i = 0; i < asked_.size() && place >= asked_.size(); ++i)
                    if (same_recording(asked_[i].track, t)) {
                        listed[i] = true;
                        place = i;
                    }
                const Asked* asked = place < asked_.size() ? &asked_[place] : nullptr;
                const bool stop_sent = asked != nullptr && asked->stop_ns != 0;
                const bool stopping = stop_sent && now - asked->stop_ns < kSettleNs;
                add(place, r.start_unix_ns, r.session, t,
                    !reporting(node) ? "not_reporting" : stopping ? "stopping" : "recording", node, true, stop_sent);
            }
        }
        std::unordered_map<std::string, const HubInventory::NodeRecordings*> node_of;
        for (const HubInventory::NodeRecordings& node : nodes) node_of.emplace(node.uuid, &node);
        std::vector<Asked> kept;
        for (size_t i = 0; i < asked_.size(); ++i) {
            const Asked& a = asked_[i];
            if (listed[i]) {
                kept.push_back(a);
                continue;
            }
            auto found = node_of.find(a.track.target_uuid);
            if (found == node_of.end()) continue;  // the node has left: nothing can be known of it
            const HubInventory::NodeRecordings* node = found->second;
            const char* state = nullptr;
            if (!reporting(*node)) state = "not_reporting";
            else if (node->more) state = a.stop_ns != 0 ? "stopping" : "recording";  // its list is cut short
            else if (a.stop_ns == 0 && a.sent_ns != 0 && now - a.sent_ns < kSettleNs) state = "starting";
            if (state == nullptr) continue;  // stopped, or never started
            kept.push_back(a);
            // A stop of a track learned from a node names no take: it shows while the node lists it.
            if (a.sent_ns != 0) add(i, a.start_ns, a.session, a.track, state, *node, false, a.stop_ns != 0);
        }
        asked_ = std::move(kept);
        return shown;
    }

    // The tracks that hold their recorders, by slot_key.
    std::map<std::string, Shown> holders_locked(const std::vector<HubInventory::NodeRecordings>& nodes, int64_t now) {
        std::map<std::string, Shown> holders;
        for (Shown& s : current_locked(nodes, now)) {
            const bool holds = s.state == "recording" || s.state == "starting" || (s.state == "failed" && s.listed) ||
                               (s.state == "not_reporting" && !s.stop_sent);
            if (holds) holders.emplace(slot_key(s.role, s.track), std::move(s));
        }
        return holders;
    }

    void forget_locked(const RecordTrack& track) {
        std::erase_if(asked_, [&](const Asked& a) { return same_recording(a.track, track); });
    }

    std::mutex mutex_;
    std::vector<Asked> asked_;
};

// The named tracks of a request as they are sent: each with its tap and, for a start without a
// path of its own, the file built for it; on a node known or not.
std::vector<TakeBook::Request> named_requests(const std::vector<RecordTrack>& tracks, const HubInventory& inventory,
                                              bool start, const std::string& session, const std::string& base_path,
                                              uint64_t start_ns) {
    std::vector<TakeBook::Request> requests;
    for (const RecordTrack& track : tracks) {
        if (!track.named) continue;
        TakeBook::Request r{track};
        EndpointRecord node;
        r.known = inventory.find(track.target_uuid, &node);
        r.role = node.role;
        r.track.tap = tap_label(track);
        if (r.track.path.empty() && start)
            r.track.path = built_path(track.base_path.value_or(base_path), session,
                                      node_label(inventory, track.target_uuid), r.track.tap, start_ns);
        requests.push_back(std::move(r));
    }
    return requests;
}

// Why a start is not sent to the node `uuid` (shown as `node`); empty when it reports.
std::string unheard_text(const HubInventory& inventory, const std::string& uuid, const std::string& node) {
    if (!inventory.find(uuid, nullptr)) return "not sent: this hub does not know the node " + uuid;
    return not_reporting_text(inventory, uuid, node, "the start");
}

// Why a track is not started or stopped: its recorder holds the take `holder` of the node `node`.
std::string holder_text(const std::string& node, const TakeBook::Shown& holder) {
    std::string text = node + " records the take \"" + holder.session + "\" there (" + holder.track.path + ")";
    if (holder.state == "not_reporting") text += ", as far as is known: its node is not reporting";
    return text;
}

}  // namespace

HttpHandler make_record_handler(const HubHA& ha, const HubInventory& inventory, const UdpSocket& control) {
    auto book = std::make_shared<TakeBook>();
    return [&ha, &inventory, &control, book](const HttpRequest& req) {
        if (req.method == "GET") return json_answer(200, book->list(inventory.recordings(), inventory.now_ns()));
        if (auto refusal = refuse_on_standby(ha, StandbyText::control)) return *refusal;
        ParsedBody body = parse_json_body(req);
        if (body.error) return *body.error;
        if (!body.value.is_object()) return error_answer(400, kNotAnObject);

        TextRead action = text_member(body.value, "action", "start");
        if (action.refusal) return *action.refusal;
        TextRead session = text_member(body.value, "session");
        if (session.refusal) return *session.refusal;
        TextRead base_path = text_member(body.value, "base_path");
        if (base_path.refusal) return *base_path.refusal;

        json single;
        const json* listed = track_list(body.value, single);
        if (listed == nullptr) return error_answer(400, "\"tracks\" must be a list");
        const json& elements = *listed;
        // Every track is checked before the first command goes out: a refused request sends nothing.
        std::vector<RecordTrack> tracks(elements.size());
        for (size_t i = 0; i < elements.size(); ++i)
            if (auto refusal = read_track(elements[i], tracks[i])) return *refusal;

        const uint8_t op = action.value == "stop" ? kOpStop : kOpStart;
        const uint64_t start_ns = op == kOpStart ? unix_now_ns() + kStartLeadNs : 0;
        const std::vector<TakeBook::Request> requests =
            named_requests(tracks, inventory, op == kOpStart, session.value, base_path.value, start_ns);
        std::vector<std::optional<TakeBook::Shown>> held(requests.size());
        if (op == kOpStart)
            held = book->claim(requests, {{}, session.value, start_ns, 0, 0}, inventory.recordings(), inventory.now_ns());
        else
            for (size_t i = 0; i < requests.size(); ++i)
                held[i] = book->other_take(requests[i], inventory.recordings(), inventory.now_ns());

        json results = json::array();
        int sent = 0;
        size_t next = 0;
        for (const RecordTrack& track : tracks) {
            if (!track.named) {
                results.push_back({{"error", "missing target_uuid"}});
                continue;
            }
            const TakeBook::Request& r = requests[next];
            const std::optional<TakeBook::Shown>& holder = held[next++];
            const std::string node = node_label(inventory, track.target_uuid);
            auto refused = [&](const std::string& why) {
                results.push_back({{"error", why},
                                   {"path", r.track.path},
                                   {"sent", false},
                                   {"tap", r.track.tap},
                                   {"target_uuid", track.target_uuid}});
            };
            if (holder) {
                const std::string why = holder_text(node, *holder);
                refused(op == kOpStart ? "busy: " + why : "not stopped: " + why + ", not this file");
                continue;
            }
            // A stop still goes out: a node that hears this hub without being heard stops all the same.
            if (op == kOpStart) {
                if (const std::string why = unheard_text(inventory, track.target_uuid, node); !why.empty()) {
                    book->unclaim(r.track, start_ns);
                    refused(why);
                    continue;
                }
            }
            const bool ok = push_record(control, inventory, track.target_uuid, track.channel, track.out_channel, op,
                                        start_ns, r.track.path, session.value, node,
                                        r.track.tap, track.fx_tap ? 1 : 0, track.source_uuid, track.node_id);
            if (ok) ++sent;
            if (ok && op == kOpStop) book->stop_sent(r.track, inventory.now_ns());
            if (!ok && op == kOpStart) book->unclaim(r.track, start_ns);
            results.push_back({{"path", r.track.path}, {"sent", ok}, {"tap", r.track.tap}, {"target_uuid", track.target_uuid}});
        }
        return json_answer(200, {{"action", action.value},
                                 {"ok", sent > 0},
                                 {"results", std::move(results)},
                                 {"sent", sent},
                                 {"start_unix_ns", start_ns}});
    };
}

// ---- Recording profiles and record nodes.

namespace {

// A number member (default 0.0); another type is refused.
std::optional<HttpResponse> read_number(const json& object, const char* key, double& out) {
    const Member<double> m = number_member(object, key);
    if (auto refusal = wrong_type_refusal(m, key, "a number")) return refusal;
    out = m.or_default(0.0);
    return std::nullopt;
}

// A tap's channel: an integer 0..31, or -1 for the whole node (the default). A number with a
// fraction or an exponent (2.5, 2.0) is refused: it would be kept as another channel.
std::optional<HttpResponse> read_tap_channel(const json& tap, const char* key, int32_t& out) {
    const Member<int64_t> m = integer_member(tap, key);
    if (auto refusal = wrong_type_refusal(m, key, "an integer")) return refusal;
    if (!m.ok()) return std::nullopt;
    if (m.value < -1 || m.value > kMaxNodeChannel) return error_answer(400, "\"" + std::string(key) + "\" out of range");
    out = static_cast<int32_t>(m.value);
    return std::nullopt;
}

std::optional<HttpResponse> read_record_tap(const json& element, std::optional<HubConfig::RecordTapRef>& out) {
    if (!element.is_object()) return error_answer(400, "\"taps\" must be a list of objects");
    if (!element.contains("uuid")) return std::nullopt;  // skipped
    HubConfig::RecordTapRef tap;
    for (auto [key, field] : {std::pair{"uuid", &tap.uuid}, std::pair{"kind", &tap.kind},
                              std::pair{"source_uuid", &tap.source_uuid}, std::pair{"fx_node_id", &tap.fx_node_id},
                              std::pair{"path", &tap.path}}) {
        TextRead read = text_member(element, key);
        if (read.refusal) return read.refusal;
        *field = std::move(read.value);
    }
    if (auto refusal = read_tap_channel(element, "channel", tap.channel)) return refusal;
    if (auto refusal = read_tap_channel(element, "out_channel", tap.out_channel)) return refusal;
    for (auto [key, field] : {std::pair{"uuid", &tap.uuid}, std::pair{"source_uuid", &tap.source_uuid}})
        if (!field->empty())
            if (auto refusal = node_uuid_refusal(*field, key)) return refusal;
    if (!tap.uuid.empty()) out = std::move(tap);
    return std::nullopt;
}

std::optional<HttpResponse> read_record_node(const json& body, HubConfig::RecordNode& node) {
    if (auto refusal = read_number(body, "pos_x", node.pos_x)) return refusal;
    if (auto refusal = read_number(body, "pos_y", node.pos_y)) return refusal;
    if (!canvas_position_ok(node.pos_x, node.pos_y)) return error_answer(400, canvas_limit_text("pos_x and pos_y"));
    for (auto [key, field] : {std::pair{"label", &node.label}, std::pair{"session", &node.session},
                              std::pair{"base_path", &node.base_path}}) {
        TextRead read = text_member(body, key);
        if (read.refusal) return read.refusal;
        *field = std::move(read.value);
    }
    auto taps = body.find("taps");
    if (taps == body.end()) return std::nullopt;
    if (!taps->is_array()) return error_answer(400, "\"taps\" must be a list");
    for (const json& element : *taps) {
        std::optional<HubConfig::RecordTapRef> tap;
        if (auto refusal = read_record_tap(element, tap)) return refusal;
        if (tap) node.taps.push_back(std::move(*tap));
    }
    return std::nullopt;
}

// 413 when the record node would take the record nodes or their taps past what the store keeps.
std::optional<HttpResponse> record_node_count_refusal(const HubConfig::Content& content, const HubConfig::RecordNode& node) {
    size_t taps_before = 0, taps_after = node.taps.size();
    bool known = false;
    const std::vector<HubConfig::RecordNode>& all = content.record_nodes();
    for (const HubConfig::RecordNode& n : all) {
        taps_before += n.taps.size();
        if (n.node_id == node.node_id) known = true;
        else taps_after += n.taps.size();
    }
    if (!known && all.size() >= kMaxRecordNodes) return error_answer(413, bound_text(kMaxRecordNodes, "record nodes"));
    if (taps_after > kMaxRecordTaps && taps_after > taps_before)
        return error_answer(413, bound_text(kMaxRecordTaps, "taps of record nodes"));
    return std::nullopt;
}

// What the two set-up routes share: GET lists (a standby too), POST and DELETE change the store on
// the leader only, after the key member ("name" or "node_id") was read. `read` reads the entry a
// POST puts (the 400 answer when it cannot); `room` answers 413 when the content has no room for
// it; `remove` and `put` change a content.
template <typename Entry>
struct SetupRoute {
    const char* key;
    std::function<json()> list;
    std::function<std::optional<HttpResponse>(const std::string& key, const json& body, Entry& entry)> read;
    std::function<std::optional<HttpResponse>(const HubConfig::Content& content, const Entry& entry)> room;
    std::function<bool(HubConfig::Content& content, const std::string& key)> remove;
    std::function<void(HubConfig::Content& content, const Entry& entry)> put;
};

template <typename Entry>
HttpHandler make_setup_handler(const HubHA& ha, HubConfig& config, SetupRoute<Entry> route) {
    return [&ha, &config, route = std::move(route)](const HttpRequest& req) {
        if (req.method == "GET") return json_answer(200, route.list());
        if (auto refusal = refuse_on_standby(ha, StandbyText::control)) return *refusal;
        ParsedBody body = parse_json_body(req);
        if (body.error) return *body.error;
        if (!body.value.is_object()) return error_answer(400, kNotAnObject);
        TextRead key = text_member(body.value, route.key);
        if (key.refusal) return *key.refusal;
        if (key.value.empty()) return error_answer(400, std::string("missing ") + route.key);
        json answer = {{"ok", true}};
        std::optional<HttpResponse> refusal;
        HubConfig::Commit done;
        if (req.method == "DELETE") {
            bool removed = false;
            done = config.edit([&](HubConfig::Content& c) {
                removed = route.remove(c, key.value);
                return removed ? HubConfig::Drafted::changed : HubConfig::Drafted::unchanged;
            });
            answer["removed"] = removed;
        } else {
            Entry entry;
            if (auto unread = route.read(key.value, body.value, entry)) return *unread;
            done = config.edit([&](HubConfig::Content& c) {
                if ((refusal = route.room(c, entry))) return HubConfig::Drafted::refused;
                route.put(c, entry);
                return HubConfig::Drafted::changed;
            });
        }
        if (auto refused = commit_refusal(done, refusal)) return *refused;
        return json_answer(200, answer);
    };
}

}  // namespace

HttpHandler make_record_profiles_handler(const HubHA& ha, HubConfig& config) {
    SetupRoute<HubConfig::RecordProfile> route;
    route.key = "name";
    route.list = [&config] {
        json list = json::array();
        for (const auto& p : config.all_record_profiles()) list.push_back(record_profile_to_json(p));
        return list;
    };
    route.read = [](const std::string& name, const json& body,
                    HubConfig::RecordProfile& profile) -> std::optional<HttpResponse> {
        profile.name = name;
        TextRead base = text_member(body, "base_path");
        if (base.refusal) return base.refusal;
        TextRead session = text_member(body, "session_default");
        if (session.refusal) return session.refusal;
        if (base.value.empty()) return error_answer(400, "missing base_path");
        profile.base_path = std::move(base.value);
        profile.session_default = std::move(session.value);
        if (auto fault = record_profile_text_fault(profile)) return error_answer(400, *fault);
        return std::nullopt;
    };
    route.room = [](const HubConfig::Content& c, const HubConfig::RecordProfile& profile) -> std::optional<HttpResponse> {
        const std::vector<HubConfig::RecordProfile>& all = c.record_profiles();
        const bool known = std::any_of(all.begin(), all.end(), [&](const HubConfig::RecordProfile& p) { return p.name == profile.name; });
        if (!known && all.size() >= kMaxRecordProfiles)
            return error_answer(413, bound_text(kMaxRecordProfiles, "recording profiles"));
        return std::nullopt;
    };
    route.remove = [](HubConfig::Content& c, const std::string& name) { return c.remove_record_profile(name); };
    route.put = [](HubConfig::Content& c, const HubConfig::RecordProfile& profile) { c.put_record_profile(profile); };
    return make_setup_handler(ha, config, std::move(route));
}

HttpHandler make_record_nodes_handler(const HubHA& ha, HubConfig& config) {
    SetupRoute<HubConfig::RecordNode> route;
    route.key = "node_id";
    route.list = [&config] {
        json list = json::array();
        for (const auto& n : config.all_record_nodes()) list.push_back(record_node_to_json(n));
        return list;
    };
    route.read = [](const std::string& id, const json& body, HubConfig::RecordNode& node) -> std::optional<HttpResponse> {
        if (auto refusal = node_id_length_refusal(id)) return refusal;
        node.node_id = id;
        if (auto refusal = read_record_node(body, node)) return refusal;
        if (auto fault = record_node_text_fault(node)) return error_answer(400, *fault);
        return std::nullopt;
    };
    route.room = [](const HubConfig::Content& c, const HubConfig::RecordNode& node) {
        return record_node_count_refusal(c, node);
    };
    route.remove = [](HubConfig::Content& c, const std::string& id) { return c.remove_record_node(id); };
    route.put = [](HubConfig::Content& c, const HubConfig::RecordNode& node) { c.put_record_node(node); };
    return make_setup_handler(ha, config, std::move(route));
}

}  // namespace ks
