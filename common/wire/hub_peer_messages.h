#pragma once
// Messages between hubs. HUB_HELLO: who I am, whether I think I lead, my pin, port and
// generation. HUB_SYNC: the leader's whole configuration as compact JSON.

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
constexpr size_t size = 44;
static_assert(kPacketHeaderSize + uuid == 36 && kPacketHeaderSize + leader == 72);
static_assert(kPacketHeaderSize + preferred == 73 && kPacketHeaderSize + port == 74);
static_assert(kPacketHeaderSize + gen == 76 && kPacketHeaderSize + size == 80);
}  // namespace hello

namespace sync {
constexpr size_t uuid = 0, gen = 36, json_len = 40, json = 44;
constexpr size_t header_size = 44;
static_assert(kPacketHeaderSize + gen == 72 && kPacketHeaderSize + json_len == 76);
static_assert(kPacketHeaderSize + json == 80);
}  // namespace sync

}  // namespace hub_wire

struct KSHubHelloBody {
    std::string uuid;
    bool leader = false;
    bool preferred = false;
    uint16_t port = 0;  // the sender's UDP control port; 0 = use the datagram's source port
    uint32_t config_gen = 0;
};

struct KSHubSyncBody {
    std::string uuid;
    uint32_t config_gen = 0;
    std::string json;
};

std::vector<uint8_t> encode_hub_hello(const KSHubHelloBody& b);
bool parse_hub_hello(const uint8_t* body, size_t len, KSHubHelloBody& out);
// Empty when the JSON does not fit one datagram.
std::vector<uint8_t> encode_hub_sync(const KSHubSyncBody& b);
// Fails when the body is shorter than its JSON length says (a huge length included).
bool parse_hub_sync(const uint8_t* body, size_t len, KSHubSyncBody& out);

}  // namespace ks
