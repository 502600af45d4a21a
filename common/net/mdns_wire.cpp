/*
 * Decodes and encodes DNS messages as multicast DNS uses them. The reader keeps one cursor, pos_,
 * which read_header sets just past the 12-byte header. Every one of the qdcount questions must be
 * consumed, by next_question or skip_questions, before next_record returns anything. Each record's
 * data stays in the message as an offset that the rdata_ decoders read later. read_dns_name does
 * every name read for both. The writer appends to buf_ and keeps the header counts apart in
 * counts_ until finish. It remembers every name suffix it has written so that later names can
 * point back at it.
 */
#include "common/net/mdns_wire.h"

#include "common/wire/byte_order.h"

namespace ks::mdns {

using wire::get_u16;
using wire::get_u32;

// Walks labels and compression pointers until a zero byte. Each label is appended with a trailing
// dot, and encoded counts the bytes of labels read in place. For example, "a.local." at offset 12
// is stored as 1 'a' 5 'local' 0. The first label gives encoded 2 and the second gives 8. The zero
// at 20 makes encoded 9, sets next to 21 and yields "a.local.".
bool read_dns_name(const uint8_t* msg, size_t len, size_t offset, std::string& name, size_t& next) {
    std::string out;
    size_t pos = offset;
    size_t segment_start = offset;  // a pointer must lead strictly before this, so reading ends
    size_t encoded = 0;
    bool jumped = false;
    for (;;) {
        if (pos >= len) return false;
        uint8_t b = msg[pos];
        if (b == 0) {
            // The terminating zero byte counts toward the 255-byte limit too.
            if (++encoded > kMaxNameLength) return false;
            // After a pointer the name's in-place bytes ended at that pointer, so next was already
            // fixed there.
            if (!jumped) next = pos + 1;
            break;
        }
        // Top two bits set mark a pointer whose 14-bit offset comes from this byte and the next:
        // 0xC0 0x0C gives 12.
        if ((b & 0xC0) == 0xC0) {
            if (pos + 1 >= len) return false;
            size_t target = (static_cast<size_t>(b & 0x3F) << 8) | msg[pos + 1];
            // Each jump must land strictly before the stretch it came from, and segment_start then
            // moves to the target. Offsets only decrease, so a loop of pointers cannot spin
            // forever.
            if (target >= segment_start) return false;
            if (!jumped) next = pos + 2;
            jumped = true;
            segment_start = target;
            pos = target;
            continue;
        }
        if ((b & 0xC0) != 0) return false;  // extended label types are not used in mDNS
        if (pos + 1 + b > len) return false;
        encoded += 1 + b;
        // The check is >= rather than >, so labels can total at most 254 bytes, leaving one for
        // the zero.
        if (encoded >= kMaxNameLength) return false;  // the terminating zero must still fit
        out.append(reinterpret_cast<const char*>(msg + pos + 1), b);
        out.push_back('.');
        pos += 1 + b;
    }
    // A name that is just a zero byte has no labels and reads as the root ".".
    name = out.empty() ? "." : out;
    return true;
}

// Resets the question and record counters as well, so calling it again restarts parsing from the
// top.
bool DnsReader::read_header() {
    if (len_ < 12) return false;
    id = get_u16(msg_);
    flags = get_u16(msg_ + 2);
    qdcount = get_u16(msg_ + 4);
    ancount = get_u16(msg_ + 6);
    nscount = get_u16(msg_ + 8);
    arcount = get_u16(msg_ + 10);
    pos_ = 12;
    questions_read_ = 0;
    records_read_ = 0;
    return true;
}

bool DnsReader::next_question(DnsQuestion& q) {
    // pos_ below 12 means read_header has not yet succeeded on this reader.
    if (pos_ < 12 || questions_read_ >= qdcount) return false;
    size_t next = 0;
    if (!read_dns_name(msg_, len_, pos_, q.name, next)) return false;
    // A question's name is followed by 4 bytes: type, then class.
    if (next + 4 > len_) return false;
    q.type = get_u16(msg_ + next);
    uint16_t k = get_u16(msg_ + next + 2);
    // In a question the class's top bit asks for a unicast reply, so it is split off from the
    // class.
    q.unicast_response = (k & 0x8000) != 0;
    q.klass = k & 0x7FFF;
    pos_ = next + 4;
    ++questions_read_;
    return true;
}

bool DnsReader::skip_questions() {
    DnsQuestion q;
    while (questions_read_ < qdcount)
        if (!next_question(q)) return false;
    return true;
}

bool DnsReader::next_record(DnsRecord& r) {
    // Records are only reachable once every question has been consumed, because pos_ must sit past
    // them.
    if (pos_ < 12 || questions_read_ < qdcount) return false;
    // The three section counts are summed as unsigned.
    if (records_read_ >= static_cast<unsigned>(ancount) + nscount + arcount) return false;
    size_t next = 0;
    if (!read_dns_name(msg_, len_, pos_, r.name, next)) return false;
    // The name is followed by 10 fixed bytes: type 2, class 2, TTL 4 and data length 2.
    if (next + 10 > len_) return false;
    r.type = get_u16(msg_ + next);
    uint16_t k = get_u16(msg_ + next + 2);
    r.cache_flush = (k & 0x8000) != 0;
    r.klass = k & 0x7FFF;
    r.ttl = get_u32(msg_ + next + 4);
    r.rdata_len = get_u16(msg_ + next + 8);
    r.rdata = next + 10;
    // The data must lie wholly inside the message. The cursor then skips it whatever the type,
    // leaving decoding to the rdata_ methods.
    if (r.rdata + r.rdata_len > len_) return false;
    pos_ = r.rdata + r.rdata_len;
    ++records_read_;
    return true;
}

bool DnsReader::rdata_name(const DnsRecord& r, std::string& name) const {
    size_t next = 0;
    if (!read_dns_name(msg_, len_, r.rdata, name, next)) return false;
    // The target may point outside the data, but the bytes stored in place must end within it.
    return next <= r.rdata + r.rdata_len;
}

bool DnsReader::rdata_srv(const DnsRecord& r, uint16_t& priority, uint16_t& weight, uint16_t& port,
                          std::string& target) const {
    // Priority, weight and port take 6 bytes, and even the root target needs 1 more.
    if (r.rdata_len < 7) return false;
    priority = get_u16(msg_ + r.rdata);
    weight = get_u16(msg_ + r.rdata + 2);
    port = get_u16(msg_ + r.rdata + 4);
    size_t next = 0;
    if (!read_dns_name(msg_, len_, r.rdata + 6, target, next)) return false;
    return next <= r.rdata + r.rdata_len;
}

bool DnsReader::rdata_txt(const DnsRecord& r, std::vector<std::string>& strings, size_t max) const {
    strings.clear();
    size_t pos = r.rdata;
    size_t end = r.rdata + r.rdata_len;
    // Each string is a length byte followed by that many bytes. Reaching max stops early without
    // failing.
    while (pos < end && strings.size() < max) {
        size_t n = msg_[pos];
        if (pos + 1 + n > end) return false;
        strings.emplace_back(reinterpret_cast<const char*>(msg_ + pos + 1), n);
        pos += 1 + n;
    }
    return true;
}

// --- writing ---------------------------------------------------------------------------------

namespace {

// The labels of a dotted name; false for an empty label inside it or a label over 63 bytes.
bool split_labels(const std::string& name, std::vector<std::string>& labels) {
    labels.clear();
    // Empty text and "." both give no labels, which encodes as the root.
    if (name.empty() || name == ".") return true;
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        size_t n = dot - start;
        // n == 0 rejects "a..b" and a leading dot. A single trailing dot ends the loop with start
        // equal to the size, so "a.local." is allowed.
        if (n == 0 || n > 63) return false;
        labels.push_back(name.substr(start, n));
        start = dot + 1;
    }
    // The count starts at 1 for the terminating zero: "a.local." needs 1 + 2 + 6 = 9 bytes.
    size_t encoded = 1;
    for (const auto& l : labels) encoded += 1 + l.size();
    return encoded <= kMaxNameLength;
}

// Big-endian, as on the wire.
void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
    put16(out, static_cast<uint16_t>(v >> 16));
    put16(out, static_cast<uint16_t>(v));
}

}  // namespace

// Zeroed 12-byte header; the four counts stay zero here until finish writes them.
DnsWriter::DnsWriter(uint16_t id, uint16_t flags) : buf_(12, 0) {
    wire::put_u16(buf_.data(), id);
    wire::put_u16(buf_.data() + 2, flags);
}

// Tries each suffix from the longest down. Once one is already in names_, the name ends with a
// pointer to it and needs no zero byte. For example, with "_x._udp.local." at offset 12,
// "a._x._udp.local." is written as label "a" and then 0xC00C.
bool DnsWriter::write_name(std::vector<uint8_t>& out, const std::string& name) {
    std::vector<std::string> labels;
    if (!split_labels(name, labels)) return false;
    for (size_t i = 0; i < labels.size(); ++i) {
        std::string suffix;
        for (size_t k = i; k < labels.size(); ++k) suffix += labels[k] + ".";
        for (const auto& [known, offset] : names_) {
            if (known == suffix) {
                put16(out, static_cast<uint16_t>(0xC000 | offset));
                return true;
            }
        }
        // Only offsets that fit a 14-bit pointer are remembered, so later names never point past
        // 0x3FFF.
        if (out.size() < 0x3FFF) names_.emplace_back(suffix, out.size());
        out.push_back(static_cast<uint8_t>(labels[i].size()));
        out.insert(out.end(), labels[i].begin(), labels[i].end());
    }
    out.push_back(0);
    return true;
}

bool DnsWriter::add_question(const std::string& name, uint16_t type, uint16_t klass) {
    // Questions precede every record section, so a question is refused once any record exists.
    if (counts_[1] + counts_[2] + counts_[3] != 0) return false;
    // Both marks are needed for rollback. A failed name may already have added names_ entries
    // pointing into bytes that resize removes.
    size_t mark = buf_.size(), names_mark = names_.size();
    if (!write_name(buf_, name)) {
        buf_.resize(mark);
        names_.resize(names_mark);
        return false;
    }
    put16(buf_, type);
    put16(buf_, klass);
    ++counts_[0];
    return true;
}

bool DnsWriter::add_record(Section s, const std::string& owner, uint16_t type, uint32_t ttl,
                           const std::vector<uint8_t>& fixed, const std::string* rdata_name,
                           const std::vector<uint8_t>& tail) {
    int index = 1 + static_cast<int>(s);
    // Sections are index 1 to 3. A record is refused when any later section already has one, which
    // keeps the sections in order.
    for (int later = index + 1; later < 4; ++later)
        if (counts_[later] != 0) return false;
    size_t mark = buf_.size(), names_mark = names_.size();
    auto fail = [&] {
        buf_.resize(mark);
        names_.resize(names_mark);
        return false;
    };
    if (!write_name(buf_, owner)) return fail();
    put16(buf_, type);
    // Class is always IN, with the cache-flush bit never set.
    put16(buf_, kClassIN);
    put32(buf_, ttl);
    // A zero length is written first and patched once the data's real size is known.
    size_t len_at = buf_.size();
    put16(buf_, 0);
    buf_.insert(buf_.end(), fixed.begin(), fixed.end());
    if (rdata_name != nullptr && !write_name(buf_, *rdata_name)) return fail();
    buf_.insert(buf_.end(), tail.begin(), tail.end());
    // rdlen counts every byte after the 2-byte length field.
    size_t rdlen = buf_.size() - len_at - 2;
    if (rdlen > 0xFFFF) return fail();
    wire::put_u16(&buf_[len_at], static_cast<uint16_t>(rdlen));
    ++counts_[index];
    return true;
}

bool DnsWriter::add_ptr(Section s, const std::string& owner, uint32_t ttl, const std::string& target) {
    return add_record(s, owner, kTypePTR, ttl, {}, &target, {});
}

bool DnsWriter::add_srv(Section s, const std::string& owner, uint32_t ttl, uint16_t priority, uint16_t weight,
                        uint16_t port, const std::string& target) {
    std::vector<uint8_t> fixed;
    put16(fixed, priority);
    put16(fixed, weight);
    put16(fixed, port);
    // Priority, weight and port go first, then the target as a compressible name.
    return add_record(s, owner, kTypeSRV, ttl, fixed, &target, {});
}

bool DnsWriter::add_txt(Section s, const std::string& owner, uint32_t ttl, const std::vector<std::string>& strings) {
    std::vector<uint8_t> data;
    for (const std::string& str : strings) {
        // Each string has a one-byte length prefix, so at most 255 bytes of it fit.
        size_t n = str.size() < 255 ? str.size() : 255;
        data.push_back(static_cast<uint8_t>(n));
        data.insert(data.end(), str.begin(), str.begin() + static_cast<std::ptrdiff_t>(n));
    }
    if (data.empty()) data.push_back(0);  // a TXT record holds at least one (empty) string
    return add_record(s, owner, kTypeTXT, ttl, data, nullptr, {});
}

bool DnsWriter::add_a(Section s, const std::string& owner, uint32_t ttl, uint32_t address) {
    std::vector<uint8_t> data(4);
    std::memcpy(data.data(), &address, 4);  // already in network order
    return add_record(s, owner, kTypeA, ttl, data, nullptr, {});
}

std::vector<uint8_t> DnsWriter::finish() const {
    std::vector<uint8_t> out = buf_;
    // The counts go into a copy at offsets 4, 6, 8 and 10. buf_ is untouched, so further adds and
    // a second finish still work.
    for (int i = 0; i < 4; ++i) wire::put_u16(out.data() + 4 + 2 * i, counts_[i]);
    return out;
}

}  // namespace ks::mdns
