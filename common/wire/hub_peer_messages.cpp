/*
 * Encodes and parses the two hub-to-hub messages, HUB_HELLO and HUB_SYNC, at the offsets in
 * hub_wire::hello and hub_wire::sync. Each encoder fills a zeroed body and hands it to
 * build_message with a header of its type. The hello parser sets every field that later forms add
 * to its default first, then overwrites them as far as the body's length reaches. The sync body
 * carries a length-prefixed JSON document that the encoder refuses when it would not fit one
 * datagram.
 */
#include "common/wire/hub_peer_messages.h"

#include "common/wire/byte_order.h"
#include "common/wire/packet_header.h"

namespace ks {

namespace hw = hub_wire;

// Always writes the newest, 104-byte form; the pad bytes between fields stay zero because the
// array is zero-initialised.
std::vector<uint8_t> encode_hub_hello(const KSHubHelloBody& b) {
    uint8_t body[hw::hello::size] = {};
    wire::put_text(body + hw::hello::uuid, hw::kUuidTextWidth, b.uuid);
    body[hw::hello::leader] = b.leader ? 1 : 0;
    body[hw::hello::preferred] = b.preferred ? 1 : 0;
    wire::put_u16(body + hw::hello::port, b.port);
    wire::put_u32(body + hw::hello::gen, b.config_gen);
    wire::put_u32(body + hw::hello::preferred_since_gen, b.preferred_since_gen);
    wire::put_u16(body + hw::hello::http_port, b.http_port);
    body[hw::hello::replica_fault] = static_cast<uint8_t>(b.replica_fault);
    wire::put_u64(body + hw::hello::edited_at, b.edited_at);
    body[hw::hello::hears_you] = b.hears_you ? 1 : 0;
    body[hw::hello::your_claim_discounted] = b.your_claim_discounted ? 1 : 0;
    body[hw::hello::leaving] = b.leaving ? 1 : 0;
    wire::put_u64(body + hw::hello::save_failed_since, b.save_failed_since);
    wire::put_u64(body + hw::hello::set_aside_at, b.set_aside_at);
    for (size_t i = 0; i < b.set_aside_holds.size(); ++i)
        wire::put_u16(body + hw::hello::set_aside_holds + 2 * i, b.set_aside_holds[i]);
    return build_message(make_header(KSPacketType::HUB_HELLO), body, sizeof body);
}

// Defaults are assigned before the length checks so that an early return from a shorter form
// leaves no field from a previous use of `out`.
bool parse_hub_hello(const uint8_t* body, size_t len, KSHubHelloBody& out) {
    if (body == nullptr || len < hw::hello::first_form_size) return false;
    // The UUID is read as the bytes up to the first zero within the 36, without cleaning.
    out.uuid = hub_push_target(body, len);
    out.leader = body[hw::hello::leader] != 0;
    out.preferred = body[hw::hello::preferred] != 0;
    out.port = wire::get_u16(body + hw::hello::port);
    out.config_gen = wire::get_u32(body + hw::hello::gen);
    out.edited_at = 0;
    out.hears_you = true;
    out.your_claim_discounted = false;
    out.leaving = false;
    out.save_failed_since = 0;
    out.set_aside_at = 0;
    out.set_aside_holds.fill(0);
    if (len < hw::hello::second_form_size) {
        // A first-form sender names no pin generation, so a pinned sender's current generation
        // stands in for it.
        out.preferred_since_gen = out.preferred ? out.config_gen : 0;
        out.http_port = 0;
        out.replica_fault = ReplicaFault::none;
        return true;
    }
    out.preferred_since_gen = wire::get_u32(body + hw::hello::preferred_since_gen);
    out.http_port = wire::get_u16(body + hw::hello::http_port);
    const uint8_t fault = body[hw::hello::replica_fault];
    // Any byte other than 0 or 1 reads as refused.
    out.replica_fault = fault == 0 ? ReplicaFault::none : fault == 1 ? ReplicaFault::not_fetched : ReplicaFault::refused;
    if (len < hw::hello::third_form_size) return true;
    out.edited_at = wire::get_u64(body + hw::hello::edited_at);
    out.hears_you = body[hw::hello::hears_you] != 0;
    if (len < hw::hello::size) return true;
    out.your_claim_discounted = body[hw::hello::your_claim_discounted] != 0;
    out.leaving = body[hw::hello::leaving] != 0;
    out.save_failed_since = wire::get_u64(body + hw::hello::save_failed_since);
    out.set_aside_at = wire::get_u64(body + hw::hello::set_aside_at);
    for (size_t i = 0; i < out.set_aside_holds.size(); ++i)
        out.set_aside_holds[i] = wire::get_u16(body + hw::hello::set_aside_holds + 2 * i);
    return true;
}

std::vector<uint8_t> encode_hub_sync(const KSHubSyncBody& b) {
    // For example, 44 + 65428 JSON bytes = 65472 exceeds 65507 - 36 = 65471, so the result is
    // empty.
    if (hw::sync::json + b.json.size() > hw::kMaxDatagram - kPacketHeaderSize) return {};
    std::vector<uint8_t> body(hw::sync::json + b.json.size(), 0);
    wire::put_text(&body[hw::sync::uuid], hw::kUuidTextWidth, b.uuid);
    wire::put_u32(&body[hw::sync::gen], b.config_gen);
    wire::put_u32(&body[hw::sync::json_len], static_cast<uint32_t>(b.json.size()));
    std::copy(b.json.begin(), b.json.end(), body.begin() + hw::sync::json);
    return build_message(make_header(KSPacketType::HUB_SYNC), body.data(), body.size());
}

bool parse_hub_sync(const uint8_t* body, size_t len, KSHubSyncBody& out) {
    if (body == nullptr || len < hw::sync::header_size) return false;
    const uint64_t json_len = wire::get_u32(body + hw::sync::json_len);
    // len is at least 44 here, so the subtraction cannot wrap; comparing the remaining bytes,
    // rather than adding json_len to the offset, keeps a huge length from overflowing.
    if (len - hw::sync::header_size < json_len) return false;
    out.uuid = hub_push_target(body, len);
    out.config_gen = wire::get_u32(body + hw::sync::gen);
    out.json.assign(reinterpret_cast<const char*>(body + hw::sync::json), static_cast<size_t>(json_len));
    return true;
}

}  // namespace ks
