#pragma once
// One HTTP request read as its bytes arrive, the way the server takes it: the head up to its blank
// line, then (unless an upgrade handler takes the connection over) the body by its declared
// length or by its chunks; a request that declares neither has no body, whatever bytes follow its
// head. A head's lines end with CRLF: a bare line feed in it is refused with 400 as soon as it
// comes. A request that has to be refused (a head too large or one HTTP says to refuse, see
// `parse_request_head`; a length and chunks both declared, a body beyond the limit, bad chunk
// framing, an unknown transfer coding, a head or body larger than HttpServer::kUncountedBytes
// that finds no room) is whole as
// soon as that is known; the refusal is its answer. Every HTTP server of the system reads its
// requests with it.
//
//   ks::HttpRequestReader reader([&](const std::string& path) { return is_upgrade_route(path); });
//   while (reader.add(received_bytes) == ks::HttpRequestReader::Status::more) { ...receive... }
//   if (reader.refusal()) answer(*reader.refusal()); else handle(reader.request());

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/net/http_chunked_body.h"
#include "common/net/http_server.h"

namespace ks {

// The most header lines a request may have; a head with more is refused with 431.
inline constexpr size_t kMaxHeaderFields = 100;

// Reads the request line and the header lines of `head` (the request up to its blank line, which
// is not included) into the method, path and headers of `req`. False for a head that HTTP/1.1 says
// to refuse, with the answer that refuses it in `refusal` (when given):
// - 400 "bad request line": not three parts, a method that is no token, a control character in
//   the target, a version not of the form "HTTP/d.d";
// - 505 "HTTP version not supported": a major version other than 1;
// - 400 "bad header line": a folded line (or one after the request line that begins with white
//   space), a line without a colon, white space before the colon, a name that is no token;
// - 400 "control character in a header value": any but the horizontal tab (NUL, CR, LF, DEL);
// - 400 "a request needs one valid Host header": more than one Host, none in an HTTP/1.1
//   request, or one that holds what no host and port can;
// - 400 "Transfer-Encoding in an HTTP/1.0 request", which has no chunks;
// - 431 "too many header fields": more than kMaxHeaderFields header lines.
bool parse_request_head(const std::string& head, HttpRequest& req, HttpResponse* refusal = nullptr);

// The "content-length" value (surrounding white space already trimmed): digits only, no sign, no
// list; a length of `kContentLengthBeyond` or more reads as that. False for anything else,
// repeated headers included (the head joins them with ", ").
inline constexpr uint64_t kContentLengthBeyond = uint64_t{1} << 32;
bool parse_content_length(const std::string& text, uint64_t& out);

// `s` with the ASCII capitals made small (header names, a Host's name); other bytes as they are.
std::string lower_ascii(std::string s);

class HttpRequestReader {
public:
    enum class Status { more, whole };
    // Whether a path is served by an upgrade handler: its request is whole at its head.
    using UpgradePath = std::function<bool(const std::string& path)>;
    // The largest body a request may carry, from its head; HttpServer::kMaxBody without one.
    using BodyLimit = std::function<size_t(const HttpRequest& head)>;
    // Takes room for `bytes` more before more than HttpServer::kUncountedBytes of a head or a
    // body is held: for a head, the largest a head may be once it passes that; for a body its
    // declared length once the head is read, for chunks (whose length is not known) the body limit
    // once they pass that. Nothing: the room is taken, and the memory is taken whole at once; an
    // answer: the request is refused with it. Without one, room is never short.
    using BodyRoom = std::function<std::optional<HttpResponse>(uint64_t bytes)>;

    explicit HttpRequestReader(UpgradePath upgrade_path, BodyLimit body_limit = {}, BodyRoom body_room = {})
        : upgrade_path_(std::move(upgrade_path)), body_limit_(std::move(body_limit)), body_room_(std::move(body_room)) {}

    // Takes the next bytes of the connection. Bytes that arrive once the request is whole are not
    // part of it (see `read_exactly`).
    Status add(std::string_view bytes);
    Status status() const { return status_; }

    // Once whole: the request (method, path, headers and body; the peer is the caller's to set).
    HttpRequest& request() { return req_; }
    const HttpRequest& request() const { return req_; }
    // An answer that refuses the request, found while reading it. When `head_refused`, the head
    // itself could not be read; otherwise the head is in `request` and the refusal is about the body.
    const std::optional<HttpResponse>& refusal() const { return refusal_; }
    bool head_refused() const { return refusal_.has_value() && !head_read_; }
    // The head names a path with an upgrade handler; no body was read.
    bool upgrade() const { return upgrade_; }
    // The request's bytes and nothing more have arrived (so far), and no body of unknown length
    // may follow: closing the connection at once loses nothing the client still sends.
    bool read_exactly() const { return status_ == Status::whole && !beyond_ && !open_ended_; }

private:
    enum class Body { none, length, chunked };

    void read_head(std::string_view bytes);
    void start_body(std::string rest);
    void add_body(std::string_view bytes);
    bool take_room(uint64_t bytes);
    void refuse(int status, std::string text);
    void refuse(HttpResponse answer);
    // 413 for a body beyond the limit, naming it.
    void refuse_too_large();

    UpgradePath upgrade_path_;
    BodyLimit body_limit_;
    BodyRoom body_room_;
    Status status_ = Status::more;
    std::string head_;      // what has come before the blank line
    size_t searched_ = 0;   // the blank line is not in head_ before this offset
    size_t lf_checked_ = 0;  // no bare line feed in head_ before this offset
    bool head_read_ = false;
    HttpRequest req_;
    std::optional<HttpResponse> refusal_;
    bool upgrade_ = false;
    Body body_ = Body::none;
    uint64_t declared_ = 0;
    size_t max_body_ = HttpServer::kMaxBody;
    bool head_room_taken_ = false;  // for a head larger than kUncountedBytes
    bool room_taken_ = false;       // for a body larger than kUncountedBytes
    std::optional<ChunkedBodyDecoder> chunks_;
    bool beyond_ = false;      // bytes beyond the request arrived
    bool open_ended_ = false;  // a body of unknown length: more may come
};

}  // namespace ks
