#pragma once
// The configuration's compact text, as "GET /api/config" serves it, written once for each state of
// the store and shared by every connection thread: a large configuration is then turned into a
// document and written out once, not once for each client that asks for it at the same time (each
// such copy was several times the text's size). The text is written again when the store's
// generation or its count of changes has moved; a rebuild begun after a request arrived serves
// that request too, and one at a time runs.
//
//   ks::ConfigText text(config);                         // one per server, shared by its threads
//   std::shared_ptr<const ks::ConfigText::Written> now = text.current();
//   answer(now->text, now->generation);

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace ks {

class HubConfig;

class ConfigText {
public:
    struct Written {
        std::string text;          // compact JSON, as compact_json writes it
        uint32_t generation = 0;   // of the store when it was taken
        uint64_t parsed_bytes = 0; // what the text takes parsed (measure_json_text)
    };

    explicit ConfigText(const HubConfig& config) : config_(config) {}
    ConfigText(const ConfigText&) = delete;
    ConfigText& operator=(const ConfigText&) = delete;

    // The text of the store as it is now, or newer.
    std::shared_ptr<const Written> current();

private:
    struct Key {
        uint32_t generation = 0;
        uint64_t changes = 0;
        bool operator==(const Key&) const = default;
    };

    const HubConfig& config_;
    std::mutex mu_;  // held while a text is written: one at a time, and the others wait for it
    std::shared_ptr<const Written> written_;
    Key key_;
};

}  // namespace ks
