/*
 * Tests the mDNS advertising and browsing layer in three stages: building and answering DNS
 * messages from an `AdvertState`, collecting services from response datagrams with
 * `BrowseCollector`, and the real `advertise`/`browse` calls over multicast. The pure tests
 * hand-build queries with `query`, decode every reply with `parse`, which also enforces the fixed
 * form of an advertiser's responses, and hand-build responses with `reply` and `a_only`. The
 * network tests skip unless a multicast datagram sent to the group comes back on this machine. The
 * advertising state is process-wide, so each network test stops or replaces the advertiser it
 * started.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/net/mdns_discovery.h"
#include "common/net/mdns_wire.h"
#include "common/net/udp_socket.h"
#include "tests/support/network_namespace.h"
#include "tests/support/process.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace ks::mdns;
using namespace std::chrono_literals;

uint32_t ip(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

AdvertState sender_state(std::vector<uint32_t> addresses = {ip("10.0.0.5"), ip("10.0.0.6")}) {
    return make_advert_state(SERVICE_TYPE_SENDER, "studio1", 4464, 48000, 2, std::move(addresses));
}

// Each question goes into one query datagram with id 0x1234; a name the writer refuses fails the
// test at once rather than silently giving a shorter query.
Bytes query(std::initializer_list<std::pair<std::string, uint16_t>> questions, uint16_t klass = kClassIN) {
    DnsWriter w(0x1234, 0);
    for (const auto& [name, type] : questions) EXPECT_TRUE(w.add_question(name, type, klass));
    return w.finish();
}

// Decoded view of one reply: the counts from the header, every record in message order, and the
// data of the TXT, SRV, PTR and A records found.
struct Parsed {
    uint16_t ancount = 0, arcount = 0;
    std::vector<DnsRecord> records;
    std::vector<std::string> txt;
    uint16_t srv_port = 0;
    std::string ptr_target;
    std::vector<Bytes> a_data;
};

// Besides decoding, checks the form every advertiser reply must have: id 0 even though queries
// carry 0x1234, flags 0x8400 (the same value the wire tests read back from `kFlagsResponse`), no
// questions or authority records, and each record with TTL 60, class IN and no cache-flush bit.
Parsed parse(const Bytes& m) {
    Parsed p;
    DnsReader r(m.data(), m.size());
    EXPECT_TRUE(r.read_header());
    EXPECT_EQ(r.id, 0);
    EXPECT_EQ(r.flags, 0x8400);
    EXPECT_EQ(r.qdcount, 0);
    EXPECT_EQ(r.nscount, 0);
    p.ancount = r.ancount;
    p.arcount = r.arcount;
    DnsRecord rec;
    while (r.next_record(rec)) {
        EXPECT_EQ(rec.ttl, 60u);
        EXPECT_EQ(rec.klass, kClassIN);
        EXPECT_FALSE(rec.cache_flush);
        p.records.push_back(rec);
        uint16_t a, b;
        std::string t;
        if (rec.type == kTypeTXT) r.rdata_txt(rec, p.txt);
        if (rec.type == kTypeSRV) r.rdata_srv(rec, a, b, p.srv_port, t);
        if (rec.type == kTypePTR) r.rdata_name(rec, p.ptr_target);
        // Keeps the raw data bytes of each A record, so an address is compared byte for byte in
        // network order.
        if (rec.type == kTypeA) p.a_data.emplace_back(m.begin() + rec.rdata, m.begin() + rec.rdata + rec.rdata_len);
    }
    // Catches a reply whose header counts disagree with the records actually readable, e.g. a
    // record cut short by the writer.
    EXPECT_EQ(p.records.size(), static_cast<size_t>(p.ancount + p.arcount)) << "counts match the records";
    return p;
}

std::vector<uint16_t> types(const Parsed& p) {
    std::vector<uint16_t> t;
    for (const auto& r : p.records) t.push_back(r.type);
    return t;
}

// The instance name is the given name followed by the service type, and the host name is the given
// name plus ".local."; an empty name falls back to `default_instance_name`, which has no dot, so
// the host stays one label under "local.".
TEST(MdnsAdvert, NamesAndTxtStrings) {
    AdvertState s = sender_state();
    EXPECT_EQ(s.instance_fqdn, "studio1._Kestrune._udp.local.");
    EXPECT_EQ(s.host_fqdn, "studio1.local.");
    EXPECT_EQ(txt_strings(s), (std::vector<std::string>{"sr=48000", "ch=2", "fmt=pcm16", "role=sender"}));
    AdvertState hub = make_advert_state(SERVICE_TYPE_HUB, "hub1", 4465, 0, 0, {});
    EXPECT_EQ(hub.instance_fqdn, "hub1._Kestrune-hub._udp.local.");
    EXPECT_EQ(txt_strings(hub), (std::vector<std::string>{"role=hub"}));

    std::string def = default_instance_name();
    EXPECT_FALSE(def.empty());
    EXPECT_EQ(def.find('.'), std::string::npos);
    EXPECT_EQ(make_advert_state(SERVICE_TYPE_SENDER, "", 1, 0, 0, {}).host_fqdn, def + ".local.");
    // Loopback is never among the addresses an advertiser would offer.
    for (uint32_t a : local_ipv4_addresses()) EXPECT_NE(a, ip("127.0.0.1"));
}

// An unsolicited announcement carries just the PTR answer; SRV, A and TXT are sent only in answer
// to questions.
TEST(MdnsAdvert, AnnouncementIsThePtrRecordOnly) {
    Parsed p = parse(build_announcement(sender_state()));
    EXPECT_EQ(p.ancount, 1);
    EXPECT_EQ(p.arcount, 0);
    ASSERT_EQ(types(p), (std::vector<uint16_t>{kTypePTR}));
    EXPECT_EQ(p.records[0].name, "_Kestrune._udp.local.");
    EXPECT_EQ(p.ptr_target, "studio1._Kestrune._udp.local.");
}

// A PTR question gets one response: the PTR as the answer and SRV, A and TXT as three additional
// records, in that order.
TEST(MdnsAdvert, PtrQuestionGetsSrvATxtAdditionals) {
    Bytes q = query({{"_Kestrune._udp.local.", kTypePTR}});
    auto replies = answer_query(sender_state(), q.data(), q.size());
    ASSERT_EQ(replies.size(), 1u);
    Parsed p = parse(replies[0]);
    EXPECT_EQ(p.ancount, 1);
    EXPECT_EQ(p.arcount, 3);
    EXPECT_EQ(types(p), (std::vector<uint16_t>{kTypePTR, kTypeSRV, kTypeA, kTypeTXT}));
    EXPECT_EQ(p.srv_port, 4464);
    ASSERT_EQ(p.a_data.size(), 1u);
    EXPECT_EQ(p.a_data[0], (Bytes{10, 0, 0, 5})) << "only the first address";
    EXPECT_EQ(p.txt, (std::vector<std::string>{"sr=48000", "ch=2", "fmt=pcm16", "role=sender"}));
}

// Name matching is byte-exact, including letter case; a question whose type does not belong to its
// name gets no reply at all, not an empty one. Every reply has exactly one answer record, so in
// "ANY instance" the TXT comes back as an additional record.
TEST(MdnsAdvert, QuestionTable) {
    const std::string inst = "studio1._Kestrune._udp.local.";
    struct Case {
        const char* what;
        std::string name;
        uint16_t type;
        std::vector<uint16_t> want;  // record types of the reply, empty: no reply
    } cases[] = {
        {"SRV", inst, kTypeSRV, {kTypeSRV}},
        {"TXT", inst, kTypeTXT, {kTypeTXT}},
        {"ANY instance", inst, kTypeANY, {kTypeSRV, kTypeTXT}},
        {"A host", "studio1.local.", kTypeA, {kTypeA}},
        {"ANY host", "studio1.local.", kTypeANY, {kTypeA}},
        {"other letter case", "_kestrune._udp.local.", kTypePTR, {}},
        {"service enumeration", "_services._dns-sd._udp.local.", kTypePTR, {}},
        {"SRV of the service type", "_Kestrune._udp.local.", kTypeSRV, {}},
        {"A of the instance", inst, kTypeA, {}},
        {"other host", "other.local.", kTypeA, {}},
    };
    for (const auto& c : cases) {
        Bytes q = query({{c.name, c.type}});
        auto replies = answer_query(sender_state(), q.data(), q.size());
        if (c.want.empty()) {
            EXPECT_TRUE(replies.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(replies.size(), 1u) << c.what;
        Parsed p = parse(replies[0]);
        EXPECT_EQ(types(p), c.want) << c.what;
        EXPECT_EQ(p.ancount, 1) << c.what;
    }
}

// With no address, A is left out of the PTR reply and an A question for the host gets no reply.
TEST(MdnsAdvert, WithoutAddressesNoARecord) {
    AdvertState s = sender_state({});
    Bytes q = query({{"_Kestrune._udp.local.", kTypePTR}});
    auto replies = answer_query(s, q.data(), q.size());
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(types(parse(replies[0])), (std::vector<uint16_t>{kTypePTR, kTypeSRV, kTypeTXT}));
    q = query({{"studio1.local.", kTypeA}});
    EXPECT_TRUE(answer_query(s, q.data(), q.size()).empty());
}

// Questions are answered one response per question, never merged into one datagram.
TEST(MdnsAdvert, SeveralQuestionsClassesAndMalformedQueries) {
    const std::string inst = "studio1._Kestrune._udp.local.";
    Bytes two = query({{"_Kestrune._udp.local.", kTypePTR}, {inst, kTypeSRV}});
    EXPECT_EQ(answer_query(sender_state(), two.data(), two.size()).size(), 2u) << "one response per question";

    // Unicast-response bit: still answered by multicast.
    Bytes unicast = query({{inst, kTypeSRV}}, 0x8001);
    EXPECT_EQ(answer_query(sender_state(), unicast.data(), unicast.size()).size(), 1u);
    // A class other than IN or ANY ends the questions.
    Bytes chaos = query({{inst, kTypeSRV}}, 3);
    EXPECT_TRUE(answer_query(sender_state(), chaos.data(), chaos.size()).empty());

    // Cut in the second question: the first is still answered; any cut never crashes.
    for (size_t len = 0; len < two.size(); ++len) {
        auto replies = answer_query(sender_state(), two.data(), len);
        EXPECT_LE(replies.size(), 1u);
    }
    // A question whose name is a compression pointer back to itself must give no reply rather than
    // loop.
    Bytes loop = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 12, 0, 1};
    EXPECT_TRUE(answer_query(sender_state(), loop.data(), loop.size()).empty());
}

// --- browsing ------------------------------------------------------------------------------

Bytes reply(const std::string& instance, const std::string& host, uint16_t port, std::vector<std::string> txt,
            const char* addr, bool with_ptr = true, const std::string& type = SERVICE_TYPE_SENDER) {
    // Mirrors an advertiser's reply: with `with_ptr` the SRV is additional to a PTR answer,
    // without it the SRV stands alone as the answer; a null `addr` leaves out the A record and an
    // empty `txt` the TXT record.
    DnsWriter w(0, kFlagsResponse);
    std::string inst = instance + "." + type;
    if (with_ptr) w.add_ptr(Section::answer, type, 60, inst);
    w.add_srv(with_ptr ? Section::additional : Section::answer, inst, 60, 0, 0, port, host + ".local.");
    if (addr) w.add_a(Section::additional, host + ".local.", 60, ip(addr));
    if (!txt.empty()) w.add_txt(Section::additional, inst, 60, txt);
    return w.finish();
}

// A response holding only an A answer, for feeding an address separately from its service.
Bytes a_only(const std::string& host, const char* addr) {
    DnsWriter w(0, kFlagsResponse);
    w.add_a(Section::answer, host + ".local.", 60, ip(addr));
    return w.finish();
}

TEST(MdnsBrowse, CollectsAServiceFromOneReply) {
    BrowseCollector c(SERVICE_TYPE_SENDER);
    Bytes q = query({{"_Kestrune._udp.local.", kTypePTR}});
    // The query goes in first to show that a datagram with questions only adds nothing.
    c.feed(q.data(), q.size());  // questions are skipped
    Bytes r = answer_query(sender_state(), q.data(), q.size()).at(0);
    c.feed(r.data(), r.size());
    auto found = c.results();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].instance, "studio1");
    EXPECT_EQ(found[0].ip, "10.0.0.5");
    EXPECT_EQ(found[0].port, 4464);
    EXPECT_EQ(found[0].sample_rate, 48000u);
    EXPECT_EQ(found[0].channels, 2);
}

// The collector does not keep addresses for hosts it has not yet seen named by an SRV record; the
// same A record, fed again after the PTR/SRV reply, completes the service.
TEST(MdnsBrowse, AddressBeforePointerIsNotUsed) {
    BrowseCollector c(SERVICE_TYPE_SENDER);
    Bytes a = a_only("early", "10.0.0.9");
    c.feed(a.data(), a.size());
    Bytes r = reply("early", "early", 5000, {}, nullptr);
    c.feed(r.data(), r.size());
    EXPECT_TRUE(c.results().empty());
    c.feed(a.data(), a.size());  // an address after the pointer completes it
    ASSERT_EQ(c.results().size(), 1u);
}

TEST(MdnsBrowse, DuplicatesMergeFirstAddressKeptAndSortedByName) {
    BrowseCollector c(SERVICE_TYPE_SENDER);
    Bytes beta = reply("beta", "beta", 2, {}, "10.0.0.2");
    Bytes alpha1 = reply("alpha", "alpha", 1, {}, "10.0.0.1");
    Bytes alpha2 = reply("alpha", "alpha", 1, {}, "10.0.0.99");
    Bytes hub = reply("h", "h", 3, {"role=hub"}, "10.0.0.3", true, SERVICE_TYPE_HUB);
    for (const Bytes* m : {&beta, &alpha1, &alpha2, &hub}) c.feed(m->data(), m->size());
    auto found = c.results();
    ASSERT_EQ(found.size(), 2u) << "the hub is another service type";
    EXPECT_EQ(found[0].instance, "alpha");
    EXPECT_EQ(found[0].ip, "10.0.0.1");
    EXPECT_EQ(found[1].instance, "beta");
}

// Each case still lists the service; only the parsed values and a "[mdns] callback exception" line
// on stderr differ. A bad "sr" value stops parsing of later strings, so with "sr=abc" first the
// following "ch=2" is not applied, but ahead of it "ch=2" is; "ch=258" keeps its low byte, 258 =
// 256 + 2; empty, nameless and odd keys are skipped; with eight strings ahead of it, the ninth
// "sr=7" is not applied.
TEST(MdnsBrowse, TxtValuesAndTheirFailures) {
    struct Case {
        std::vector<std::string> txt;
        uint32_t rate;
        uint8_t channels;
        bool message;
    } cases[] = {
        {{"sr=abc", "ch=2"}, 0, 0, true},
        {{"ch=2", "sr=abc"}, 0, 2, true},
        {{"sr=44100", "ch=258"}, 44100, 2, false},
        {{"sr=99999999999", "ch=1"}, 0, 0, true},
        {{"", "=x", "s\x01r=5", "sr=5"}, 5, 0, false},
        {{"a=1", "b=1", "c=1", "d=1", "e=1", "f=1", "g=1", "h=1", "sr=7"}, 0, 0, false},
    };
    for (const auto& c : cases) {
        BrowseCollector col(SERVICE_TYPE_SENDER);
        Bytes r = reply("t", "t", 9, c.txt, "10.0.0.1");
        testing::internal::CaptureStderr();
        col.feed(r.data(), r.size());
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(col.results().size(), 1u);
        EXPECT_EQ(col.results()[0].sample_rate, c.rate) << c.txt[0];
        EXPECT_EQ(col.results()[0].channels, c.channels) << c.txt[0];
        EXPECT_EQ(err.rfind("[mdns] callback exception: ", 0) == 0, c.message) << err;
    }
}

TEST(MdnsBrowse, ShortSrvAndOddAddressData) {
    BrowseCollector c(SERVICE_TYPE_SENDER);
    // SRV data of 7 bytes or fewer gives port 0: the service is left out.
    Bytes m = {0, 0, 0x84, 0, 0, 0, 0, 2, 0, 0, 0, 0};
    auto label = [&](const std::string& l) {
        m.push_back(static_cast<uint8_t>(l.size()));
        m.insert(m.end(), l.begin(), l.end());
    };
    label("_Kestrune");
    label("_udp");
    label("local");
    m.push_back(0);
    for (int v : std::initializer_list<int>{0, 12, 0, 1, 0, 0, 0, 60, 0, 4, 1, 's', 0xC0, 12}) m.push_back(static_cast<uint8_t>(v));
    for (int v : std::initializer_list<int>{1, 's', 0xC0, 12, 0, 33, 0, 1, 0, 0, 0, 60, 0, 7, 0, 0, 0, 0, 0x11, 0x5C, 0}) m.push_back(static_cast<uint8_t>(v));
    // Feeding an A record for the host afterwards shows that the service is dropped, not just
    // waiting for its address.
    c.feed(m.data(), m.size());
    Bytes a = a_only("s", "10.0.0.1");
    c.feed(a.data(), a.size());
    EXPECT_TRUE(c.results().empty());

    // An A record with 5 data bytes counts as 0.0.0.0.
    BrowseCollector c2(SERVICE_TYPE_SENDER);
    Bytes r = reply("odd", "odd", 7, {}, nullptr);
    c2.feed(r.data(), r.size());
    Bytes odd = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 3, 'o', 'd', 'd', 5, 'l', 'o', 'c', 'a', 'l', 0,
                 0, 1, 0, 1, 0, 0, 0, 60, 0, 5, 1, 2, 3, 4, 5};
    c2.feed(odd.data(), odd.size());
    ASSERT_EQ(c2.results().size(), 1u);
    EXPECT_EQ(c2.results()[0].ip, "0.0.0.0");
}

// Every prefix of a good reply is fed, the whole message last; only the complete one yields the
// service, and a sample rate of 1 shows that its TXT was applied.
TEST(MdnsBrowse, MalformedDatagramsAreHarmless) {
    BrowseCollector c(SERVICE_TYPE_SENDER);
    Bytes good = reply("x", "x", 7, {"sr=1"}, "10.0.0.1");
    for (size_t len = 0; len <= good.size(); ++len) c.feed(good.data(), len);
    Bytes loop = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0xC0, 12};
    c.feed(loop.data(), loop.size());
    ASSERT_EQ(c.results().size(), 1u);
    EXPECT_EQ(c.results()[0].sample_rate, 1u);
}

// The filter is a plain byte suffix: letter case and the trailing dot must match, an empty filter
// accepts every name, and a name shorter than the filter never matches.
TEST(MdnsBrowse, FilterIsAByteExactSuffix) {
    EXPECT_TRUE(name_matches_filter("a._Kestrune._udp.local.", "_Kestrune._udp.local."));
    EXPECT_FALSE(name_matches_filter("a._kestrune._udp.local.", "_Kestrune._udp.local."));
    EXPECT_FALSE(name_matches_filter("a._Kestrune._udp.local", "_Kestrune._udp.local."));
    EXPECT_TRUE(name_matches_filter("anything", ""));
    EXPECT_FALSE(name_matches_filter("local.", "_udp.local."));
}

// --- over the network ----------------------------------------------------------------------

// A socket on the mDNS port that has joined the group: it hears every question and answer sent
// there on this machine. Closed when it could not be made.
ks::UdpSocket group_listener() {
    // `SO_REUSEADDR` lets this socket share port 5353 with the advertiser's and browser's sockets,
    // and multicast loopback makes datagrams this machine sends to the group arrive here too.
    ks::UdpSocket s;
    s.sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (!s.is_open()) return s;
    int one = 1;
    setsockopt(s.sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    unsigned char loop = 1;
    setsockopt(s.sock, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    ip_mreq req{};
    // The membership leaves `imr_interface` zero, letting the kernel pick the interface for the
    // group.
    inet_pton(AF_INET, "224.0.0.251", &req.imr_multiaddr);
    sockaddr_in bind_addr{};
    bind_addr.sin_family = AF_INET;
    bind_addr.sin_port = htons(5353);
    if (setsockopt(s.sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) != 0 ||
        ::bind(s.sock, reinterpret_cast<sockaddr*>(&bind_addr), sizeof bind_addr) != 0)
        s.close();
    return s;
}

// True when a datagram sent to an mDNS-style group comes back on this machine.
bool multicast_works() {
    // Sends a probe to the group from a joined socket and reports whether it arrives back within
    // the receive timeout.
    ks::UdpSocket s = group_listener();
    if (!s.is_open()) return false;
    sockaddr_in to{};
    ks::make_ipv4_address("224.0.0.251", 5353, to);
    if (!s.send_to(to, "probe", 5)) return false;
    char buf[16];
    return s.recv_from(buf, sizeof buf, 5000).status == ks::RecvStatus::ok;
}

// Expands to a bare `if` statement, so it must be used as a statement of its own at the start of a
// test.
#define REQUIRE_MULTICAST()                                                                    \
    if (!multicast_works()) GTEST_SKIP() << "multicast does not loop back here (needs the test " \
                                            "namespace with a multicast route on loopback)"

// Browses until `pred` holds for the results or 30 s pass (the advertiser may still be opening
// its socket when the first query goes out).
std::vector<Service> browse_until(bool hub, const std::function<bool(const std::vector<Service>&)>& pred) {
    // Each round is a complete browse of 300; the last round's results are returned even if `pred`
    // never held, so the caller's assertions report what was actually found.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    std::vector<Service> found;
    while (std::chrono::steady_clock::now() < deadline) {
        found = hub ? browse_hub(300) : browse(300);
        if (pred(found)) break;
    }
    return found;
}

// The advertiser logs one line on starting; the browse must find the sender at the first of the
// advertised addresses, and a hub browse must not see it, since hubs use another service type.
TEST(MdnsNetwork, AdvertisedSenderIsFoundByBrowse) {
    REQUIRE_MULTICAST();
    testing::internal::CaptureStderr();
    advertise(4464, "studio1", 48000, 2);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[mdns] advertising as 'studio1' on port 4464\n");
    auto found = browse_until(false, [](const auto& s) { return !s.empty(); });
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].instance, "studio1");
    EXPECT_EQ(found[0].port, 4464);
    EXPECT_EQ(found[0].sample_rate, 48000u);
    EXPECT_EQ(found[0].channels, 2);
    std::vector<uint32_t> addrs = advertised_ipv4_addresses();
    ASSERT_FALSE(addrs.empty());
    in_addr first{addrs[0]};
    EXPECT_EQ(found[0].ip, inet_ntoa(first));
    EXPECT_TRUE(browse_hub(300).empty()) << "no hub advertised";
    stop_advertising();
}

// The second `advertise_hub` call is dropped while "hub-a" runs, which the single log line shows;
// stopping twice is harmless, and a new advertisement may start afterwards.
TEST(MdnsNetwork, HubAdvertisementRestartsAfterStop) {
    REQUIRE_MULTICAST();
    testing::internal::CaptureStderr();
    advertise_hub(4465, "hub-a");
    advertise_hub(5000, "hub-b");  // ignored while one runs
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[mdns] advertising hub as 'hub-a' on UDP :4465\n");
    auto found = browse_until(true, [](const auto& s) { return !s.empty(); });
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].instance, "hub-a");
    EXPECT_EQ(found[0].port, 4465);
    EXPECT_EQ(found[0].sample_rate, 0u);

    stop_advertising();
    stop_advertising();
    advertise_hub(4470, "hub-c");
    // Waits for "hub-c" itself, not just any result, so a late answer from the stopped "hub-a"
    // cannot satisfy the check.
    found = browse_until(true, [](const auto& s) { return !s.empty() && s[0].instance == "hub-c"; });
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found[0].port, 4470);
    // Left running: the process's exit stops and joins it.
}

// A browse repeats its question while it waits, so that on a network that loses multicast one
// lost question or answer does not hide a service: a browse of a second for senders asks about
// every 100 ms, one for hubs (which must find a leader within their first second and a half, even
// where half the multicast is lost) about every 20 ms.
TEST(MdnsNetwork, BrowseAsksAgainWhileItWaits) {
    // Each browse lasts 1000 and the listener counts for 1500 ms, covering the whole browse; the
    // bounds allow for timing slack around one question per 100 ms or 20 ms.
    REQUIRE_MULTICAST();
    struct Case {
        bool hub;
        int at_least, at_most;
    } cases[] = {{false, 5, 11}, {true, 20, 51}};
    for (const Case& c : cases) {
        ks::UdpSocket listener = group_listener();
        ASSERT_TRUE(listener.is_open());
        // The browse runs on its own thread while this one counts its questions on a separate
        // group listener.
        std::thread browsing([&c] { c.hub ? browse_hub(1000) : browse(1000); });
        int questions = 0;
        uint8_t buf[2048];
        for (auto until = std::chrono::steady_clock::now() + 1500ms; std::chrono::steady_clock::now() < until;) {
            const ks::RecvResult r = listener.recv_from(buf, sizeof buf, 100);
            if (r.status != ks::RecvStatus::ok) continue;
            DnsReader reader(buf, r.size);
            DnsQuestion q;
            // Counts only queries (top flag bit clear) whose first question is a PTR for the
            // service type browsed, so the browse's own traffic is told apart from any replies.
            if (reader.read_header() && (reader.flags & 0x8000) == 0 && reader.next_question(q) &&
                q.name == (c.hub ? SERVICE_TYPE_HUB : SERVICE_TYPE_SENDER) && q.type == kTypePTR)
                ++questions;
        }
        browsing.join();
        EXPECT_GE(questions, c.at_least) << (c.hub ? "hubs" : "senders") << ": asked once and waited";
        EXPECT_LE(questions, c.at_most) << (c.hub ? "hubs" : "senders");
    }
}

// Pins the calling thread to one processor.
bool pin_to(int cpu) {
    // Returns false when the affinity could not be set.
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

// A browse whose thread is kept off the processor for a while (a busy machine) comes back to its
// loop late: it asks once and waits on until its deadline, not for a time already past, which
// the system takes for no time-out at all (the browse then waited for a datagram that on a quiet
// or lossy network may never come, and the hub's hellos with it). Its thread shares a processor
// with a real-time thread that spins for 300 ms of its 400; every mDNS datagram is dropped, its
// own questions too.
TEST(MdnsNetwork, ABrowseKeptOffTheProcessorStillEndsOnTime) {
    // A fresh namespace with multicast routed over loopback, and an nftables rule that drops every
    // UDP datagram to port 5353, so the browse never receives anything and can only end by its own
    // deadline.
    ks::test::NetworkNamespace quiet;
    if (!quiet.problem().empty()) GTEST_SKIP() << quiet.problem();
    ASSERT_TRUE(quiet.route_multicast("lo"));
    if (!quiet.run({"nft", "add", "table", "inet", "ks_quiet"}) ||
        !quiet.run({"nft", "add", "chain", "inet", "ks_quiet", "input",
                    "{ type filter hook input priority 0; policy accept; }"}) ||
        !quiet.run({"nft", "add", "rule", "inet", "ks_quiet", "input", "udp", "dport", "5353", "drop"}))
        GTEST_SKIP() << "no nft here";
    // The browse thread and the hog are both pinned to the processor this thread is on, so the hog
    // can starve the browse.
    const int cpu = sched_getcpu();
    ASSERT_GE(cpu, 0);
    // Shared with the browsing thread, which outlives the test if it never ends.
    struct Browse {
        std::atomic<bool> started{false};
        std::promise<void> ended;
    };
    // Held by shared pointer and the thread detached, so a browse that never ends does not keep
    // the test from finishing or touch freed state.
    auto state = std::make_shared<Browse>();
    std::future<void> ended = state->ended.get_future();
    // The browse thread is started from inside the namespace, so its sockets are made there.
    quiet.run_inside([&] {
        std::thread([state, cpu] {
            pin_to(cpu);
            state->started = true;
            browse_hub(400);
            state->ended.set_value();
        }).detach();
    });
    ASSERT_TRUE(ks::test::wait_until([&] { return state->started.load(); }, 5s));
    // Gives the browse time to send its first question and begin waiting before the hog takes the
    // processor.
    std::this_thread::sleep_for(50ms);  // into the browse's loop
    bool real_time = true;
    std::thread hog([&] {
        pin_to(cpu);
        sched_param param{};
        param.sched_priority = 1;
        // A first-in, first-out thread of priority 1 runs ahead of the ordinary browse thread on
        // the same processor until it stops spinning 300 ms later.
        if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0) {
            real_time = false;
            return;
        }
        for (const auto until = std::chrono::steady_clock::now() + 300ms; std::chrono::steady_clock::now() < until;) {
        }
    });
    hog.join();
    // `real_time` is read only after `join`, so the hog's write is seen.
    if (!real_time) GTEST_SKIP() << "no real-time priority here";
    // The browse asked for 400 and was starved for 300 of them, so it should end soon after the
    // hog stops; 3 s leaves wide margin for a browse that waits correctly.
    EXPECT_EQ(ended.wait_for(3s), std::future_status::ready) << "the browse of 400 ms still waits";
}

// A browse of zero time finds nothing; the bound only catches a browse that waits without limit.
TEST(MdnsNetwork, BrowseWithoutTimeReturnsAtOnce) {
    REQUIRE_MULTICAST();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(browse(0).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
}

}  // namespace
