// A typical topic (about 500 bytes of object text: two audio files, one
// transform): writing and reading its object text, and writing its JSON in
// declaration order (to_json) and with sorted member names (sorted_json, as
// the record index keeps it for list_all_topics).

#include <benchmark/benchmark.h>

#include <string>

#include "qtoml/qtoml.hpp"
#include "zorv_voice/record_json.hpp"
#include "zorv_voice/records.hpp"

namespace {

// Times four conversions of one fixed topic: to object text, back from it, and to JSON in two
// member orders. Each benchmark prepares its input before the timed loop, so the loop holds just
// the conversion and the release of its result. The three writers add up the bytes they produce
// and report them as throughput, while the reader multiplies the size of its one input by the
// iteration count.
zorv_voice::Topic typical_topic() {
  zorv_voice::Topic topic = zorv_voice::new_topic("Weekly planning", "Work/Meetings/2026");
  // The sid and both times are constants, so these fields take the same space in each run.
  topic.sid = quarn::Sid{46656, 4};
  topic.created_at = 1767225600;
  topic.updated_at = 1767229200;
  topic.content =
      "Agenda for Monday:\n- review the \"voice notes\" backlog\n- plan the release\n"
      "Decisions: ship on Friday; Anna writes the notes.\nOpen: pricing of the AI calls.";
  topic.audio_files = {{"take1.wav", "wav", 480000, 1767225600}, {"take2.ogg", "ogg", 96000, 1767226200}};
  topic.transforms = {{"meeting", "meeting.md", 1830, 1767227000}};
  return topic;
}

void BM_ToQtoml(benchmark::State& state) {
  const zorv_voice::Topic topic = typical_topic();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = qtoml::to_qtoml(topic);
    bytes += text->size();
    // Keeps the compiler from dropping a conversion whose result is otherwise unused.
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ToQtoml);

void BM_FromQtoml(benchmark::State& state) {
  // The input comes from the writer itself, so it follows any change in the format.
  const std::string text = *qtoml::to_qtoml(typical_topic());
  for (auto _ : state) {
    auto topic = qtoml::from_qtoml<zorv_voice::Topic>(text);
    benchmark::DoNotOptimize(topic);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["text_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_FromQtoml);

void BM_ToJson(benchmark::State& state) {
  const zorv_voice::Topic topic = typical_topic();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = zorv_voice::to_json(topic);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ToJson);

// Same loop as BM_ToJson, so the two results differ by the cost of the other writer alone.
void BM_SortedJson(benchmark::State& state) {
  const zorv_voice::Topic topic = typical_topic();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = zorv_voice::sorted_json(topic);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_SortedJson);

}  // namespace

BENCHMARK_MAIN();
