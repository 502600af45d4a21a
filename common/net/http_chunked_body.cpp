/*
 * Decodes chunked framing with a state machine held in part_ and status_. add copies runs of data
 * across in bulk and hands every other byte to step, which walks the size line, the CRLF after the
 * data and the trailer. After each size line, end_size_line decides whether the chunk is the last
 * one, too large or to be read. raise_limit makes that decision again after a too_large stop.
 * size_ first gathers the hex size, then counts down the data still to come.
 */
#include "common/net/http_chunked_body.h"

#include <algorithm>

#include "common/base/number_text.h"

namespace ks {

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

size_t ChunkedBodyDecoder::add(std::string_view in, std::string& body) {
    size_t i = 0;
    while (i < in.size() && status_ == Status::more) {
        if (part_ == Part::data) {
            // Data goes across in one piece.
            const size_t n = static_cast<size_t>(std::min<uint64_t>(size_, in.size() - i));
            body.append(in.substr(i, n));
            i += n;
            size_ -= n;
            if (size_ == 0) part_ = Part::data_cr;
            continue;
        }
        // Once step settles done or bad the loop stops, so the returned count includes the byte
        // that settled it and nothing after.
        step(in[i++], body);
    }
    return i;
}

void ChunkedBodyDecoder::raise_limit(size_t max_body, std::string& body) {
    max_body_ = max_body;
    if (status_ != Status::too_large) return;
    // size_ still holds the refused chunk's size and part_ is still size_lf, so running the
    // size-line decision again either admits the chunk or reports too_large again.
    status_ = Status::more;
    end_size_line(body);
}

// A size that needs more than 64 bits is no size.
bool ChunkedBodyDecoder::take_size_digit(char c) {
    const int v = hex_digit_value(c);
    if (v < 0) return false;
    // Shifting would lose high bits: 0x1000000000000000 already exceeds UINT64_MAX >> 4. The digit
    // still counts as taken (true), so the caller does not treat it as the end of the digits;
    // leading zeros are bounded only by kMaxSizeLine.
    if (size_ > (UINT64_MAX >> 4)) {
        status_ = Status::bad;
        return true;
    }
    size_ = size_ << 4 | static_cast<uint64_t>(v);
    ++digits_;
    return true;
}

void ChunkedBodyDecoder::end_size_line(std::string& body) {
    line_ = 0;
    digits_ = 0;
    if (size_ == 0) {
        part_ = Part::trailer;
    } else if (size_ > max_body_ - std::min(max_body_, body.size())) {
        status_ = Status::too_large;
    } else {
        part_ = Part::data;
    }
}

void ChunkedBodyDecoder::step(char c, std::string& body) {
    auto expect = [&](char wanted, Part next) {
        if (c == wanted) part_ = next;
        else status_ = Status::bad;
    };
    switch (part_) {
        case Part::size:
        case Part::size_end:
        case Part::extension:
            if (++line_ > kMaxSizeLine) {
                status_ = Status::bad;
                return;
            }
            if (part_ == Part::extension) {
                if (c == '\r') part_ = Part::size_lf;
                else if (c == '\n') status_ = Status::bad;
                return;
            }
            // A non-digit ends the digits; in size_end no digit is taken, so "1 2" is bad.
            if (part_ == Part::size && take_size_digit(c)) return;
            // After the digits: blanks, then extensions or the line's end.
            if (digits_ == 0) status_ = Status::bad;
            else if (blank(c)) part_ = Part::size_end;
            else if (c == ';') part_ = Part::extension;
            else if (c == '\r') part_ = Part::size_lf;
            else status_ = Status::bad;
            return;
        case Part::size_lf:
            if (c != '\n') {
                status_ = Status::bad;
                return;
            }
            end_size_line(body);
            return;
        case Part::data:  // taken whole by add()
            return;
        case Part::data_cr: expect('\r', Part::data_lf); return;
        case Part::data_lf:
            expect('\n', Part::size);
            // Cleared here so the next size line's digits start from zero.
            size_ = 0;
            return;
        case Part::trailer:
        case Part::trailer_line:
            // One count across all trailer lines together, not one per line.
            if (++trailer_ > kMaxTrailer) {
                status_ = Status::bad;
                return;
            }
            // A CR at a line's start (Part::trailer) begins the empty line that ends the body;
            // within a line it ends only that line.
            if (c == '\r') part_ = part_ == Part::trailer ? Part::end_lf : Part::trailer_lf;
            else if (c == '\n') status_ = Status::bad;
            else part_ = Part::trailer_line;
            return;
        case Part::trailer_lf: expect('\n', Part::trailer); return;
        case Part::end_lf:
            if (c == '\n') status_ = Status::done;
            else status_ = Status::bad;
            return;
    }
}

}  // namespace ks
