#include "hub/api/config_text.h"

#include "hub/api/api_conventions.h"
#include "hub/hub_config.h"
#include "hub/json_nesting.h"

namespace ks {

std::shared_ptr<const ConfigText::Written> ConfigText::current() {
    // Taken before the text: a change made after this look makes the next one write again.
    const Key now{config_.generation(), config_.changes()};
    std::lock_guard<std::mutex> lock(mu_);
    if (written_ && key_ == now) return written_;
    auto written = std::make_shared<Written>();
    {
        HubConfig::VersionedDocument taken = config_.to_json_versioned();
        written->text = compact_json(taken.document);
        written->generation = taken.generation;
    }
    written->parsed_bytes = measure_json_text(written->text).parsed_bytes;
    written_ = std::move(written);
    key_ = now;
    return written_;
}

}  // namespace ks
