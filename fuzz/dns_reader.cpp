// An mDNS datagram from anyone on the link: header, questions, records and their data.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/net/mdns_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ks::mdns::DnsReader reader(data, size);
    if (!reader.read_header()) return 0;
    ks::mdns::DnsQuestion question;
    // Questions are walked only so that the records after them are reached.
    while (reader.next_question(question)) {
    }
    ks::mdns::DnsRecord record;
    while (reader.next_record(record)) {
        std::string name;
        (void)reader.rdata_name(record, name);
        uint16_t priority, weight, port;
        (void)reader.rdata_srv(record, priority, weight, port, name);
        std::vector<std::string> strings;
        (void)reader.rdata_txt(record, strings);
    }
    return 0;
}
