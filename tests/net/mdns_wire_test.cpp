/*
 * Tests the DNS wire encoder and decoder used by mDNS: exact bytes of a written query, a full
 * round trip of PTR, SRV, A and TXT records with name compression, names the writer refuses, and
 * how the reader handles pointers, malformed names, truncated messages and record data that
 * overruns its declared length. Messages are either built with `DnsWriter` and read back with
 * `DnsReader`, or assembled byte by byte from `header`, `append` and `append_label` so that the
 * malformed cases can be expressed.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "common/net/mdns_wire.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace ks::mdns;

// A 12-byte header with id 0 and flags 0; the question and answer counts go only in the low byte,
// so they must be below 256, and the authority and additional counts are zero.
Bytes header(uint16_t qd, uint16_t an) {
    return {0, 0, 0, 0, 0, static_cast<uint8_t>(qd), 0, static_cast<uint8_t>(an), 0, 0, 0, 0};
}

// Each value is truncated to a byte, so callers must pass 0 to 255.
void append(Bytes& b, std::initializer_list<int> bytes) {
    for (int v : bytes) b.push_back(static_cast<uint8_t>(v));
}

// Writes a length byte then the text, without checking the 63-byte label limit, so callers can
// build oversized labels on purpose.
void append_label(Bytes& b, const std::string& l) {
    b.push_back(static_cast<uint8_t>(l.size()));
    b.insert(b.end(), l.begin(), l.end());
}

// The first name in a message is written in full, labels then the root byte, followed by type 12
// (PTR) and class 1 (IN).
TEST(DnsWire, QueryBytesAreExact) {
    DnsWriter w(0, 0);
    ASSERT_TRUE(w.add_question("_Kestrune._udp.local.", kTypePTR, kClassIN));
    Bytes want = header(1, 0);
    append_label(want, "_Kestrune");
    append_label(want, "_udp");
    append_label(want, "local");
    append(want, {0, 0, 12, 0, 1});
    EXPECT_EQ(w.finish(), want);
}

// The SRV owner is the PTR's target, the A owner is the SRV's target, and the TXT owner repeats
// the instance, so every name after the first can be compressed.
TEST(DnsWire, RecordsRoundTripWithCompression) {
    const std::string type = "_Kestrune._udp.local.";
    const std::string inst = "studio1._Kestrune._udp.local.";
    const std::string host = "studio1.local.";
    DnsWriter w(0, kFlagsResponse);
    ASSERT_TRUE(w.add_ptr(Section::answer, type, 60, inst));
    ASSERT_TRUE(w.add_srv(Section::additional, inst, 60, 0, 0, 4464, host));
    // Given in network byte order, so the A data must read back as 10, 0, 0, 5.
    uint32_t addr = htonl(0x0A000005);
    ASSERT_TRUE(w.add_a(Section::additional, host, 60, addr));
    ASSERT_TRUE(w.add_txt(Section::additional, inst, 60, {"sr=48000", "ch=2", "fmt=pcm16", "role=sender"}));
    Bytes m = w.finish();

    // The owner of the SRV record is the PTR's target: a bare pointer to it.
    size_t uncompressed = 12 + (22 + 10 + 30) + (30 + 10 + 6 + 15) + (15 + 10 + 4) + (30 + 10 + 36);
    EXPECT_LT(m.size(), uncompressed - 60);

    DnsReader r(m.data(), m.size());
    ASSERT_TRUE(r.read_header());
    EXPECT_EQ(r.flags, 0x8400);
    EXPECT_EQ(r.qdcount, 0);
    EXPECT_EQ(r.ancount, 1);
    EXPECT_EQ(r.nscount, 0);
    EXPECT_EQ(r.arcount, 3);
    DnsRecord rec;
    ASSERT_TRUE(r.next_record(rec));
    EXPECT_EQ(rec.name, type);
    EXPECT_EQ(rec.type, kTypePTR);
    EXPECT_EQ(rec.klass, kClassIN);
    EXPECT_FALSE(rec.cache_flush);
    EXPECT_EQ(rec.ttl, 60u);
    std::string target;
    ASSERT_TRUE(r.rdata_name(rec, target));
    EXPECT_EQ(target, inst);

    ASSERT_TRUE(r.next_record(rec));
    EXPECT_EQ(rec.name, inst);
    EXPECT_EQ(rec.type, kTypeSRV);
    // Priority and weight start at 1 to show that `rdata_srv` overwrites them with the zeros
    // written.
    uint16_t prio = 1, weight = 1, port = 0;
    ASSERT_TRUE(r.rdata_srv(rec, prio, weight, port, target));
    EXPECT_EQ(prio, 0);
    EXPECT_EQ(weight, 0);
    EXPECT_EQ(port, 4464);
    EXPECT_EQ(target, host);

    ASSERT_TRUE(r.next_record(rec));
    EXPECT_EQ(rec.name, host);
    EXPECT_EQ(rec.type, kTypeA);
    ASSERT_EQ(rec.rdata_len, 4);
    EXPECT_EQ(Bytes(m.begin() + rec.rdata, m.begin() + rec.rdata + 4), (Bytes{10, 0, 0, 5}));

    ASSERT_TRUE(r.next_record(rec));
    EXPECT_EQ(rec.type, kTypeTXT);
    std::vector<std::string> txt;
    ASSERT_TRUE(r.rdata_txt(rec, txt));
    EXPECT_EQ(txt, (std::vector<std::string>{"sr=48000", "ch=2", "fmt=pcm16", "role=sender"}));
    EXPECT_FALSE(r.next_record(rec)) << "no more records";
}

// Refused: an empty label, a 64-byte label in the owner or in the target, and a name of five
// 60-byte labels, 5 × 61 + 1 = 306 bytes, over 255; a 63-byte label is accepted.
TEST(DnsWire, WriterRefusesNamesItCannotEncode) {
    DnsWriter w(0, kFlagsResponse);
    Bytes empty = w.finish();
    EXPECT_FALSE(w.add_ptr(Section::answer, "a..b.", 60, "x."));
    EXPECT_FALSE(w.add_ptr(Section::answer, std::string(64, 'a') + ".local.", 60, "x."));
    EXPECT_FALSE(w.add_ptr(Section::answer, "x.", 60, std::string(64, 'a') + "."));
    std::string long_name;
    for (int i = 0; i < 5; ++i) long_name.append(60, 'a').append(".");
    EXPECT_FALSE(w.add_a(Section::answer, long_name, 60, 0));
    EXPECT_EQ(w.finish(), empty) << "a refused record leaves nothing behind";
    EXPECT_TRUE(w.add_ptr(Section::answer, std::string(63, 'a') + ".local.", 60, "x."));
    // Sections go in order: no answer after an additional record.
    ASSERT_TRUE(w.add_a(Section::additional, "h.local.", 60, 0));
    EXPECT_FALSE(w.add_a(Section::answer, "h.local.", 60, 0));
}

// The second name is the label "b" followed by a pointer to offset `first + 2`, just past "a" and
// its length byte, so it reads as "b.local."; `next` is the byte after the pointer, not after the
// bytes it points to.
TEST(DnsWire, NamesWithPointersAndRoot) {
    Bytes m = header(0, 0);
    size_t first = m.size();
    append_label(m, "a");
    append_label(m, "local");
    m.push_back(0);
    size_t second = m.size();
    append_label(m, "b");
    append(m, {0xC0, static_cast<int>(first + 2)});  // b + "local."
    size_t third = m.size();
    append(m, {0xC0, static_cast<int>(second)});     // a lone pointer
    size_t root = m.size();
    m.push_back(0);
    std::string name;
    size_t next = 0;
    ASSERT_TRUE(read_dns_name(m.data(), m.size(), second, name, next));
    EXPECT_EQ(name, "b.local.");
    EXPECT_EQ(next, third);
    ASSERT_TRUE(read_dns_name(m.data(), m.size(), third, name, next));
    EXPECT_EQ(name, "b.local.");
    EXPECT_EQ(next, third + 2);
    ASSERT_TRUE(read_dns_name(m.data(), m.size(), root, name, next));
    EXPECT_EQ(name, ".");
}

// Each name starts at offset 12, so the bytes 0xC0, 12 point at the name's own start.
TEST(DnsWire, MalformedNamesAreRefused) {
    struct Case {
        const char* what;
        Bytes name;  // placed right after a 12-byte header
    };
    std::string long_label(63, 'x');
    Bytes too_long;
    for (int i = 0; i < 4; ++i) append_label(too_long, long_label);
    too_long.push_back(0);  // 4 x 64 + 1 = 257 bytes
    Case cases[] = {
        {"pointer to itself", {0xC0, 12}},
        {"pointer forward", {0xC0, 14, 0}},
        {"pointers in a loop", {1, 'a', 0xC0, 16, 0xC0, 12}},
        {"pointer cut", {1, 'a', 0xC0}},
        {"label beyond the end", {5, 'a', 'b'}},
        {"no terminator", {1, 'a'}},
        {"extended label type", {0x41, 'a', 0}},
        {"reserved label type", {0x81, 'a', 0}},
        {"over 255 bytes", too_long},
        {"empty", {}},
    };
    for (const auto& c : cases) {
        Bytes m = header(0, 0);
        for (uint8_t v : c.name) m.push_back(v);
        std::string name;
        size_t next = 0;
        EXPECT_FALSE(read_dns_name(m.data(), m.size(), 12, name, next)) << c.what;
    }
}

// A header needs all 12 bytes; beyond that, no record from a cut message may extend past the cut,
// and since the whole message has two records, every cut must yield fewer than two.
TEST(DnsWire, TruncatedMessagesEndParsing) {
    DnsWriter w(0, kFlagsResponse);
    ASSERT_TRUE(w.add_ptr(Section::answer, "_k._udp.local.", 60, "i._k._udp.local."));
    ASSERT_TRUE(w.add_txt(Section::additional, "i._k._udp.local.", 60, {"a=1"}));
    Bytes m = w.finish();
    // Every cut of the message parses no further than the bytes that are there.
    for (size_t len = 0; len < m.size(); ++len) {
        DnsReader r(m.data(), len);
        if (!r.read_header()) {
            EXPECT_LT(len, 12u);
            continue;
        }
        DnsRecord rec;
        int n = 0;
        while (r.next_record(rec)) {
            EXPECT_LE(rec.rdata + rec.rdata_len, len);
            ++n;
        }
        EXPECT_LT(n, 2) << len;
    }
    // A TXT string running past its record's data.
    Bytes bad = header(0, 1);
    // The record declares 3 data bytes, but its TXT string claims a length of 5.
    append(bad, {1, 'i', 0, 0, 16, 0, 1, 0, 0, 0, 60, 0, 3, 5, 'a', '='});
    DnsReader r(bad.data(), bad.size());
    ASSERT_TRUE(r.read_header());
    DnsRecord rec;
    ASSERT_TRUE(r.next_record(rec));
    std::vector<std::string> txt;
    EXPECT_FALSE(r.rdata_txt(rec, txt));
    // Counts larger than the records present.
    Bytes counts = header(3, 200);
    DnsReader rc(counts.data(), counts.size());
    ASSERT_TRUE(rc.read_header());
    DnsQuestion q;
    EXPECT_FALSE(rc.next_question(q));
    EXPECT_FALSE(rc.next_record(rec));
}

// A name in record data must end within the length the record declares, even where the bytes
// after it in the message would complete it; SRV data holds 6 fixed bytes and at least the root.
TEST(DnsWire, RecordDataNamesEndWithinTheDeclaredLength) {
    struct Case {
        const char* what;
        uint16_t type;
        Bytes bytes;  // the record data and what follows it in the message
        uint16_t declared;
        bool valid;
    };
    // SRV fixed data: priority 1, weight 2, port 0x115C, each two bytes.
    const Bytes srv = {0, 1, 0, 2, 0x11, 0x5C};
    auto with = [](Bytes b, std::initializer_list<int> more) {
        append(b, more);
        return b;
    };
    const Case cases[] = {
        {"PTR name within its data", kTypePTR, {1, 'h', 0}, 3, true},
        {"PTR name ending past its data", kTypePTR, {1, 'h', 0}, 2, false},
        {"PTR data ending inside a label", kTypePTR, {4, 'h', 'o', 's', 't', 0}, 3, false},
        {"PTR pointer cut by the length", kTypePTR, {0xC0, 12}, 1, false},
        {"SRV target within its data", kTypeSRV, with(srv, {1, 'h', 0}), 9, true},
        {"SRV target ending past its data", kTypeSRV, with(srv, {1, 'h', 0}), 8, false},
        {"SRV data of 7 bytes: the root target", kTypeSRV, with(srv, {0}), 7, true},
        {"SRV data of 6 bytes", kTypeSRV, with(srv, {0}), 6, false},
        {"SRV data of 4 bytes", kTypeSRV, with(srv, {0}), 4, false},
        {"SRV data empty", kTypeSRV, with(srv, {0}), 0, false},
    };
    for (const auto& c : cases) {
        Bytes m = header(0, 1);
        // One record owned by "i" with the case's type, class 1, TTL 60 and the case's declared
        // data length; `c.bytes` follows it, so bytes past the declared length are still in the
        // message.
        append(m, {1, 'i', 0, c.type >> 8, c.type & 0xFF, 0, 1, 0, 0, 0, 60, c.declared >> 8, c.declared & 0xFF});
        m.insert(m.end(), c.bytes.begin(), c.bytes.end());
        DnsReader r(m.data(), m.size());
        ASSERT_TRUE(r.read_header());
        DnsRecord rec;
        ASSERT_TRUE(r.next_record(rec)) << c.what;
        ASSERT_EQ(rec.rdata_len, c.declared) << c.what;
        std::string target;
        uint16_t priority = 0, weight = 0, port = 0;
        bool read = c.type == kTypePTR ? r.rdata_name(rec, target)
                                       : r.rdata_srv(rec, priority, weight, port, target);
        EXPECT_EQ(read, c.valid) << c.what;
        // For valid SRV data the fixed fields are still read correctly, including the weight and
        // port.
        if (c.valid && c.type == kTypeSRV) {
            EXPECT_EQ(port, 0x115C) << c.what;
            EXPECT_EQ(weight, 2) << c.what;
        }
    }
}

TEST(DnsWire, QuestionClassBits) {
    Bytes m = header(1, 0);
    append_label(m, "h");
    append_label(m, "local");
    // After the name come type 1 and a class of 0x8001: the top bit sets `unicast_response` and
    // the rest reads as class IN.
    append(m, {0, 0, 1, 0x80, 1});
    DnsReader r(m.data(), m.size());
    ASSERT_TRUE(r.read_header());
    DnsQuestion q;
    ASSERT_TRUE(r.next_question(q));
    EXPECT_EQ(q.name, "h.local.");
    EXPECT_EQ(q.type, kTypeA);
    EXPECT_EQ(q.klass, kClassIN);
    EXPECT_TRUE(q.unicast_response);
    // The header counted one question, so a second read fails.
    EXPECT_FALSE(r.next_question(q));
}

}  // namespace
