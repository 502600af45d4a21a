#pragma once
// DNS message encoding and parsing for multicast DNS: names as dotted text with a trailing ".",
// compressed with pointers when written; questions and resource records read one at a time.
// Names are compared byte for byte everywhere, letter case included.
//
//   ks::mdns::DnsWriter w(0, 0x8400);
//   w.add_ptr(ks::mdns::Section::answer, "_x._udp.local.", 60, "a._x._udp.local.");
//   std::vector<uint8_t> msg = w.finish();
//
//   ks::mdns::DnsReader r(data, len);
//   if (r.read_header()) while (r.next_question(q)) ...; while (r.next_record(rec)) ...
//
// Parsing never reads outside the message: truncated messages, bad label types, over-long names
// and compression pointers that do not point strictly backwards all count as malformed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ks::mdns {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypePTR = 12;
constexpr uint16_t kTypeTXT = 16;
constexpr uint16_t kTypeSRV = 33;
constexpr uint16_t kTypeANY = 255;
constexpr uint16_t kClassIN = 1;
constexpr uint16_t kClassANY = 255;
constexpr uint16_t kFlagsResponse = 0x8400;  // response, authoritative
constexpr size_t kMaxNameLength = 255;       // encoded length, labels and length bytes

// Reads the name at `offset`: labels joined by "." with a trailing "." ("." for the root).
// `next` is the offset after the name where it sits (after the first pointer, if any).
bool read_dns_name(const uint8_t* msg, size_t len, size_t offset, std::string& name, size_t& next);

struct DnsQuestion {
    std::string name;
    uint16_t type = 0;
    uint16_t klass = 0;          // unicast-response bit cleared
    bool unicast_response = false;
};

struct DnsRecord {
    std::string name;
    uint16_t type = 0;
    uint16_t klass = 0;          // cache-flush bit cleared
    bool cache_flush = false;
    uint32_t ttl = 0;
    size_t rdata = 0;            // offset of the record data in the message
    uint16_t rdata_len = 0;
};

class DnsReader {
public:
    DnsReader(const uint8_t* msg, size_t len) : msg_(msg), len_(len) {}

    // The 12-byte header; false when the message is shorter.
    bool read_header();
    uint16_t id = 0, flags = 0, qdcount = 0, ancount = 0, nscount = 0, arcount = 0;

    // The next question; false after the last one or on a malformed one.
    bool next_question(DnsQuestion& q);
    // Skips the questions that are left.
    bool skip_questions();
    // The next record of the answer, authority and additional sections, in order; false after the
    // last one or on a malformed one (parsing then ends).
    bool next_record(DnsRecord& r);

    // Record data decoders; false when the data is malformed.
    bool rdata_name(const DnsRecord& r, std::string& name) const;  // PTR target
    bool rdata_srv(const DnsRecord& r, uint16_t& priority, uint16_t& weight, uint16_t& port,
                   std::string& target) const;
    // The character strings of a TXT record, at most `max` of them.
    bool rdata_txt(const DnsRecord& r, std::vector<std::string>& strings, size_t max = 64) const;

    const uint8_t* data() const { return msg_; }
    size_t size() const { return len_; }

private:
    const uint8_t* msg_;
    size_t len_;
    size_t pos_ = 0;
    unsigned questions_read_ = 0;
    unsigned records_read_ = 0;
};

enum class Section { answer, authority, additional };

// Builds one message. Records must be added in section order; the header's counts follow them.
// An add fails (and leaves the message unchanged) for a name that cannot be encoded: an empty
// label inside it, a label over 63 bytes, or more than 255 bytes in all.
class DnsWriter {
public:
    DnsWriter(uint16_t id, uint16_t flags);

    bool add_question(const std::string& name, uint16_t type, uint16_t klass);
    bool add_ptr(Section s, const std::string& owner, uint32_t ttl, const std::string& target);
    bool add_srv(Section s, const std::string& owner, uint32_t ttl, uint16_t priority, uint16_t weight,
                 uint16_t port, const std::string& target);
    // Strings longer than 255 bytes are cut to 255.
    bool add_txt(Section s, const std::string& owner, uint32_t ttl, const std::vector<std::string>& strings);
    // `address` in network order.
    bool add_a(Section s, const std::string& owner, uint32_t ttl, uint32_t address);

    std::vector<uint8_t> finish() const;

private:
    bool add_record(Section s, const std::string& owner, uint16_t type, uint32_t ttl,
                    const std::vector<uint8_t>& fixed, const std::string* rdata_name,
                    const std::vector<uint8_t>& tail);
    bool write_name(std::vector<uint8_t>& out, const std::string& name);

    std::vector<uint8_t> buf_;
    uint16_t counts_[4] = {0, 0, 0, 0};  // questions, answers, authority, additional
    std::vector<std::pair<std::string, size_t>> names_;  // written name suffixes and their offsets
};

}  // namespace ks::mdns
