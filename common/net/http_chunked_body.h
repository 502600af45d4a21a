#pragma once
// A request body sent with "Transfer-Encoding: chunked", decoded as its bytes arrive: chunks of a
// hexadecimal size line (extensions after ';' ignored), that many bytes of data and CRLF, up to
// the chunk of size 0, then trailer lines (ignored) up to an empty line. Every line ends with CRLF.
//
//   ks::ChunkedBodyDecoder decoder(ks::HttpServer::kMaxBody);
//   size_t used = decoder.add(bytes, body);  // bytes after `used` follow the body
//   if (decoder.status() == ks::ChunkedBodyDecoder::Status::done) ...

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ks {

class ChunkedBodyDecoder {
public:
    enum class Status {
        more,       // the body goes on
        done,       // the last chunk and the trailer are in
        bad,        // not chunked framing (or a size line or trailer beyond the line limits)
        too_large,  // the chunks add up to more than the body limit
    };

    static constexpr size_t kMaxSizeLine = 4096;  // size and extensions
    static constexpr size_t kMaxTrailer = 65536;  // all trailer lines together

    explicit ChunkedBodyDecoder(size_t max_body) : max_body_(max_body) {}

    // Decodes what `in` holds, appending the body's bytes to `body`. Returns how many bytes of `in`
    // were used: all of them while the body goes on, fewer once it has ended or failed.
    size_t add(std::string_view in, std::string& body);
    // Lets the body grow to `max_body`; a chunk found too large goes on when it fits that (its
    // data follows the bytes `add` used).
    void raise_limit(size_t max_body, std::string& body);

    Status status() const { return status_; }

private:
    enum class Part { size, size_end, extension, size_lf, data, data_cr, data_lf, trailer, trailer_line, trailer_lf, end_lf };

    bool take_size_digit(char c);
    void end_size_line(std::string& body);
    void step(char c, std::string& body);

    size_t max_body_;
    Status status_ = Status::more;
    Part part_ = Part::size;
    uint64_t size_ = 0;       // of the chunk whose size line is read, then what is left of its data
    size_t digits_ = 0;       // of the size
    size_t line_ = 0;         // bytes of the size line so far
    size_t trailer_ = 0;      // bytes of the trailer so far
};

}  // namespace ks
