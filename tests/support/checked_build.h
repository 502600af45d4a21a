#pragma once
// Whether this build runs under a sanitizer. Its allocator keeps counts of its own, and the
// address checker keeps one byte of shadow memory for every eight a program uses and pads each
// block: what a test reads of a program's memory differs there. The programs a test starts are
// built with the same flags as the test.

namespace ks::test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressChecked = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressChecked = true;
#else
inline constexpr bool kAddressChecked = false;
#endif
#else
inline constexpr bool kAddressChecked = false;
#endif

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadChecked = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadChecked = true;
#else
inline constexpr bool kThreadChecked = false;
#endif
#else
inline constexpr bool kThreadChecked = false;
#endif

}  // namespace ks::test
