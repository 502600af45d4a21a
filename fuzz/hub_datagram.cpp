// One datagram on the hub's control port, handled as the control loop does: reports, registers,
// hellos and syncs. Answers go to a loopback address where nothing listens.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/net/udp_socket.h"
#include "hub/hub_config.h"
#include "hub/hub_control_loop.h"
#include "hub/hub_ha.h"
#include "hub/hub_inventory.h"
#include "hub/ws_server.h"

namespace {

// A hub that knows 127.0.0.3 as a peer, so that hellos and syncs from there count.
struct Hub {
    ks::UdpSocket sock;
    ks::HubInventory inventory;
    ks::HubConfig config;
    ks::HubHA ha{"00000000-0000-4000-8000-00000000000f"};
    ks::WsHub ws;
    ks::ControlLoop loop{sock, inventory, config, ha, ws};
    Hub() {
        if (!sock.open_on("127.0.0.1", 0, false)) __builtin_trap();
        {
            sockaddr_in known{};
            if (!ks::make_ipv4_address("127.0.0.3", 4465, known)) __builtin_trap();
            ha.add_configured_hub(known);
        }
    }
};

// The state a run leaves (inventory entries, peers) is dropped now and then, so that a long run
// tests datagrams, not a table that only grows until it expires.
constexpr int kRunsPerHub = 4096;

sockaddr_in source_of(uint8_t selector) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(static_cast<uint16_t>(40000 + (selector & 0x0F)));
    from.sin_addr.s_addr = htonl((selector & 0x10) != 0 ? 0x7F000003u : 0x7F000002u);
    return from;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::unique_ptr<Hub> hub;
    static int runs = 0;
    if (!hub || ++runs % kRunsPerHub == 0) {
        hub.reset();
        hub = std::make_unique<Hub>();
    }
    if (size == 0) return 0;
    ks::handle_control_datagram(hub->loop, data + 1, size - 1, source_of(data[0]));
    return 0;
}
