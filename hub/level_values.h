#pragma once
// A level as an operator reads it (a linear gain, a pan from -1 to 1) and as the hub keeps, sends
// and hears it (the wire's Q2.14 gain, its 16-bit pan with 0x8000 at the centre). A number comes in
// here (a route, the file, a replica, a control surface) and goes out here (an answer, the
// document, the status), so that what a route answers is what the store holds and serves: 0.2
// is kept as Q2.14 3277, which reads back as 0.20001220703125. Both ways out are exact.
//
//   const uint16_t q14 = ks::gain_to_q14(0.2);   // 3277
//   reply["gain"] = ks::gain_of_q14(q14);         // 0.20001220703125, as GET /api/config serves it

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace ks {

// The largest gain Q2.14 holds (32767 / 16384, just under 2).
inline constexpr double kMaxLinearGain = 32767.0 / 16384.0;

// The Q2.14 of a linear gain, brought into 0 .. kMaxLinearGain (a NaN counts as 0).
inline uint16_t gain_to_q14(double gain) {
    const double clamped = gain > 0 ? std::min(gain, kMaxLinearGain) : 0.0;
    return static_cast<uint16_t>(std::floor(clamped * 16384.0 + 0.5));
}
inline double gain_of_q14(uint16_t q14) { return q14 / 16384.0; }

// The 16-bit pan of a position, brought into -1 .. 1 (a NaN counts as -1); 1 is 65535.
inline uint16_t pan_to_wire(double pan) {
    const double clamped = pan > -1.0 ? std::min(pan, 1.0) : -1.0;
    return static_cast<uint16_t>(std::min(std::floor((clamped + 1.0) * 32768.0 + 0.5), 65535.0));
}
inline double pan_of_wire(uint16_t wire) { return wire / 32768.0 - 1.0; }

}  // namespace ks
