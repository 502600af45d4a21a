#include "hub/json_nesting.h"

namespace ks {

nlohmann::json parse_json_within_nesting(const std::string& text) {
    using json = nlohmann::json;
    return json::parse(text, [](int depth, json::parse_event_t, json&) {
        if (depth > kMaxJsonNesting)
            throw json::parse_error::create(101, 0, "nested deeper than " + std::to_string(kMaxJsonNesting) + " levels",
                                            nullptr);
        return true;
    });
}

}  // namespace ks
