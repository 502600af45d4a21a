// The MIDI settings as the dashboard sends them to the hub (a binding, the ignore list) and as the
// store holds them, then put to work: MIDI events of the activated port go through the dispatcher
// with those bindings and that ignore list, so whatever a binding's numbers are, the pushes and the
// feedback they make are sound. The lists the routes give back must be JSON.
//
// The input: a byte counting the events (at most 8), three bytes each (status, data 1, data 2),
// then, each ending at a zero byte: the binding's body, the ignore route's body and an ignore
// list as the store may hold it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_hub.h"
#include "fuzz/fuzz_input.h"
#include "midi/midi_message.h"

namespace {

using ks::fuzz::require;

void require_json(const ks::HttpResponse& r) {
    require(r.status >= 200 && r.status <= 599);
    require(nlohmann::json::accept(r.body));
}

void check_ignore_list(const std::string& text) {
    for (const auto& [type, number] : ks::parse_midi_ignore_list(text)) {
        require(type == "cc" || type == "note_on" || type == "note_off" || type == "pitchbend" || type == "program");
        require(number >= 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ks::fuzz::FuzzInput in(data, size);
    std::vector<ks::MidiEvent> events;
    for (uint8_t n = in.byte() % 9; n > 0; --n) {
        const uint8_t status = in.byte();
        const uint8_t data1 = in.byte();
        const uint8_t data2 = in.byte();
        if (auto e = ks::decode_short_message(ks::pack_short_message(status, data1, data2))) {
            e->port = ks::fuzz::kMidiPort;
            events.push_back(*e);
        }
    }
    const std::string binding(in.until(0));
    const std::string ignore_body(in.until(0));
    const std::string ignore_list(in.rest());

    ks::fuzz::FuzzHub hub(false);
    require_json(hub.call("POST", "/api/midi/ports", R"({"port":"Desk","activated":true})"));
    require_json(hub.call("POST", "/api/midi/bindings", binding));
    require_json(hub.call("POST", "/api/midi/ignore", ignore_body));
    check_ignore_list(hub.config.midi_ignore_list());
    hub.midi_dispatcher.dispatch(events);

    if (!ignore_list.empty()) {
        check_ignore_list(ignore_list);
        hub.config.set_midi_ignore_list(ignore_list);
        hub.midi_dispatcher.dispatch(events);
    }
    for (const char* path : {"/api/midi/bindings", "/api/midi/ignore", "/api/midi/ports"})
        require_json(hub.call("GET", path));
    require_json(hub.call("DELETE", "/api/midi/bindings/by_trigger", binding));
    return 0;
}
