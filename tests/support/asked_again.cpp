/*
 * Asks a server again while it refuses with 503, for up to 30 s, and counts the refusals. It then
 * uses the longest scheduling wait of the server's threads, measured by CoreWaits from
 * construction on, to judge whether those refusals were a fault. Build it before the asks so its
 * starting snapshot comes first.
 */
#include "tests/support/asked_again.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "tests/support/timer_lateness.h"

namespace ks::test {

namespace {
const std::string kRefused = "HTTP/1.1 503 Service Unavailable";
constexpr std::chrono::seconds kAsking{30};
constexpr std::chrono::milliseconds kMoment{50};
}  // namespace

AskedAgain::AskedAgain(std::vector<pid_t> servers) : waits_(std::move(servers)) {}

RawReply AskedAgain::ask(const std::function<RawReply()>& exchange) {
    const auto until = std::chrono::steady_clock::now() + kAsking;
    for (;;) {
        RawReply r = exchange();
        // The deadline is checked only after an answer, with no pause between asks; once 30 s have
        // passed, a refusal is returned as it is.
        if (r.status_line != kRefused || std::chrono::steady_clock::now() > until) return r;
        ++refused_;
    }
}

void AskedAgain::expect_no_refusal_where_quiet() const {
    if (refused_ == 0) return;
    const std::optional<std::chrono::milliseconds> waited = waits_.longest();
    const std::string said = std::to_string(refused_) + " asks of the visitor refused (503) while a thread of the server "
                             "waited " + (waited ? std::to_string(waited->count()) + " ms" : "an unknown time") +
                             " for a core";
    // Faults only when the wait is known and at most 50 ms; an unknown wait or a longer one counts
    // as load being shed.
    fault_where_quiet(waited && *waited <= kMoment, said);
}

}  // namespace ks::test
