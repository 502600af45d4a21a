#pragma once
// DNS-SD over multicast DNS: a sender or a hub advertises itself; nodes and hubs browse.
//
//   ks::mdns::advertise(4464, "", 48000, 2);        // a sender, once per process
//   ks::mdns::advertise_hub(4465, "studio-hub");    // a hub
//   auto hubs = ks::mdns::browse_hub(800);          // blocks about 800 ms
//   ks::mdns::stop_advertising();                   // also done at exit
//
// The advertiser runs on its own thread and answers PTR, SRV, TXT, A and ANY questions for its
// service until stopped; it is stopped and joined at exit. It joins 224.0.0.251:5353 on every
// interface that can multicast (loopback only when there is no other) and answers each on the
// interface the question came in on, from that interface's address, with that address in the A
// record and IP TTL 255, as the machine's other responders expect. Browsing runs on the caller's
// thread and joins the group on the default multicast interface, or, where the system has no
// route for it, on the first local address (loopback when there is no other).

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ks::mdns {

class DnsReader;
struct DnsRecord;

inline constexpr const char* SERVICE_TYPE_SENDER = "_Kestrune._udp.local.";
inline constexpr const char* SERVICE_TYPE_HUB = "_Kestrune-hub._udp.local.";

// One browse result.
struct Service {
    std::string instance;       // first label of the instance name
    std::string ip;             // dotted IPv4 of its host
    uint16_t port = 0;          // from the SRV record
    uint32_t sample_rate = 0;   // TXT "sr", 0 when none
    uint8_t channels = 0;       // TXT "ch", low 8 bits, 0 when none
};

// What the advertiser announces; filled once when advertising starts.
struct AdvertState {
    std::string instance_fqdn;  // instance + "." + service type
    std::string service_type;
    std::string host_fqdn;      // instance + ".local."
    uint16_t port = 0;
    uint32_t sample_rate = 0;   // 0 for a hub
    uint8_t channels = 0;       // 0 for a hub
    std::vector<uint32_t> addresses;  // IPv4, network order; the A record carries the first
};

// Advertises a sender ("_Kestrune._udp.local."); an empty name takes default_instance_name().
// A call while an advertisement runs is ignored.
void advertise(uint16_t port, const std::string& instance_name, uint32_t sample_rate, uint8_t channels);
// Advertises a hub ("_Kestrune-hub._udp.local.") on its UDP control port.
void advertise_hub(uint16_t udp_port, const std::string& instance_name);
// Stops the advertiser and joins its threads; nothing happens when none runs.
void stop_advertising();

// The machine's name cut before its first "."; "Kestrune-host" when that is empty.
std::string default_instance_name();
// IPv4 addresses (network order) of the interfaces that are up, 127.0.0.1 left out.
std::vector<uint32_t> local_ipv4_addresses();
// The addresses the A record offers: local_ipv4_addresses(), or the loopback addresses when no
// other interface is up (then only programs on this machine can hear the advertisement anyway).
std::vector<uint32_t> advertised_ipv4_addresses();

// Browses senders or hubs for `timeout_ms`; results sorted by full instance name. The question goes
// out at once and again every 100 ms while the browse waits (every 20 ms for hubs, which must find
// each other within their first second and a half), as mDNS queriers repeat theirs: on a network
// that loses multicast, one lost question or answer does not hide a service. A time-out of 0 asks
// once and returns at once.
std::vector<Service> browse(int timeout_ms);
std::vector<Service> browse_hub(int timeout_ms);

// --- the pieces, for tests and for the hub -----------------------------------------------------

AdvertState make_advert_state(const std::string& service_type, const std::string& instance_name, uint16_t port,
                              uint32_t sample_rate, uint8_t channels, std::vector<uint32_t> addresses);
// "sr=", "ch=", "fmt=pcm16", "role=sender" for a sender; "role=hub" when rate and channels are 0.
std::vector<std::string> txt_strings(const AdvertState& s);
// The unsolicited announcement: a response with the PTR record only.
std::vector<uint8_t> build_announcement(const AdvertState& s);
// The replies to one received datagram: one response message per question answered.
std::vector<std::vector<uint8_t>> answer_query(const AdvertState& s, const uint8_t* data, size_t len);

// True when `name` ends with `filter`, byte for byte; an empty filter matches every name.
bool name_matches_filter(const std::string& name, const std::string& filter);

// Collects the records of received datagrams into services of one type.
class BrowseCollector {
public:
    explicit BrowseCollector(std::string service_type) : filter_(std::move(service_type)) {}
    // Every record of the answer, authority and additional sections, in order; a record that does
    // not parse ends the datagram.
    void feed(const uint8_t* data, size_t len);
    // Services with an address and a port, in ascending order of their full instance names.
    std::vector<Service> results() const;

private:
    // False when the record's data does not parse (the datagram then ends).
    bool take_record(const DnsReader& reader, const DnsRecord& rec);
    std::string filter_;
    std::map<std::string, Service> services_;  // by full instance name
};

}  // namespace ks::mdns
