// A node's answer to the folder browser request the hub relays, read as the hub's bounded HTTP
// client reads it, and what the hub then answers the dashboard. The answer is read three ways: in
// one piece, byte by byte, and in pieces of the sizes the first byte gives; the server closes after
// the last. Each way must read the same answer, and the dashboard's answer must be valid UTF-8 of
// the limited size.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/base/utf8_text.h"
#include "common/net/http_client.h"
#include "fuzz/fuzz_input.h"
#include "hub/api/route_handlers.h"

namespace {

using ks::fuzz::require;

// Well below the proxy's own, so that the fuzzer meets the limit.
constexpr size_t kMaxBody = 512;

ks::HttpClientAnswer read_in_pieces(std::string_view bytes, size_t piece) {
    ks::HttpAnswerReader reader(kMaxBody);
    while (!reader.done()) {
        const std::string_view next = bytes.substr(0, piece);
        bytes.remove_prefix(next.size());
        reader.add(next, bytes.empty());
    }
    return reader.answer();
}

bool same(const ks::HttpClientAnswer& a, const ks::HttpClientAnswer& b) {
    return a.outcome == b.outcome && a.status == b.status && a.body == b.body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ks::fuzz::FuzzInput in(data, size);
    const size_t piece = in.byte() % 64 + 1;
    const std::string_view bytes = in.rest();

    const ks::HttpClientAnswer whole = read_in_pieces(bytes, bytes.size() + 1);
    require(same(whole, read_in_pieces(bytes, 1)));
    require(same(whole, read_in_pieces(bytes, piece)));
    if (whole.outcome == ks::HttpClientAnswer::Outcome::ok) {
        require(whole.status >= 100 && whole.status <= 999 && whole.body.size() <= kMaxBody);
    } else {
        require(whole.status == 0 && whole.body.empty());
    }

    const ks::HttpResponse answer = ks::fs_node_answer(whole);
    require(answer.status == 200 || answer.status == 502);
    require(answer.content_type == "application/json");
    require(ks::clean_utf8(answer.body) == answer.body);
    return 0;
}
