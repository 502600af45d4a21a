#include "common/net/http_request_reader.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/base/utf8_text.h"

namespace ks {

std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

namespace {

bool is_token_char(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return is_token_char(c); });
}

// A byte no field value may hold: the control characters but the horizontal tab, and DEL.
bool is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// What a Host value may be made of: a name or an IPv4 address, a bracketed IPv6 literal, a port.
bool host_value_ok(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               std::string_view("-._~!$&'()*+,;=%:[]").find(c) != std::string_view::npos;
    });
}

bool refuse_head(HttpResponse* refusal, int status, const char* text) {
    if (refusal != nullptr) *refusal = HttpResponse{status, "text/plain", text, {}};
    return false;
}

// The request line "method target HTTP/d.d"; the parts may be apart by more than one space or tab.
// Sets the method and path of `req`, and whether the request is HTTP/1.0 (which needs no Host).
bool read_request_line(std::string_view line, HttpRequest& req, bool& http10, HttpResponse* refusal) {
    std::vector<std::string_view> parts;
    for (size_t pos = 0; (pos = line.find_first_not_of(" \t", pos)) != std::string_view::npos;) {
        const size_t end = std::min(line.find_first_of(" \t", pos), line.size());
        parts.push_back(line.substr(pos, end - pos));
        pos = end;
    }
    if (parts.size() != 3 || !is_token(parts[0])) return refuse_head(refusal, 400, "bad request line");
    const std::string_view target = parts[1], version = parts[2];
    if (std::any_of(target.begin(), target.end(), [](char c) { return is_control(c); }))
        return refuse_head(refusal, 400, "bad request line");
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !digit(version[5]) || version[6] != '.' ||
        !digit(version[7]))
        return refuse_head(refusal, 400, "bad request line");
    // A later minor version of HTTP/1 is answered as 1.1.
    if (version[5] != '1') return refuse_head(refusal, 505, "HTTP version not supported");
    http10 = version[7] == '0';
    req.method = std::string(parts[0]);
    req.path = clean_utf8(std::string(target.substr(0, target.find('?'))));
    return true;
}

}  // namespace

bool parse_request_head(const std::string& head, HttpRequest& req, HttpResponse* refusal) {
    // A request without header lines has no line break before its blank line.
    const size_t line_end = std::min(head.find("\r\n"), head.size());
    bool http10 = false;
    if (!read_request_line(std::string_view(head).substr(0, line_end), req, http10, refusal)) return false;
    size_t fields = 0, hosts = 0;
    for (size_t pos = line_end + 2; pos <= head.size();) {
        const size_t e = std::min(head.find("\r\n", pos), head.size());
        const std::string_view line = std::string_view(head).substr(pos, e - pos);
        pos = e + 2;
        if (++fields > kMaxHeaderFields) return refuse_head(refusal, 431, "too many header fields");
        // No white space before the colon: a name read with it by one server and without it by
        // another is how requests are smuggled. A line that begins with white space continues the
        // one before it (obs-fold), which the server does not join.
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || !is_token(line.substr(0, colon)))
            return refuse_head(refusal, 400, "bad header line");
        const std::string_view raw = line.substr(colon + 1);
        if (std::any_of(raw.begin(), raw.end(), [](char c) { return is_control(c); }))
            return refuse_head(refusal, 400, "control character in a header value");
        const std::string name = lower_ascii(std::string(line.substr(0, colon)));
        std::string value = clean_utf8(trim(std::string(raw)));
        if (name == "host" && (++hosts > 1 || !host_value_ok(value)))
            return refuse_head(refusal, 400, "a request needs one valid Host header");
        auto [it, added] = req.headers.try_emplace(name, value);
        if (added) continue;
        // A repeated framing header is kept whole (as its list), so that it is refused rather than
        // read as either of its values; for any other header the later one counts.
        if (name == "content-length" || name == "transfer-encoding")
            it->second += ", " + value;
        else
            it->second = std::move(value);
    }
    if (hosts == 0 && !http10) return refuse_head(refusal, 400, "a request needs one valid Host header");
    // HTTP/1.0 has no chunks: a server or proxy in front may have read the body otherwise.
    if (http10 && req.headers.count("transfer-encoding") != 0)
        return refuse_head(refusal, 400, "Transfer-Encoding in an HTTP/1.0 request");
    return true;
}

bool parse_content_length(const std::string& text, uint64_t& out) {
    if (text.empty()) return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(c - '0'), kContentLengthBeyond);
    }
    out = value;
    return true;
}

HttpRequestReader::Status HttpRequestReader::add(std::string_view bytes) {
    if (bytes.empty()) return status_;
    if (status_ == Status::whole) beyond_ = true;
    else if (!head_read_) read_head(bytes);
    else add_body(bytes);
    return status_;
}

namespace {

// "64 KiB (65536 bytes)", "16 MiB (16777216 bytes)", "1000 bytes".
std::string size_text(uint64_t bytes) {
    const std::string exact = std::to_string(bytes) + " bytes";
    if (bytes >= (1 << 20) && bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB (" + exact + ")";
    if (bytes >= (1 << 10) && bytes % (1 << 10) == 0) return std::to_string(bytes >> 10) + " KiB (" + exact + ")";
    return exact;
}

}  // namespace

void HttpRequestReader::refuse_too_large() {
    refuse(error_response(413, "the body is larger than this request may carry: " + size_text(max_body_) + " at most"));
}

void HttpRequestReader::refuse(int status, std::string text) {
    refuse(HttpResponse{status, "text/plain", std::move(text), {}});
}

void HttpRequestReader::refuse(HttpResponse answer) {
    refusal_ = std::move(answer);
    status_ = Status::whole;
    open_ended_ = true;  // the client may still be sending what it meant to
}

bool HttpRequestReader::take_room(uint64_t bytes) {
    std::optional<HttpResponse> refusal = body_room_ ? body_room_(bytes) : std::nullopt;
    if (refusal) {
        refuse(std::move(*refusal));
        return false;
    }
    req_.body.reserve(static_cast<size_t>(bytes));
    room_taken_ = true;
    return true;
}

namespace {

// Whether a line feed in text[from, to) is not preceded by a carriage return.
bool bare_line_feed(const std::string& text, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
        const void* lf = std::memchr(text.data() + i, '\n', to - i);
        if (lf == nullptr) return false;
        i = static_cast<size_t>(static_cast<const char*>(lf) - text.data());
        if (i == 0 || text[i - 1] != '\r') return true;
    }
    return false;
}

}  // namespace

void HttpRequestReader::read_head(std::string_view bytes) {
    if (!head_room_taken_ && head_.size() + bytes.size() > HttpServer::kUncountedBytes) {
        // A long head: room for the longest there may be, held at once, before it is read.
        const size_t longest = HttpServer::kMaxHead + 4 + bytes.size();
        std::optional<HttpResponse> refusal = body_room_ ? body_room_(longest) : std::nullopt;
        if (refusal) {
            refuse(std::move(*refusal));
            return;
        }
        head_room_taken_ = true;
        head_.reserve(longest);
    }
    head_.append(bytes);
    const size_t end = head_.find("\r\n\r\n", searched_);
    // Every line of the head ends with CRLF: a server or proxy in front that took a bare line
    // feed for a line's end (or for none) would have read other headers than this one. Looked for
    // as far as a head may reach, so that the answer never depends on how the bytes arrived.
    const size_t looked_to = std::min(end == std::string::npos ? head_.size() : end + 4, HttpServer::kMaxHead + 4);
    if (bare_line_feed(head_, lf_checked_, looked_to)) {
        refuse(400, "a line of the request head ends without CR");
        return;
    }
    lf_checked_ = std::max(lf_checked_, looked_to);
    // A blank line still to come would begin within the last three bytes at the earliest.
    const size_t earliest_end = end != std::string::npos ? end : head_.size() < 3 ? 0 : head_.size() - 3;
    if (earliest_end > HttpServer::kMaxHead) {
        refuse(431, "request head too large");
        return;
    }
    if (end == std::string::npos) {
        searched_ = earliest_end;
        return;
    }
    std::string rest = head_.substr(end + 4);
    head_.resize(end);
    HttpResponse refusal;
    if (!parse_request_head(head_, req_, &refusal)) {
        refuse(refusal.status, std::move(refusal.body));
        return;
    }
    head_read_ = true;
    head_.clear();
    head_.shrink_to_fit();
    if (upgrade_path_ && upgrade_path_(req_.path)) {
        // The upgrade handler reads the connection from here on.
        upgrade_ = true;
        beyond_ = !rest.empty();
        status_ = Status::whole;
        return;
    }
    start_body(std::move(rest));
}

// The body's framing from the head, and the bytes that came with the head.
void HttpRequestReader::start_body(std::string rest) {
    status_ = Status::whole;
    max_body_ = body_limit_ ? body_limit_(req_) : HttpServer::kMaxBody;
    auto te = req_.headers.find("transfer-encoding");
    auto cl = req_.headers.find("content-length");
    if (te != req_.headers.end() && cl != req_.headers.end()) {
        // Read by its chunks here and by its length by a server or proxy in front (or the other
        // way round), one request carries another past the first's checks.
        refuse(400, "both Transfer-Encoding and Content-Length");
        return;
    }
    if (te != req_.headers.end() && !te->second.empty()) {
        if (lower_ascii(te->second) != "chunked") {
            refuse(501, "transfer encoding not supported");
            return;
        }
        body_ = Body::chunked;
        // Beyond kUncountedBytes only once there is room (see add_body).
        chunks_.emplace(std::min(max_body_, HttpServer::kUncountedBytes));
        status_ = Status::more;
        add_body(rest);
        return;
    }
    if (cl != req_.headers.end() && !parse_content_length(cl->second, declared_)) {
        // A sign, a list, two lengths: whatever this server made of it, a server or proxy in
        // front of it may have read it otherwise.
        refuse(400, "bad Content-Length");
        return;
    }
    if (cl != req_.headers.end() && declared_ > 0) {
        if (declared_ > max_body_) {
            refuse_too_large();
            return;
        }
        if (declared_ > HttpServer::kUncountedBytes && !take_room(declared_)) return;
        body_ = Body::length;
        status_ = Status::more;
        add_body(rest);
        return;
    }
    // Neither a length nor chunks: the request has no body. What came with the head is not one
    // (taken as one, it would depend on how the bytes happened to arrive), nor a next request:
    // every answer closes the connection.
    beyond_ = !rest.empty();
}

void HttpRequestReader::add_body(std::string_view bytes) {
    if (body_ == Body::length) {
        const size_t take = std::min<size_t>(bytes.size(), declared_ - req_.body.size());
        req_.body.append(bytes.substr(0, take));
        beyond_ = take < bytes.size();
        if (req_.body.size() == declared_) status_ = Status::whole;
        return;
    }
    size_t used = chunks_->add(bytes, req_.body);
    if (chunks_->status() == ChunkedBodyDecoder::Status::too_large && max_body_ > HttpServer::kUncountedBytes &&
        !room_taken_) {
        // The chunks pass kUncountedBytes: room for as much as the limit allows, or the refusal.
        if (!take_room(max_body_)) return;
        chunks_->raise_limit(max_body_, req_.body);
        used += chunks_->add(bytes.substr(used), req_.body);
    }
    switch (chunks_->status()) {
        case ChunkedBodyDecoder::Status::more: return;
        case ChunkedBodyDecoder::Status::done:
            beyond_ = used < bytes.size();
            status_ = Status::whole;
            return;
        case ChunkedBodyDecoder::Status::bad: refuse(400, "bad chunked body"); return;
        case ChunkedBodyDecoder::Status::too_large: refuse_too_large(); return;
    }
}

}  // namespace ks
