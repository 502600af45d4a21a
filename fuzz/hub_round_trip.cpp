// A request body as any client may send it to one of the hub's storing routes; whatever the route
// accepts must come back the same from the file after a restart (see round_trip.h).
//
// The first byte picks the route (in the order of storing_routes); the rest is the body.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz/fuzz_input.h"
#include "fuzz/round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ks::fuzz::RoundTrip trip;
    ks::fuzz::FuzzInput in(data, size);
    const uint8_t pick = in.byte();
    const ks::fuzz::RoundTrip::Result r = trip.send(pick, std::string(in.rest()));
    if (!r.fault.empty()) {
        std::fprintf(stderr, "%s\n", r.fault.c_str());
        __builtin_trap();
    }
    return 0;
}
