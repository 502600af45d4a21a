#pragma once
// The recordings a node runs, for the node's status: each as the hub's start command named it,
// so that a hub lists the take and can stop it, the hub that started it or one that started
// since (a restart, a failover). Command threads note starts and stops; the status provider
// lists them (reporter thread).
//
//   ks::RunningRecordings running;
//   if (recorder_started) running.started("mix:-1", recording_named_by(body, text));
//   running.stopped("mix:-1");
//   status.recordings = running.list();

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/wire/hub_messages.h"

namespace ks {

// Whether two recordings are one track of the node (what a stop names), whatever their takes.
bool same_track(const KSRecording& a, const KSRecording& b);

class RunningRecordings {
public:
    // `slot`: the node's own name for the recorder (a slot of an input or output, an effect node).
    void started(const std::string& slot, KSRecording recording);
    void stopped(const std::string& slot);
    // Every slot whose name starts with `prefix`.
    void stopped_all(const std::string& prefix);
    // The recording in `slot`, if one runs there.
    std::optional<KSRecording> in(const std::string& slot) const;
    // Whether a stop that names the file `path` ends what records in `slot`: one that names no
    // file ends any, one that names another file (of another take) leaves it running.
    bool stop_ends(const std::string& slot, const std::string& path) const;
    // The earliest takes first.
    std::vector<KSRecording> list() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, KSRecording> slots_;
};

}  // namespace ks
