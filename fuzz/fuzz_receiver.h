#pragma once
// A receiver's mix for the fuzz targets, with the counters and master controls a receiver
// instance keeps beside it.

#include <atomic>
#include <cstdint>

#include "receiver/receiver_mix.h"

namespace ks::fuzz {

struct FuzzMix {
    StreamStats stats;
    std::atomic<uint16_t> master_gain{0x4000};
    std::atomic<bool> master_muted{false};
    ReceiverMix mix{stats, master_gain, master_muted};
};

}  // namespace ks::fuzz
