#pragma once
// Messages between hubs. HUB_HELLO: who I am, whether I think I lead, my pin and when it was made,
// my ports and generation, whether I (a standby) can take my leader's configuration, when an
// operator last edited my configuration, whether I hear the hub the hello goes to, whether its
// claim of the lead counts for me, whether I am leaving, since when I cannot save my
// configuration, and the copy of my configuration I kept aside when it gave way. HUB_SYNC:
// the leader's whole configuration as compact JSON, or only its
// generation when the document does not fit one datagram (the standby then fetches it from the
// leader's HTTP port, which the leader's hellos name).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/wire/hub_messages.h"

namespace ks {

// Offsets count from the first body byte, as for every hub message; in the datagram each field
// lies kPacketHeaderSize (36) bytes further on, which the asserts below spell out.
namespace hub_wire {

namespace hello {
constexpr size_t uuid = 0, leader = 36, preferred = 37, port = 38, gen = 40;
// The first form ends here; hubs that send it are still read (see parse_hub_hello).
constexpr size_t first_form_size = 44;
// The generation at which the sender was pinned (0 when it is not), its HTTP port, why the sender
// could not take its leader's configuration (a ReplicaFault, 0 when it could), a zero byte.
constexpr size_t preferred_since_gen = 44, http_port = 48, replica_fault = 50;
// The second form ends here; hubs that send it are still read (see parse_hub_hello).
constexpr size_t second_form_size = 52;
// What the election weighs besides pins and generations: when an operator last edited the
// sender's configuration (milliseconds since 1970; 0 never, 1 at a time not known), and whether
// the sender hears the hub the hello goes to (1) or not (0); three zero bytes.
constexpr size_t edited_at = 52, hears_you = 60;
// The third form ends here; hubs that send it are still read (see parse_hub_hello).
constexpr size_t third_form_size = 64;
// Whether the sender leads and does not count the claim of the hub the hello goes to (1: that hub
// claimed the lead without hearing the sender, which heard it do so), and what the other hubs show
// of the sender: that it is leaving (1: it stops, and is not to be shown as fallen silent), six
// zero bytes, since when it cannot save its configuration (seconds since 1970; 0: it can), when it
// kept its configuration aside as it gave way (seconds since 1970; 0: it keeps none it shows) and
// how many entries of each of the operator's sections (kOperatorSections, in that order) that copy
// holds that the configuration it holds now lacks; two zero bytes.
constexpr size_t your_claim_discounted = 64, leaving = 65, save_failed_since = 72, set_aside_at = 80;
constexpr size_t set_aside_holds = 88;
constexpr size_t size = 104;
static_assert(kPacketHeaderSize + uuid == 36 && kPacketHeaderSize + leader == 72);
static_assert(kPacketHeaderSize + preferred == 73 && kPacketHeaderSize + port == 74);
static_assert(kPacketHeaderSize + gen == 76 && kPacketHeaderSize + first_form_size == 80);
static_assert(kPacketHeaderSize + preferred_since_gen == 80 && kPacketHeaderSize + http_port == 84);
static_assert(kPacketHeaderSize + replica_fault == 86 && kPacketHeaderSize + second_form_size == 88);
static_assert(kPacketHeaderSize + edited_at == 88 && kPacketHeaderSize + hears_you == 96);
static_assert(kPacketHeaderSize + third_form_size == 100 && kPacketHeaderSize + your_claim_discounted == 100);
static_assert(kPacketHeaderSize + leaving == 101 && kPacketHeaderSize + save_failed_since == 108);
static_assert(kPacketHeaderSize + set_aside_at == 116 && kPacketHeaderSize + set_aside_holds == 124);
static_assert(kPacketHeaderSize + size == 140);
}  // namespace hello

namespace sync {
constexpr size_t uuid = 0, gen = 36, json_len = 40, json = 44;
constexpr size_t header_size = 44;
static_assert(kPacketHeaderSize + gen == 72 && kPacketHeaderSize + json_len == 76);
static_assert(kPacketHeaderSize + json == 80);
}  // namespace sync

}  // namespace hub_wire

// The sections of a hub's configuration that an operator edits and the hubs share, by their names
// in the configuration document, in the order a hello counts what a copy kept aside holds of them.
inline constexpr std::array<const char*, 7> kOperatorSections = {
    "routes", "labels", "layout", "node_levels", "floating_fx", "record_profiles", "record_nodes"};
static_assert(hub_wire::hello::set_aside_holds + 2 * kOperatorSections.size() + 2 == hub_wire::hello::size);

// Why a standby does not hold its leader's configuration, as its hellos say it.
enum class ReplicaFault : uint8_t {
    none = 0,
    not_fetched = 1,  // too large for a datagram, and the fetch from the leader's HTTP port failed
    refused = 2,      // received, and refused by the standby's checks
};

struct KSHubHelloBody {
    std::string uuid;
    bool leader = false;
    bool preferred = false;
    uint16_t port = 0;  // the sender's UDP control port; 0 = use the datagram's source port
    uint32_t config_gen = 0;
    // The sender's generation when the operator pinned it: of two pinned hubs, the one pinned later
    // has the higher value. 0 when the sender is not pinned.
    uint32_t preferred_since_gen = 0;
    uint16_t http_port = 0;  // 0 = none named
    ReplicaFault replica_fault = ReplicaFault::none;  // any other byte reads as `refused`
    // When an operator last edited the sender's configuration, in milliseconds since 1970: 0 when
    // no operator ever has, 1 when it holds an operator's edits of a time not known.
    uint64_t edited_at = 0;
    // The sender hears the hub this hello is sent to: it has had that hub's hellos lately.
    bool hears_you = true;
    // The sender leads and does not count the claim of the hub this hello is sent to: that hub
    // claimed the lead without hearing the sender, which heard it do so.
    bool your_claim_discounted = false;
    // The sender stops: its last hello.
    bool leaving = false;
    // Since when the sender cannot save its configuration, in seconds since 1970; 0 when it can.
    uint64_t save_failed_since = 0;
    // When the sender kept its configuration aside as it gave way to another hub's, in seconds
    // since 1970 (0: none that it shows), and how many entries of each of kOperatorSections that
    // copy holds that the sender's configuration now lacks.
    uint64_t set_aside_at = 0;
    std::array<uint16_t, kOperatorSections.size()> set_aside_holds{};
};

struct KSHubSyncBody {
    std::string uuid;
    uint32_t config_gen = 0;
    std::string json;  // empty: the document did not fit; fetch it from the leader's HTTP port
};

std::vector<uint8_t> encode_hub_hello(const KSHubHelloBody& b);
// Reads all four forms. The first form names neither the time of the pin nor an HTTP port: its
// generation stands for the time of its pin, and its HTTP port is 0. The first two name no time
// of an edit (0) and say nothing of what the sender hears (taken as heard). The first three count
// every claim, say no hub leaves, and name no save failure and no copy kept aside.
bool parse_hub_hello(const uint8_t* body, size_t len, KSHubHelloBody& out);
// Empty when the JSON does not fit one datagram.
std::vector<uint8_t> encode_hub_sync(const KSHubSyncBody& b);
// Fails when the body is shorter than its JSON length says (a huge length included).
bool parse_hub_sync(const uint8_t* body, size_t len, KSHubSyncBody& out);

}  // namespace ks
