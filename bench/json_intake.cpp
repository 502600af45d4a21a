// What reading a JSON body costs the hub (measured, parsed, then dropped, as a request's body is),
// for texts of one shape each, at 64 KiB, 1 MiB and 16 MiB: objects, arrays, numbers, strings and
// nesting. The counter s_per_MiB is the time per mebibyte of text: about the same at every size
// for every shape (the time grows with the length of the text, never with its square).
// BM_CallbackParse is the library's parse with a callback, as the hub used to read bodies: its
// time per mebibyte grows with the number of objects, so it runs at small sizes only.
//
// The parsed form of the largest texts takes up to 500 MiB (the hub refuses such a body before it
// is parsed; here it is parsed to time it). The heap keeps what a read frees, and each size is read
// once before it is timed: the time is the reading's, not the system's for handing out fresh pages
// (which some virtual machines take tens of microseconds a page for).

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "hub/json_nesting.h"

namespace {

struct Shape {
    std::string open, item, close;
};

const std::map<std::string, Shape>& shapes() {
    static const std::map<std::string, Shape> all = {
        {"objects", {R"({"version":1,"x":[)", "{}", "]}"}},
        {"arrays", {"[", "[]", "]"}},
        {"numbers", {"[", "1.5", "]"}},
        {"strings", {"[", "\"a label\"", "]"}},
        {"nesting", {"[", "[[[[[[[[[[{\"a\":[1]}]]]]]]]]]]", "]"}},
    };
    return all;
}

std::string text_of(const std::string& shape, size_t bytes) {
    const Shape& s = shapes().at(shape);
    std::string text = s.open;
    text.reserve(bytes + s.item.size() + s.close.size());
    while (text.size() + s.item.size() + 1 + s.close.size() <= bytes) {
        if (text.size() > s.open.size()) text += ',';
        text += s.item;
    }
    return text + s.close;
}

void set_counters(benchmark::State& state, const std::string& text) {
    const double mib = static_cast<double>(text.size()) / (1 << 20);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["s_per_MiB"] =
        benchmark::Counter(mib, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// What the hub does with a body it reads: measure it, parse it, and drop the parsed form.
void read_body(const std::string& text) {
    const ks::JsonTextMeasure measure = ks::measure_json_text(text);
    nlohmann::json doc = ks::parse_json_within_nesting(text, &measure);
    benchmark::DoNotOptimize(doc);
}

void BM_ReadBody(benchmark::State& state, const std::string& shape) {
    const std::string text = text_of(shape, static_cast<size_t>(state.range(0)));
    read_body(text);  // the heap's pages, once
    for (auto _ : state) read_body(text);
    set_counters(state, text);
}

void BM_CallbackParse(benchmark::State& state, const std::string& shape) {
    const std::string text = text_of(shape, static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        nlohmann::json doc =
            nlohmann::json::parse(text, [](int, nlohmann::json::parse_event_t, nlohmann::json&) { return true; });
        benchmark::DoNotOptimize(doc);
    }
    set_counters(state, text);
}

void sizes(benchmark::internal::Benchmark* b) {
    b->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);
}

BENCHMARK_CAPTURE(BM_ReadBody, objects, std::string("objects"))->Apply(sizes);
BENCHMARK_CAPTURE(BM_ReadBody, arrays, std::string("arrays"))->Apply(sizes);
BENCHMARK_CAPTURE(BM_ReadBody, numbers, std::string("numbers"))->Apply(sizes);
BENCHMARK_CAPTURE(BM_ReadBody, strings, std::string("strings"))->Apply(sizes);
BENCHMARK_CAPTURE(BM_ReadBody, nesting, std::string("nesting"))->Apply(sizes);
BENCHMARK_CAPTURE(BM_CallbackParse, objects, std::string("objects"))
    ->Arg(64 << 10)
    ->Arg(256 << 10)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Everything from the heap, and nothing given back: later reads reuse the pages of earlier ones.
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, -1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
