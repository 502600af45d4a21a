#pragma once
// The handlers behind register_hub_routes, one maker per route. Each handler holds plain
// references to the hub's long-lived objects and owns nothing; the method test is done by the
// server (each is registered for its methods only).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/net/http_client.h"
#include "hub/api/hub_routes.h"
#include "hub/hub_chain_push.h"

namespace ks {

// Service routes.
HttpHandler make_restart_handler(std::function<void()> stop_hub);  // POST
HttpHandler make_reap_handler(HubInventory& inventory);            // POST
HttpHandler make_promote_handler(HubHA& ha, HubConfig& config);    // POST

// Node controls (POST): one control push each. The device selection is served alike by a leader
// and a standby. A level that was sent is kept in the configuration (and saved when it changed),
// to be sent again when the node registers, so the level controls are edits like the others
// (leader only): a level kept on a standby would be undone by the leader's next push to the node
// and dropped by its next sync. The edits of one level are sent in the order they were made
// (`order`, see LevelEditOrder): a body may say how long its sender held the edit ("age_ms").
HttpHandler make_select_device_handler(const UdpSocket& control, const HubInventory& inventory);
HttpHandler make_mute_handler(const HubHA& ha, HubConfig& config, const UdpSocket& control,
                              const HubInventory& inventory, LevelEditOrder& order);
HttpHandler make_gain_handler(const HubHA& ha, HubConfig& config, const UdpSocket& control,
                              const HubInventory& inventory, LevelEditOrder& order);
HttpHandler make_input_gain_handler(const HubHA& ha, HubConfig& config, const UdpSocket& control,
                                    const HubInventory& inventory, LevelEditOrder& order);
HttpHandler make_input_mute_handler(const HubHA& ha, HubConfig& config, const UdpSocket& control,
                                    const HubInventory& inventory, LevelEditOrder& order);
HttpHandler make_input_pan_handler(const HubHA& ha, HubConfig& config, const UdpSocket& control,
                                   const HubInventory& inventory, LevelEditOrder& order);

// Configuration edits of the node router canvas (POST, leader only): save, then push.
HttpHandler make_select_channel_handler(const HubHA& ha, HubConfig& config, const UdpSocket& control,
                                        const HubInventory& inventory);
HttpHandler make_label_handler(const HubHA& ha, HubConfig& config);
HttpHandler make_layout_handler(const HubHA& ha, HubConfig& config);

// The whole configuration: GET serves it (leader and standby alike), PUT replaces it (leader only),
// saves, then pushes every assignment and chain, and answers with what the store then holds. Both
// serve the text `text` keeps of the store (see ConfigText).
class ConfigText;
HttpHandler make_config_get_handler(std::shared_ptr<ConfigText> text);
HttpHandler make_config_put_handler(const HubHA& ha, HubConfig& config, std::shared_ptr<ConfigText> text,
                                    const UdpSocket& control, const HubInventory& inventory);

// Effect chains, effect nodes and the floating pool (POST, leader only): save, then push the chains.
// A chain one message to its receiver cannot carry is refused before (413, see store_bounds.h).
HttpHandler make_effect_chain_handler(const HubHA& ha, HubConfig& config, const UdpSocket& control,
                                      const HubInventory& inventory);
HttpHandler make_effect_node_handler(const HubHA& ha, HubConfig& config, const UdpSocket& control,
                                     const HubInventory& inventory);
HttpHandler make_floating_fx_handler(const HubHA& ha, HubConfig& config, const UdpSocket& control,
                                     const HubInventory& inventory);
// Recording (POST, leader only): one record command per track, one start time for all. GET lists
// the takes on the nodes, each track with its state: what the nodes report they record merged
// with the starts and stops the handler sent (its copies share what was sent).
HttpHandler make_record_handler(const HubHA& ha, const HubInventory& inventory, const UdpSocket& control);
// Recording profiles and record nodes: GET lists; POST and DELETE (leader only) change the store.
HttpHandler make_record_profiles_handler(const HubHA& ha, HubConfig& config);
HttpHandler make_record_nodes_handler(const HubHA& ha, HubConfig& config);

// The configuration this hub kept aside as it gave way to another hub's: GET serves the copy,
// DELETE {"at"} stops showing it. Served in every standing.
HttpHandler make_set_aside_handler(HubConfig& config);

// Clean-up of UUIDs the inventory no longer holds: the preview (GET) and the clean-up (POST,
// leader only: strip, import, save, push).
HttpHandler make_cleanup_preview_handler(const HubInventory& inventory, const HubConfig& config);
HttpHandler make_cleanup_handler(const HubHA& ha, HubConfig& config, const UdpSocket& control,
                                 const HubInventory& inventory);

// The backup bundle (GET): the configuration and the files of `config_dir`. One is written at a
// time; a request meanwhile is answered 503 with "Retry-After".
HttpHandler make_export_bundle_handler(const std::string& host, const std::string& hub_uuid, const HubConfig& config,
                                       std::string config_dir);

// The folder browser proxy (POST): one request relayed to the node's folder browser, within
// `limits`. Each exchange holds one of the server's connection threads for as long as the node
// takes, so at most kFsExchangesAtOnce are under way at once; beyond them the route answers 503
// at once (with "Retry-After"), and nodes that never answer keep no other request waiting.
using FsProxyLimits = HttpClientLimits;
inline constexpr FsProxyLimits kFsProxyLimits{.connect_ms = 3000, .io_ms = 3000, .deadline_ms = 10000,
                                              .max_body = 1024 * 1024};
inline constexpr size_t kFsExchangesAtOnce = 8;
HttpHandler make_fs_proxy_handler(const HubInventory& inventory, FsProxyLimits limits = kFsProxyLimits);
// The dashboard's answer for what the node's folder browser answered: its JSON body, bad UTF-8
// replaced, with 200 when it is a 200 answer in one of the folder browser's shapes; otherwise
// 502 with one fixed error (another when nothing came, or too much). With `for_request`, what
// parsing the answer takes is held to the memory budget of that request's server, as its body
// would be (see parse_json_body).
HttpResponse fs_node_answer(const HttpClientAnswer& answer, const HttpRequest* for_request = nullptr);

// MIDI (served and stored alike by a leader and a standby: MIDI settings are this hub's own).
HttpHandler make_midi_ports_get_handler(const MidiInput& input, const HubConfig& config);
HttpHandler make_midi_ports_post_handler(MidiInput& input, HubConfig& config, const MidiFeedback& feedback);
HttpHandler make_midi_bindings_get_handler(const HubConfig& config);
HttpHandler make_midi_bindings_post_handler(HubConfig& config);
HttpHandler make_midi_ignore_get_handler(const HubConfig& config);
HttpHandler make_midi_ignore_post_handler(HubConfig& config);
HttpHandler make_midi_by_trigger_handler(HubConfig& config);  // POST and DELETE

}  // namespace ks
