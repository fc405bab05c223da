// How long a piece takes to compose, to encode and to write as a score in
// memory, and how long every piece the clock can choose takes to compose
// and encode, one after another on one core.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "composer.hpp"
#include "encoder.hpp"
#include "event_stream.hpp"
#include "score_writer.hpp"
#include "worked_example.hpp"

namespace {

// Monday 7 June 2004, 14:03:22 UTC: a five-track piece of 13,254 bytes.
constexpr std::time_t kExampleClock = worked_example::clock;

// The seed is the clock's low 16 bits, so these clocks reach every piece.
constexpr std::int64_t kSeedCount = 65'536;

// The worked example in `composed`; false, with the benchmark skipped, when
// memory ran out.
bool compose_example(benchmark::State& state, EventStream& composed) {
    if (compose_piece(composed, kExampleClock)) return true;
    state.SkipWithError("out of memory");
    return false;
}

// A fresh stream each time, as a run has: its growth is part of the cost.
void BM_compose(benchmark::State& state) {
    for (auto _ : state) {
        EventStream stream;
        if (!compose_piece(stream, kExampleClock)) {
            state.SkipWithError("out of memory");
            break;
        }
        benchmark::DoNotOptimize(stream.values);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_compose);

void BM_encode(benchmark::State& state) {
    EventStream composed;
    if (!compose_example(state, composed)) return;
    std::size_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        EventStream stream;
        for (const std::int32_t value : stream_values(composed)) {
            stream_push(stream, value);
        }
        state.ResumeTiming();
        const MidiFile file = encode_midi_file(stream);
        benchmark::DoNotOptimize(file.data.get());
        bytes = file.size;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_encode);

// The score reads the stream without taking its values: one serves every
// iteration.
void BM_score(benchmark::State& state) {
    EventStream composed;
    if (!compose_example(state, composed)) return;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const ScoreText score = write_score(stream_values(composed), "Percussion");
        benchmark::DoNotOptimize(score.data.get());
        bytes = score.size;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_score);

// Every piece composed and encoded; one stream serves them all, as it is
// left empty, with its capacity, by each encoding.
void BM_sweep(benchmark::State& state) {
    std::int64_t total_bytes = 0;
    for (auto _ : state) {
        EventStream stream;
        total_bytes = 0;
        for (std::int64_t clock = 0; clock < kSeedCount; ++clock) {
            if (!compose_piece(stream, static_cast<std::time_t>(clock))) {
                state.SkipWithError("out of memory");
                return;
            }
            const MidiFile file = encode_midi_file(stream);
            if (file.fault != StreamFault::none) {
                state.SkipWithError("a piece did not encode whole");
                return;
            }
            total_bytes += static_cast<std::int64_t>(file.size);
            benchmark::DoNotOptimize(file.data.get());
        }
    }
    state.counters["pieces"] = static_cast<double>(kSeedCount);
    state.counters["bytes"] = static_cast<double>(total_bytes);
    state.counters["per_piece"] = benchmark::Counter(static_cast<double>(kSeedCount),
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}
BENCHMARK(BM_sweep)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
