#pragma once
// "/api/status", the document every open dashboard polls: written directly (no document tree) and
// kept between requests. What it shows of the configuration is rebuilt when the store changes,
// what it shows of a node when that node's record or the store changes; requests that come
// between two changes share what was built. Only the hub block and the ages of the nodes' last reports
// (which move with the clock) are written for each request.
//
//   ks::StatusCache status(api);                        // one per server, shared by its threads
//   std::string doc = status.document();                // for a viewer on this machine
//   std::string far = status.document("192.168.1.20");  // for a viewer that reaches the hub there
//
// The text is what compact_json would write for the same document (keys in ascending byte order,
// invalid UTF-8 replaced). A viewer on another machine sees nodes that the
// hub knows at a loopback address (and a standby's leader there) under the hub's own address.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "hub/api/hub_routes.h"

namespace ks {

class StatusCache {
public:
    // Needs the api's inventory, configuration store and election state.
    explicit StatusCache(HubApi api);
    ~StatusCache();
    StatusCache(const StatusCache&) = delete;
    StatusCache& operator=(const StatusCache&) = delete;

    // The document as a viewer sees it that reaches this hub at `this_machine` (empty: a viewer
    // on this machine, or one for which the hub has no other address). Safe on any thread.
    std::string document(const std::string& this_machine = {});
    // The length of the last document written: what the next one will be about, to take room for
    // before it is written.
    size_t last_size() const { return last_size_.load(std::memory_order_relaxed); }

    struct Parts;

private:
    std::shared_ptr<const Parts> current();

    const HubApi api_;
    std::atomic<uint64_t> asked_{0};  // requests so far: a build serves every one that came before it began
    std::mutex build_mu_;             // held while one request checks and, when needed, rebuilds
    std::shared_ptr<const Parts> parts_;
    std::atomic<size_t> last_size_{0};
};

}  // namespace ks
