// The datagrams nodes and hubs take from anyone on the network: the packet header, then the body
// as every message type reads it.
#include <cstddef>
#include <cstdint>

#include "common/wire/hub_messages.h"
#include "common/wire/hub_peer_messages.h"
#include "common/wire/packet_header.h"
#include "common/wire/stream_messages.h"

namespace {

// Runs one body parser on the given bytes into a fresh value of its own result type, then drops
// both the verdict and the value, so only the parser's reading of the bytes is exercised.
template <typename Body>
void parse_as(bool (*parse)(const uint8_t*, size_t, Body&), const uint8_t* body, size_t len) {
    Body out;
    (void)parse(body, len, out);
}

}  // namespace

// The same bytes are read two ways: whole, for the packet header and the subscribe messages, and
// past the header's bytes for every hub body.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ks::KSPacketHeader header;
    // has_full_body is asked only once read_packet_header has taken the header from these bytes.
    if (ks::read_packet_header(data, size, header)) (void)ks::has_full_body(header, size);
    ks::KSSubscribe subscribe;
    (void)ks::parse_subscribe(data, size, subscribe);
    ks::KSSubscribeAck ack;
    (void)ks::parse_subscribe_ack(data, size, ack);

    // An input shorter than kPacketHeaderSize is handed whole to every body parser, so short
    // inputs still reach each of them; a 10-byte input then gives len 10 when the header is
    // longer.
    const uint8_t* body = size >= ks::kPacketHeaderSize ? data + ks::kPacketHeaderSize : data;
    const size_t len = size >= ks::kPacketHeaderSize ? size - ks::kPacketHeaderSize : size;
    parse_as(ks::parse_hub_register, body, len);
    parse_as(ks::parse_hub_status, body, len);
    parse_as(ks::parse_hub_devices, body, len);
    parse_as(ks::parse_hub_sources, body, len);
    parse_as(ks::parse_hub_channels, body, len);
    parse_as(ks::parse_hub_assignment, body, len);
    parse_as(ks::parse_hub_control, body, len);
    parse_as(ks::parse_hub_effects, body, len);
    parse_as(ks::parse_hub_record, body, len);
    parse_as(ks::parse_hub_list, body, len);
    parse_as(ks::parse_hub_ask_register, body, len);
    parse_as(ks::parse_hub_hello, body, len);
    parse_as(ks::parse_hub_sync, body, len);
    parse_as(ks::parse_hub_applied, body, len);
    parse_as(ks::parse_hub_lead, body, len);
    parse_as(ks::parse_hub_levels, body, len);
    parse_as(ks::parse_hub_chain_keys, body, len);
    // Asked only when the input holds at least a header's worth of bytes.
    if (size >= ks::kPacketHeaderSize) (void)ks::is_setting_push(header, body, len);
    (void)ks::hub_push_target(body, len);
    return 0;
}
