#include "common/node/record_failures.h"

#include <gtest/gtest.h>

namespace {

using ks::KSRecordFailure;

// A node lists the failures of its latest take, whose tracks start together: a start drops the
// failures of earlier takes only, and the list stays as short as one status carries.
TEST(RecordFailureLog, KeepsTheLatestTakesFailuresLatestFirst) {
    ks::RecordFailureLog log;
    log.begin_take(100);
    log.note(100, {"/r/old.wav", "mix", "stopped: No space left on device"});
    log.begin_take(200);
    log.note(200, {"/r/a.wav", "ch1", "cannot open: Permission denied"});
    log.begin_take(200);  // another track of the same take
    log.note(200, {"/r/b.wav", "ch2", "stopped: No space left on device"});
    EXPECT_EQ(log.list(), (std::vector<KSRecordFailure>{{"/r/b.wav", "ch2", "stopped: No space left on device"},
                                                        {"/r/a.wav", "ch1", "cannot open: Permission denied"}}));
    for (int i = 0; i < 10; ++i) log.note(200, {"/r/" + std::to_string(i) + ".wav", "mix", "x"});
    ASSERT_EQ(log.list().size(), ks::hub_wire::status::max_failures);
    EXPECT_EQ(log.list().front().path, "/r/9.wav");
    log.begin_take(300);
    EXPECT_TRUE(log.list().empty());
}

}  // namespace
