#include "common/net/http_request_reader.h"

#include <algorithm>
#include <cstring>

namespace ks {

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

void HttpRequestReader::refuse(int status, std::string text) {
    refusal_ = HttpResponse{status, "text/plain", std::move(text), {}};
    status_ = Status::whole;
    open_ended_ = true;  // the client may still be sending what it meant to
}

void HttpRequestReader::read_head(std::string_view bytes) {
    head_.append(bytes);
    const size_t end = head_.find("\r\n\r\n", searched_);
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
    if (!parse_request_head(head_, req_)) {
        refuse(400, "bad request line");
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
    auto te = req_.headers.find("transfer-encoding");
    if (te != req_.headers.end() && !te->second.empty()) {
        std::string coding = te->second;
        std::transform(coding.begin(), coding.end(), coding.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
        if (coding != "chunked") {
            refuse(501, "transfer encoding not supported");
            return;
        }
        body_ = Body::chunked;
        chunks_.emplace(HttpServer::kMaxBody);
        status_ = Status::more;
        add_body(rest);
        return;
    }
    auto cl = req_.headers.find("content-length");
    if (cl != req_.headers.end() && !parse_content_length(cl->second, declared_)) {
        // A sign, a list, two lengths: whatever this server made of it, a server or proxy in
        // front of it may have read it otherwise.
        refuse(400, "bad Content-Length");
        return;
    }
    if (cl != req_.headers.end() && declared_ > 0) {
        if (declared_ > HttpServer::kMaxBody) {
            refuse(413, "Payload Too Large");
            return;
        }
        body_ = Body::length;
        status_ = Status::more;
        add_body(rest);
        return;
    }
    // No body of known length: what came with the head is the body.
    beyond_ = !rest.empty();
    req_.body = std::move(rest);
}

void HttpRequestReader::add_body(std::string_view bytes) {
    if (body_ == Body::length) {
        const size_t take = std::min<size_t>(bytes.size(), declared_ - req_.body.size());
        req_.body.append(bytes.substr(0, take));
        beyond_ = take < bytes.size();
        if (req_.body.size() == declared_) status_ = Status::whole;
        return;
    }
    const size_t used = chunks_->add(bytes, req_.body);
    switch (chunks_->status()) {
        case ChunkedBodyDecoder::Status::more: return;
        case ChunkedBodyDecoder::Status::done:
            beyond_ = used < bytes.size();
            status_ = Status::whole;
            return;
        case ChunkedBodyDecoder::Status::bad: refuse(400, "bad chunked body"); return;
        case ChunkedBodyDecoder::Status::too_large: refuse(413, "Payload Too Large"); return;
    }
}

}  // namespace ks
