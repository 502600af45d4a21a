#pragma once
// A visitor's asks of a server that strangers crowd, as a client told to ask again does: a server
// whose threads are all busy and behind its pace refuses what waits (503) rather than let it wait
// on. A quiet machine's server answers a small request in microseconds, so there a refusal of the
// visitor is a fault; where the machine kept the server's threads waiting for a core, it is the
// server shedding load as it should. Locked out is never answered.
//
//   ks::test::AskedAgain visitor({server_pid});
//   EXPECT_EQ(visitor.ask([&] { return ask_from(kVisitor, port, "/api/health"); }).status_line, kOk);
//   visitor.expect_no_refusal_where_quiet();

#include <sys/types.h>

#include <functional>
#include <vector>

#include "tests/support/core_time.h"
#include "tests/support/raw_client.h"

namespace ks::test {

class AskedAgain {
public:
    // `servers`: the processes whose threads answer.
    explicit AskedAgain(std::vector<pid_t> servers);

    // The first answer of `exchange` that is not a refusal, asking for up to 30 s.
    RawReply ask(const std::function<RawReply()>& exchange);

    // Refusals fail the test where no thread of the servers waited more than a moment for a core
    // meanwhile; else they are noted.
    void expect_no_refusal_where_quiet() const;

private:
    CoreWaits waits_;
    size_t refused_ = 0;
};

}  // namespace ks::test
