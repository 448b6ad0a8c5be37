// The search index at 100,000 generated topics (about 40 MB of text, words
// drawn from a Zipf distribution over a 60,000-word vocabulary, with
// accented words among them):
// - the first build of the word index: time, and its size beside the text's
//   (the tables of the word index, the stored text, the whole file);
// - the same with FTS5's prefix indexes (2 and 3 characters), and with the
//   trigram (substring) index beside the word index;
// - opening the built file (which checks it) and one upsert of a topic;
// - in-process queries with limit 20: p50 for a rare word, a common word,
//   the most common word, a two-letter prefix, a phrase, a folder-filtered
//   common word, and a substring fallback.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/measure.hpp"
#include "search/search_index.hpp"

namespace {

namespace fs = std::filesystem;
using zorv_bench::measure;
using zorv_bench::Sample;

// Generates one repeatable corpus, builds index files from it in a scratch directory, then times
// opening, changing and querying them. The benchmarks depend on their registration order:
// BM_BuildWordsAndTrigrams leaves grams.db behind, BM_OpenAndUpsert edits it, and the query
// benchmarks search it, so a filter that skips that build leaves the later ones without its
// documents. The corpus, the scratch path and the index used for queries are function-local
// statics, made on first use and shared from then on. The figures of interest are reported as
// counters taken with measure().
constexpr std::size_t kTopics = 100'000;
constexpr std::size_t kVocabulary = 60'000;

// A vocabulary of pronounceable words, some with accents, the shortest the most common.
std::vector<std::string> make_vocabulary(std::mt19937& random) {
  const char* syllables[] = {"ka",  "lo",  "mi",  "ne",  "ru",  "sa",  "te",  "vo",  "zi",  "bra", "cor", "dan", "fel",
                             "gri", "hum", "jor", "kel", "lin", "mor", "nes", "pal", "qui", "ros", "sté", "tür", "val",
                             "wen", "xa",  "yel", "zé",  "an",  "er",  "in",  "on",  "us",  "ij",  "ço",  "ña"};
  std::vector<std::string> words;
  std::map<std::string, bool> seen;
  while (words.size() < kVocabulary) {
    // Words grow with their rank: the first 1000 have 1 or 2 syllables, and from the 4000th on
    // they have 5 or 6. The 38 syllables give at most 38 + 38 * 38 = 1482 strings of the shortest
    // kind, enough to fill the first 1000 places.
    const std::size_t length = 1 + std::min<std::size_t>(words.size() / 1000, 4) + random() % 2;
    std::string word;
    for (std::size_t i = 0; i < length; ++i) word += syllables[random() % std::size(syllables)];
    // A string drawn before is thrown away and drawn again, so the words are distinct and a word's
    // position is its frequency rank.
    if (seen.emplace(word, true).second) words.push_back(word);
  }
  return words;
}

struct Corpus {
  std::vector<search::Document> documents;
  // Bytes of paths, names, contents and transform texts. Sids, stamps, transform names and the
  // rare word appended last are left out.
  std::size_t text_bytes = 0;
  // Ordered from most to least frequent; the query benchmarks pick their words by this rank.
  std::vector<std::string> vocabulary;
};

// Built on the first call and shared as a constant afterwards. The fixed seed makes repeated runs
// index the same text.
const Corpus& corpus() {
  static const Corpus built = [] {
    Corpus out;
    std::mt19937 random(7);
    out.vocabulary = make_vocabulary(random);
    std::vector<double> cumulative(kVocabulary);
    double sum = 0;
    // Running sums of the weights 1/(i + 1): 1, 1.5, 1.833 and so on. The last entry equals sum,
    // which bounds the draw below.
    for (std::size_t i = 0; i < kVocabulary; ++i)
      cumulative[i] = sum += 1.0 / std::pow(static_cast<double>(i + 1), 1.0);
    auto word = [&]() -> const std::string& {
      const double u = std::uniform_real_distribution<double>(0, sum)(random);
      // The first running sum not below u selects the word: u = 0.7 gives rank 0 and u = 1.2 gives
      // rank 1, so a word is drawn in proportion to its weight.
      return out.vocabulary[std::lower_bound(cumulative.begin(), cumulative.end(), u) - cumulative.begin()];
    };
    // Ends a sentence after every 12 words and closes with a full stop, so 14 words make one
    // sentence of 12 and one of 2.
    auto text = [&](std::size_t words) {
      std::string t;
      for (std::size_t i = 0; i < words; ++i) {
        if (i > 0) t += (i % 12 == 0) ? ". " : " ";
        t += word();
      }
      return t + ".";
    };
    for (std::size_t i = 0; i < kTopics; ++i) {
      search::Document d;
      d.sid = std::to_string(1000000 + i);
      // 40 and 9 share no factor, so the topics spread over 360 folders. Each top folder holds
      // 2500 topics, which is what the query limited to Folder7 has to pick from.
      d.path = "Folder" + std::to_string(i % 40) + "/Sub" + std::to_string(i % 9);
      d.name = text(2 + i % 4);
      d.content = text(25 + random() % 30);
      if (i % 5 == 0) d.transforms.push_back({"summary", "# Summary\n\n" + text(25)});
      d.stamp = std::to_string(i);
      out.text_bytes += d.path.size() + d.name.size() + d.content.size();
      for (const auto& part : d.transforms) out.text_bytes += part.text.size();
      out.documents.push_back(std::move(d));
    }
    // The rare word: in 12 topics only.
    for (std::size_t i = 0; i < kTopics; i += kTopics / 12) out.documents[i].content += " zephyrandine";
    return out;
  }();
  return built;
}

// Sums the page sizes per table and index, in units of 1e6 bytes. This needs an SQLite built with
// the dbstat table; if opening or preparing fails the map stays empty, and the size counters read
// 0 instead of reporting an error.
std::map<std::string, double> table_megabytes(const std::string& path) {
  std::map<std::string, double> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT name, SUM(pgsize) FROM dbstat GROUP BY name", -1, &statement, nullptr) ==
        SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        const std::string name = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        out[name] = sqlite3_column_double(statement, 1) / 1e6;
      }
    }
    // Finalizing comes before closing, because sqlite3_close refuses a connection with open
    // statements. After a failed prepare the statement is null, which SQLite accepts here.
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return out;
}

// FTS5 stores its data in several tables named after the virtual table, so matching by prefix
// counts them together. No match gives 0.
double sum_prefix(const std::map<std::string, double>& tables, const std::string& prefix) {
  double total = 0;
  for (const auto& [name, mb] : tables) total += name.starts_with(prefix) ? mb : 0;
  return total;
}

fs::path scratch() {
  // mkdtemp writes the final name into the string it is given, hence the local non-const pattern.
  // Later calls return the same directory, which is how one benchmark finds a file built by
  // another.
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "zorv-search-bench-XXXXXX").string();
    return fs::path(::mkdtemp(pattern.data()));
  }();
  return dir;
}

// Builds a fresh index and reports its time and sizes.
void build_into(benchmark::State& state, const std::string& name, search::IndexOptions options,
                std::size_t batch = 20000) {
  // Fetched before the loop, so generating the corpus is not timed.
  const Corpus& data = corpus();
  const std::string path = (scratch() / name).string();
  for (auto _ : state) {
    // BM_BuildWords uses words.db for both of its batch sizes, so the file of the earlier run has
    // to go first.
    fs::remove(path);
    auto index = search::SearchIndex::open(path, options);
    if (!index) {
      state.SkipWithError(index.error().message().c_str());
      return;
    }
    std::size_t next = 0;
    // As the service fills an empty index: without a journal.
    const Sample took = measure([&] {
      if (auto started = index->start_unjournaled(); !started) state.SkipWithError(started.error().message().c_str());
      // The index pulls documents through the callback until it returns nullopt. Each one is a
      // copy, as the corpus is shared, and that copying is part of the measured time.
      auto built = index->build(
          [&]() -> std::optional<search::Document> {
            if (next == data.documents.size()) return std::nullopt;
            return data.documents[next++];
          },
          {}, batch);
      if (!built) state.SkipWithError(built.error().message().c_str());
      // Runs even after a failed build, and inside the measurement, so the cost of finishing
      // counts towards build_ms.
      if (auto finished = index->finish_unjournaled(); !finished) {
        state.SkipWithError(finished.error().message().c_str());
      }
    });
    // Opening the index is outside these two figures, although the framework's own time includes
    // it.
    state.counters["build_ms"] = took.wall_ms;
    state.counters["build_cpu_ms"] = took.cpu_ms;
  }
  const auto tables = table_megabytes(path);  // the index is closed: its WAL is folded into the file
  const double text_mb = static_cast<double>(data.text_bytes) / 1e6;
  state.counters["text_mb"] = text_mb;
  state.counters["words_mb"] = sum_prefix(tables, "words");
  // A ratio: 20 MB of word tables for 40 MB of text gives 0.5.
  state.counters["words_x_text"] = sum_prefix(tables, "words") / text_mb;
  state.counters["grams_mb"] = sum_prefix(tables, "grams");
  state.counters["grams_x_text"] = sum_prefix(tables, "grams") / text_mb;
  // SQLite names the index behind a UNIQUE or PRIMARY KEY constraint sqlite_autoindex_ plus the
  // table name, so the prefix "doc" alone would miss it.
  state.counters["stored_text_mb"] = sum_prefix(tables, "doc") + sum_prefix(tables, "sqlite_autoindex_doc");
  state.counters["file_mb"] = static_cast<double>(fs::file_size(path)) / 1e6;
}

// The argument is the batch: documents per transaction.
void BM_BuildWords(benchmark::State& state) {
  build_into(state, "words.db", {}, static_cast<std::size_t>(state.range(0)));
}
// The 100,000 topics make five batches at 20000 and a single one at 100000.
BENCHMARK(BM_BuildWords)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_BuildWordsWithPrefixIndexes(benchmark::State& state) {
  // Uses the default batch of 20000, so compare it with that row of BM_BuildWords.
  build_into(state, "prefix.db", {.prefix_indexes = true});
}
BENCHMARK(BM_BuildWordsWithPrefixIndexes)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_BuildWordsAndTrigrams(benchmark::State& state) { build_into(state, "grams.db", {.substring = true}); }
BENCHMARK(BM_BuildWordsAndTrigrams)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Takes a copy because nth_element reorders it. An even count gives the upper middle value, index
// 25 of 50; the list must not be empty.
double median(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// Opens the built index (with its check) and one topic's upsert.
void BM_OpenAndUpsert(benchmark::State& state) {
  const std::string path = (scratch() / "grams.db").string();
  for (auto _ : state) {
    std::optional<search::SearchIndex> index;
    const Sample open = measure([&] {
      auto opened = search::SearchIndex::open(path, {.substring = true});
      if (opened) index.emplace(std::move(*opened));
    });
    // A warning is treated as a failure too, since the times would then not describe the index as
    // it was built.
    if (!index || index->warning()) {
      state.SkipWithError("the built index did not open as it was");
      return;
    }
    std::vector<double> upserts;
    for (int i = 0; i < 50; ++i) {
      // Edits a copy, so the corpus stays as generated. The step gives 50 different topics, the
      // last at 49 * 997 = 48853, within the corpus.
      search::Document changed = corpus().documents[static_cast<std::size_t>(i) * 997];
      changed.content += " edited";
      upserts.push_back(measure([&] { (void)index->upsert(std::span(&changed, 1)); }).wall_ms);
    }
    state.counters["open_ms"] = open.wall_ms;
    state.counters["upsert_one_ms_p50"] = median(upserts);
  }
}
BENCHMARK(BM_OpenAndUpsert)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// p50 and p90 of a query's time, and its hit count.
void query(benchmark::State& state, const std::string& text, const std::string& folder = "") {
  // Opened by the first query benchmark, before its timed loop, and kept for the others. After a
  // failed open it stays empty, so the next benchmark tries again.
  static std::optional<search::SearchIndex> index;
  if (!index) {
    auto opened = search::SearchIndex::open((scratch() / "grams.db").string(), {.substring = true});
    if (!opened) {
      state.SkipWithError(opened.error().message().c_str());
      return;
    }
    index.emplace(std::move(*opened));
  }
  std::vector<double> times;
  std::size_t hits = 0;
  // The share of topics holding the query's first word (plain words only).
  std::size_t holding = 0;
  if (text.find_first_of("\"*") == std::string::npos && text.find(' ') == std::string::npos) {
    for (const auto& d : corpus().documents) {
      // The leading space guarantees a character before any match, so all[at - 1] below is in
      // range; the other spaces keep words of neighbouring fields apart.
      const std::string all = " " + d.name + " " + d.content + " " + (d.transforms.empty() ? "" : d.transforms[0].text);
      for (std::size_t at = 0; (at = all.find(text, at)) != std::string::npos; at += text.size()) {
        const char before = all[at - 1];
        const char after = at + text.size() < all.size() ? all[at + text.size()] : ' ';
        // Counts whole words only: "phyrand" inside "zephyrandine" has letters on both sides and
        // is passed over. The newline covers the first word after a summary's heading.
        if ((before == ' ' || before == '\n') && (after == ' ' || after == '.')) {
          ++holding;
          break;
        }
      }
    }
  }
  state.counters["topics_with_word"] = static_cast<double>(holding);
  bool substring = false;
  for (auto _ : state) {
    times.push_back(measure([&] {
                      auto result = index->search(text, {.folder = folder, .limit = 20});
                      // A failed search shows up as 0 hits and does not stop the benchmark.
                      hits = result ? result->hits.size() : 0;
                      substring = result && result->substring;
                    }).wall_ms);
  }
  std::sort(times.begin(), times.end());
  // With 30 iterations these are the sorted times at index 15 and 27; with 10 they are index 5 and
  // 9, so p90 is then the slowest call.
  state.counters["p50_ms"] = times[times.size() / 2];
  state.counters["p90_ms"] = times[times.size() * 9 / 10];
  // Limited to the 20 asked for, whereas topics_with_word counts over the whole corpus.
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["substring"] = substring ? 1 : 0;
}

void BM_QueryRareWord(benchmark::State& state) { query(state, "zephyrandine"); }
void BM_QueryCommonWord(benchmark::State& state) { query(state, corpus().vocabulary[20]); }
void BM_QueryMostCommonWord(benchmark::State& state) { query(state, corpus().vocabulary[0]); }
void BM_QueryTwoLetterPrefix(benchmark::State& state) { query(state, corpus().vocabulary[300].substr(0, 2) + "*"); }
// Both words are among the six most frequent, so the random text puts them side by side often
// enough to match.
void BM_QueryPhrase(benchmark::State& state) {
  query(state, "\"" + corpus().vocabulary[3] + " " + corpus().vocabulary[5] + "\"");
}
void BM_QueryCommonWordInFolder(benchmark::State& state) { query(state, corpus().vocabulary[20], "Folder7"); }
// No generated word can contain "ph", so this fragment occurs only inside the rare word.
void BM_QuerySubstringFallback(benchmark::State& state) { query(state, "phyrand"); }
BENCHMARK(BM_QueryRareWord)->Unit(benchmark::kMillisecond)->Iterations(200)->UseRealTime();
BENCHMARK(BM_QueryCommonWord)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();
BENCHMARK(BM_QueryMostCommonWord)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_QueryTwoLetterPrefix)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_QueryPhrase)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();
BENCHMARK(BM_QueryCommonWordInFolder)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();
BENCHMARK(BM_QuerySubstringFallback)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing after the results are printed.
  fs::remove_all(scratch(), ignored);
  return 0;
}
