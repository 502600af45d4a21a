// The configuration document as an import through the API or a sync from the leader brings it,
// and the file text written from what was taken.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "hub/hub_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto doc = nlohmann::json::parse(data, data + size, nullptr, false);
    if (doc.is_discarded()) return 0;
    std::string message;
    ks::HubConfig imported;
    if (imported.from_json(doc, &message)) (void)ks::config_document_text(imported.to_json());
    ks::HubConfig synced;
    if (synced.apply_sync(doc, 1, &message)) (void)ks::config_document_text(synced.to_json());
    return 0;
}
