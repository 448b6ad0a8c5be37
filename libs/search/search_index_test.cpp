/*
 * Drives the search index through its public interface against real SQLite files in a temporary
 * directory. Most tests open an index filled with seven small topics, run one or more queries and
 * compare sids, snippets, fields and stamps with values worked out from those topics. Others write
 * a file by hand, or leave one half built, and check what the next open() makes of it. A few look
 * at the file through a SQLite connection of their own, to see what the interface does not show.
 * Changing the text, path or stamp of a topic in the shared set therefore shifts expected results
 * in several tests at once.
 */
#include "search/search_index.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace search {
namespace {

using core::testing::TempDir;

// The tests rely on details here. Each stamp is "s" plus the last digit of the sid, which a
// snippet test computes. "coffee" stands in 0001 alone, "Travelogue" begins with "Travel" without
// lying below it, and "lake" is in the name of 0007 but in the content of 0001. Indexes into the
// list are used too: [0] is 0001 and [6] is 0007.
std::vector<Document> fixture() {
  return {
      {.sid = "0001",
       .path = "Travel",
       .name = "Café in Zürich",
       .content = "We drank coffee by the lake. The budget was tight.",
       .stamp = "s1"},
      {.sid = "0002",
       .path = "Travel/Europe",
       .name = "Rotterdam",
       .content = "De gezellige koffie in het café was één van de beste. Fietsen langs de gracht.",
       .stamp = "s2"},
      {.sid = "0003",
       .path = "Work",
       .name = "Budget report",
       .content = "The annual report lists the quarterly budget.\nDraft version.",
       .transforms = {{"summary", "# Summary\nQuarterly numbers improved."},
                      {"email", "Dear team, the report is attached."}},
       .stamp = "s3"},
      {.sid = "0004",
       .path = "Work/Archive",
       .name = "Old notes",
       .content = "An old copy of the annual report draft, with budget numbers.",
       .transcripts = {{"memo.ogg", "Remember to call the accountant."}},
       .stamp = "s4"},
      {.sid = "0005",
       .path = "Travelogue",
       .name = "Cairo",
       .content = "مرحبا بكم في القاهرة. The market was busy.",
       .stamp = "s5"},
      {.sid = "0006",
       .path = "",
       .name = "Shopping",
       .content = "Milk, bread, ZURICH chocolate, cafe latte.",
       .stamp = "s6"},
      {.sid = "0007", .path = "", .name = "Lake house", .content = "Repairs to the roof.", .stamp = "s7"},
  };
}

class SearchIndexTest : public ::testing::Test {
 protected:
  // Every call within a test uses the same path, so a second call with other options finds the
  // first call's file and has it made again, while one with equal options would keep it. The
  // "cache" directory does not exist at first, which also exercises its creation. The checks are
  // EXPECT because ASSERT needs a function returning void. SearchIndex can be moved but not
  // copied, hence the move out of the expected.
  SearchIndex open(IndexOptions options = {}) {
    auto index = SearchIndex::open((dir_.path() / "cache" / "search.db").string(), options);
    EXPECT_TRUE(index) << index.error().message();
    const auto documents = fixture();
    EXPECT_TRUE(index->upsert(documents));
    return std::move(*index);
  }

  // Keeps the order of the hits, so a caller can compare the ranking or put the list in a set to
  // ignore it.
  static std::vector<std::string> sids(const SearchResult& result) {
    std::vector<std::string> out;
    for (const auto& hit : result.hits) out.push_back(hit.sid);
    return out;
  }

  void finds_topics_by_the_query_language(const SearchIndex& index);

  // As a member of the fixture it outlives the indexes, which are locals of the test bodies, so
  // their files are closed before the directory object is destroyed.
  TempDir dir_;
};

// An empty `folder` searches everywhere. Unless `ordered` is set, the order of `expected` carries
// no meaning.
struct Case {
  std::string query;
  std::string folder;
  std::vector<std::string> expected;  // sids, the best first when `ordered`
  bool ordered = false;
};

TEST_F(SearchIndexTest, FindsTopicsByTheQueryLanguage) {
  // The index is a temporary that dies at the end of each call, so the first file is closed before
  // the second round opens the same path. The expected results are equal in both rounds, because
  // prefix indexes may change the speed of "quarter*" but not its answer.
  for (const IndexOptions options : {IndexOptions{}, IndexOptions{.prefix_indexes = true}}) {
    SCOPED_TRACE(options.prefix_indexes ? "with prefix indexes" : "without prefix indexes");
    finds_topics_by_the_query_language(open(options));  // the second opening makes the file again
  }
}

void SearchIndexTest::finds_topics_by_the_query_language(const SearchIndex& index) {
  // Several rows pair a term with a near miss. "report -old" drops 0004, which has "old" in its
  // name and content, and "een fietsen" reaches 0002 through "één" with its accents ignored.
  // "Work/" must act like "Work", so a trailing slash in the folder makes no difference.
  const Case cases[] = {
      {"coffee", "", {"0001"}},
      {"COFFEE", "", {"0001"}},
      {"cafe", "", {"0001", "0002", "0006"}},
      {"café", "", {"0001", "0002", "0006"}},
      {"zurich", "", {"0001", "0006"}},
      {"Zürich", "", {"0001", "0006"}},
      {"\"annual report\"", "", {"0003", "0004"}},
      {"\"report annual\"", "", {}},
      {"quarter*", "", {"0003"}},
      {"gezel*", "", {"0002"}},
      {"report -old", "", {"0003"}},
      {"annual -\"old copy\"", "", {"0003"}},
      {"gracht OR accountant", "", {"0002", "0004"}},
      {"القاهرة", "", {"0005"}},
      {"een fietsen", "", {"0002"}},
      {"budget tight", "", {"0001"}},         // words from two fields of one topic
      {"work budget", "", {"0003", "0004"}},  // the folder path is a field too
      {"budget", "Work", {"0003", "0004"}},
      {"budget", "Work/", {"0003", "0004"}},
      {"budget", "Work/Archive", {"0004"}},
      {"cafe", "Travel", {"0001", "0002"}},
      {"market", "Travel", {}},  // "Travelogue" is not below "Travel"
      {"market", "Travelogue", {"0005"}},
      {"lake", "", {"0007", "0001"}, true},  // a match in the name ranks above one in the content
      {"chocolate latte", "", {"0006"}},
      {"ffee", "", {}},  // no substring search without the substring index
  };
  for (const auto& c : cases) {
    auto result = index.search(c.query, {.folder = c.folder});
    ASSERT_TRUE(result) << c.query << ": " << result.error().message();
    auto found = sids(*result);
    if (c.ordered) {
      EXPECT_EQ(found, c.expected) << c.query;
    } else {
      // Compared as sets, so that a small change in scoring does not break rows that are about
      // matching.
      EXPECT_EQ(std::set(found.begin(), found.end()), std::set(c.expected.begin(), c.expected.end())) << c.query;
    }
    EXPECT_FALSE(result->substring) << c.query;
  }
  // Three topics hold the word, but 0001 has it in its name and 0002 and 0006 in their content,
  // where a match weighs less.
  auto cafe = index.search("cafe");
  ASSERT_TRUE(cafe);
  EXPECT_EQ(cafe->hits.front().sid, "0001") << "the name hit comes first";
}

// One expected hit: the topic to look for among the results and what its hit must say. `key` is
// empty unless the match is in a transform or transcript.
struct Shown {
  std::string query;
  std::string sid;
  Field field;
  std::string key;
  std::string snippet;
};

TEST_F(SearchIndexTest, HitsSayWhereTheyMatchedAndMarkIt) {
  const SearchIndex index = open();
  // Snippets show the stored text, not the query: "ZURICH" marks "Zürich". A phrase gets one pair
  // of marks around both words, and a line break in the text becomes a space, as after "#
  // Summary". The "draft" row starts with the default ellipsis because the snippet begins at
  // "report", leaving out "The annual".
  const Shown cases[] = {
      {"coffee", "0001", Field::Content, "", "We drank <<coffee>> by the lake. The budget was tight."},
      {"ZURICH", "0001", Field::Name, "", "Café in <<Zürich>>"},
      {"cafe", "0002", Field::Content, "",
       "De gezellige koffie in het <<café>> was één van de beste. Fietsen langs de gracht."},
      {"\"annual report\"", "0004", Field::Content, "",
       "An old copy of the <<annual report>> draft, with budget numbers."},
      {"improved", "0003", Field::Transform, "summary", "# Summary Quarterly numbers <<improved>>."},
      {"attached", "0003", Field::Transform, "email", "Dear team, the report is <<attached>>."},
      {"accountant", "0004", Field::Transcript, "memo.ogg", "Remember to call the <<accountant>>."},
      {"europe", "0002", Field::Path, "", "Travel/<<Europe>>"},
      {"draft", "0003", Field::Content, "", "…report lists the quarterly budget. <<Draft>> version."},
  };
  for (const auto& c : cases) {
    auto result = index.search(c.query, {.mark_open = "<<", .mark_close = ">>"});
    ASSERT_TRUE(result) << c.query;
    const Hit* hit = nullptr;
    // A query may find other topics as well ("cafe" finds three), so the row's own topic is picked
    // by sid, whatever its rank.
    for (const auto& h : result->hits) {
      if (h.sid == c.sid) hit = &h;
    }
    ASSERT_NE(hit, nullptr) << c.query;
    // The names are compared rather than the enum values, so that a failure prints readable words.
    EXPECT_EQ(field_name(hit->field), field_name(c.field)) << c.query;
    EXPECT_EQ(hit->key, c.key) << c.query;
    EXPECT_EQ(hit->snippet, c.snippet) << c.query;
    EXPECT_GT(hit->score, 0) << c.query;
    // The stamp follows from the sid: "0003".substr(3) is "3", giving "s3".
    EXPECT_EQ(hit->stamp, "s" + c.sid.substr(3)) << c.query;
  }
}

TEST_F(SearchIndexTest, ALongTextIsCutAroundTheMatch) {
  SearchIndex index = open();
  std::string content;
  // 40 times 18 bytes come before the needle's sentence and 40 times 17 after it, 1421 bytes in
  // all with its own 21. That is far above the 200 allowed below, so the snippet has to be cut on
  // both sides.
  for (int i = 0; i < 40; ++i) content += "filler words here ";
  content += "the needle sits here ";
  for (int i = 0; i < 40; ++i) content += "more filler text ";
  const Document long_one{.sid = "0100", .name = "Long", .content = content, .stamp = "x"};
  ASSERT_TRUE(index.upsert(std::span(&long_one, 1)));
  auto result = index.search("needle", {.mark_open = "<", .mark_close = ">", .ellipsis = "..."});
  ASSERT_TRUE(result);
  ASSERT_EQ(result->hits.size(), 1u);
  const std::string& snippet = result->hits[0].snippet;
  EXPECT_TRUE(snippet.starts_with("...")) << snippet;
  EXPECT_TRUE(snippet.ends_with("...")) << snippet;
  EXPECT_NE(snippet.find("the <needle> sits"), std::string::npos) << snippet;
  EXPECT_LT(snippet.size(), 200u) << snippet;
}

// FTS5's own check of an index against the text it was built from.
bool indexes_agree_with_text(const std::string& path, bool substring) {
  sqlite3* db = nullptr;
  // The check is given as an INSERT, so the connection must be writable. Without the CREATE flag a
  // missing file is an error rather than a new empty database. Each later step runs only while
  // `agree` still holds, so nothing is executed on a failed open.
  bool agree = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
  agree = agree && sqlite3_exec(db, "INSERT INTO words(words) VALUES('integrity-check')", nullptr, nullptr, nullptr) ==
                       SQLITE_OK;
  if (substring) {
    agree = agree && sqlite3_exec(db, "INSERT INTO grams(grams) VALUES('integrity-check')", nullptr, nullptr,
                                  nullptr) == SQLITE_OK;
  }
  // Runs after a failed open too: SQLite usually hands out a handle even then, and closing a null
  // one does nothing.
  sqlite3_close(db);
  return agree;
}

TEST_F(SearchIndexTest, UpsertReplacesRemoveDropsAndStampsFollow) {
  // The second round changes the options, so open() makes the file again and the edits of the
  // first round are gone.
  for (const bool substring : {false, true}) {
    SCOPED_TRACE(substring ? "with the substring index" : "words only");
    SearchIndex index = open({.substring = substring});
    Document changed = fixture()[0];
    changed.content = "Tea by the river.";
    changed.stamp = "s1b";
    // Only the stamp differs here. The text stays the same, yet the new stamp must still be
    // stored, or the caller would find the topic out of date at each comparison.
    Document touched = fixture()[6];
    touched.stamp = "s7b";
    const std::vector<Document> both = {changed, touched};
    ASSERT_TRUE(index.upsert(both));
    EXPECT_TRUE(index.search("coffee")->hits.empty());
    // "offe" lies inside the replaced "coffee". In the round with the substring index this shows
    // that the old text has left that index too; "racht" below does the same for a removed topic.
    EXPECT_TRUE(index.search("offe")->hits.empty());
    ASSERT_EQ(index.search("river")->hits.size(), 1u);
    EXPECT_EQ(index.search("river")->hits[0].stamp, "s1b");
    EXPECT_EQ(index.search("roof")->hits.at(0).stamp, "s7b");
    // 9999 was never added, and the call must succeed all the same. Seven topics less 0002 leave
    // the six stamps counted below.
    const std::vector<std::string> gone = {"0002", "9999"};
    ASSERT_TRUE(index.remove(gone));
    EXPECT_TRUE(index.search("gracht")->hits.empty());
    EXPECT_TRUE(index.search("racht")->hits.empty());
    auto stamps = index.stamps();
    ASSERT_TRUE(stamps);
    ASSERT_EQ(stamps->size(), 6u);
    EXPECT_EQ((*stamps)[0].sid, "0001");
    EXPECT_EQ((*stamps)[0].stamp, "s1b");
    // 0003 comes right after 0001 because the list is in sid order and 0002 has been removed.
    EXPECT_EQ((*stamps)[1].sid, "0003");
    EXPECT_TRUE(indexes_agree_with_text((dir_.path() / "cache" / "search.db").string(), substring));
  }
}

TEST_F(SearchIndexTest, BuildWritesInBatchesAndReportsProgress) {
  auto index = SearchIndex::open((dir_.path() / "built.db").string());
  ASSERT_TRUE(index);
  std::size_t next = 0;
  std::vector<std::size_t> reported;
  // 250 documents in batches of 100 give two full batches and one of 50, so progress reports 100,
  // 200 and 250. The source keeps yielding nothing once it has reached 250, so asking it again
  // after the end does no harm.
  auto built = index->build(
      [&]() -> std::optional<Document> {
        if (next == 250) return std::nullopt;
        ++next;
        return Document{.sid = std::to_string(next), .name = "n", .content = "word" + std::to_string(next % 7)};
      },
      [&](std::size_t count) { reported.push_back(count); }, 100);
  ASSERT_TRUE(built);
  EXPECT_EQ(*built, 250u);
  EXPECT_EQ(reported, (std::vector<std::size_t>{100, 200, 250}));
  EXPECT_EQ(*index->size(), 250u);
  // "word3" is in every document whose number leaves 3 when divided by 7, which is 36 of the 250
  // (3, 10, ... 248), so it is the limit that brings the hits down to 5.
  EXPECT_EQ(index->search("word3", {.limit = 5})->hits.size(), 5u);
}

TEST_F(SearchIndexTest, FallsBackToSubstringsWhenWordsFindNothing) {
  const SearchIndex index = open({.substring = true});
  auto result = index.search("ffee", {.mark_open = "<", .mark_close = ">"});
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->substring);
  ASSERT_EQ(sids(*result), std::vector<std::string>{"0001"});
  EXPECT_NE(result->hits[0].snippet.find("co<ffee>"), std::string::npos) << result->hits[0].snippet;
  EXPECT_EQ(result->hits[0].field, Field::Content);
  auto words = index.search("coffee");
  ASSERT_TRUE(words);
  EXPECT_FALSE(words->substring) << "a word that is found is not looked for as a substring";
  // "udge" is inside "budget" in 0001, 0003 and 0004. The exclusion must hold in the substring
  // search as well, and it takes out 0004.
  auto parts = index.search("udge -old");
  ASSERT_TRUE(parts);
  auto found = sids(*parts);
  EXPECT_EQ(std::set(found.begin(), found.end()), (std::set<std::string>{"0001", "0003"}));
  EXPECT_TRUE(index.search("zz")->hits.empty()) << "two characters are too short for substrings";
}

TEST_F(SearchIndexTest, MalformedAndHostileQueriesGiveAFixedErrorOrNothing) {
  const SearchIndex index = open({.substring = true});
  // 20,000 bytes, beyond the length limit for a query. `many` below has 100 words in 200 bytes and
  // so stays within it.
  std::string ten_thousand;
  for (int i = 0; i < 10000; ++i) ten_thousand += "a ";
  std::string many;
  for (int i = 0; i < 100; ++i) many += "x ";
  // A row may either succeed or fail; what is fixed is the kind and wording of a failure. The rows
  // mix FTS5's own operators and column filters, SQL text, unbalanced quotes and bytes that are
  // not valid UTF-8. The row with a zero byte passes its length of 11, since the string would
  // otherwise end after "coffee".
  const std::string queries[] = {
      "\"unbalanced",
      "coffee\"",
      "name:coffee",
      "content:coffee",
      "{name content}:coffee",
      "NEAR(coffee lake)",
      "NEAR(coffee lake, 2)",
      "coffee AND",
      "coffee NOT lake",
      "^coffee",
      "coffee*)",
      "(coffee",
      "*",
      "-",
      "--",
      "-coffee",
      "\"\"",
      "OR",
      "coffee OR",
      "!!!",
      "'; DROP TABLE doc; --",
      "coffee\" OR \"lake",
      ten_thousand,
      many,
      std::string("coffee\0lake", 11),
      "caf\xC3",
      "\xFF\xFE",
      "\xED\xA0\x80",
      std::string(5000, '"'),
      "rank:1",
      "words MATCH 'x'",
      "\"a\"\"b\"",
      "lake\"*\"",
      "* * *",
  };
  for (const auto& query : queries) {
    auto result = index.search(query);
    if (result) continue;
    const std::string message = result.error().message();
    EXPECT_EQ(result.error().kind, SearchError::Kind::Query) << query.substr(0, 40) << ": " << message;
    EXPECT_TRUE(message.starts_with("invalid query: ")) << message;
    // Words that would show an SQLite or FTS5 message passed through to the caller instead of one
    // of the index's own texts.
    for (const char* leak : {"SQL", "sql", "fts5", "syntax", "no such"}) {
      EXPECT_EQ(message.find(leak), std::string::npos) << message;
    }
  }
  EXPECT_EQ(index.search("-coffee").error().message(), "invalid query: query has only excluded terms");
  EXPECT_EQ(index.search("!!! ???").error().message(), "invalid query: query has no word to search for");
  EXPECT_EQ(index.search(ten_thousand).error().message(), "invalid query: query is longer than 1024 bytes");
  EXPECT_EQ(index.search("\xEE\x80\x80").error().message(), "invalid query: query has no word to search for")
      << "the separator of parts is no word";
  // The same index must still answer normally after all the queries above.
  auto doc_still_there = index.search("coffee");
  ASSERT_TRUE(doc_still_there);
  EXPECT_EQ(doc_still_there->hits.size(), 1u);
}

TEST_F(SearchIndexTest, QueriesMadeOfOperatorsAndQuotesNeverReachSqlAsSyntax) {
  const SearchIndex index = open({.substring = true});
  // The space is listed three times so that it is drawn more often than the other pieces, which
  // splits more of the queries into separate terms.
  const char* pieces[] = {"\"", "-", "*", "OR", "AND",    "NOT",          "NEAR(", ")",    "(",        ":",       "^",
                          "{",  "}", ",", "+",  "coffee", "lake",         "café",  "name", "content:", "القاهرة", "één",
                          " ",  " ", " ", "\t", "''",     "\xEE\x80\x80", "ab",    "x*y",  "\"\""};
  // A fixed seed gives the same 3000 queries in each run, so a failure can be repeated.
  std::mt19937 random(11);
  for (int round = 0; round < 3000; ++round) {
    std::string query;
    const int count = 1 + static_cast<int>(random() % 12);
    for (int i = 0; i < count; ++i) query += pieces[random() % std::size(pieces)];
    auto result = index.search(query);
    // Success with or without hits is accepted. An error must be of kind Query, since any other
    // kind would mean that the text got past the parser and failed further down.
    if (!result) {
      EXPECT_EQ(result.error().kind, SearchError::Kind::Query) << query << ": " << result.error().message();
    }
  }
}

// `make` leaves a file at `path` in the state that open() then has to deal with. It returns void
// so that it can use ASSERT, but a failed ASSERT ends just that function, and the test goes on to
// its own checks.
struct Damage {
  std::string name;
  std::function<void(const std::string& path)> make;
};

TEST_F(SearchIndexTest, ADamagedOrForeignFileIsMadeAgainWithAWarning) {
  const Damage cases[] = {
      {"garbage", [](const std::string& path) { core::testing::write_file(path, std::string(10000, 'x')); }},
      {"truncated header", [](const std::string& path) { core::testing::write_file(path, "SQLite format 3"); }},
      {"other options", [](const std::string& path) { ASSERT_TRUE(SearchIndex::open(path, {.substring = true})); }},
      {"a first build cut off",
       [](const std::string& path) {
         // The index goes out of scope without finish_unjournaled(), so the file keeps its
         // unfinished mark although its contents were written normally.
         auto index = SearchIndex::open(path);
         ASSERT_TRUE(index);
         ASSERT_TRUE(index->start_unjournaled());
         const auto documents = fixture();
         ASSERT_TRUE(index->upsert(documents));
       }},
      {"damaged pages",
       [](const std::string& path) {
         {
           // The inner block closes the index before its file is read as plain bytes, so the
           // damage is done to a file that no connection holds open.
           auto index = SearchIndex::open(path);
           ASSERT_TRUE(index);
           std::vector<Document> many;
           for (int i = 0; i < 300; ++i) {
             many.push_back({.sid = std::to_string(i), .name = "n", .content = std::string(500, 'a' + i % 26)});
           }
           ASSERT_TRUE(index->upsert(many));
         }
         std::string bytes = core::testing::read_file(path);
         // Makes sure that the text has reached the main file and that there is plenty beyond the
         // first 4096 bytes to damage.
         ASSERT_GT(bytes.size(), 20000u);
         // The first 4096 bytes, with SQLite's 100-byte header, stay intact, so the file still
         // looks like a database and the damage lies deeper. From there every seventh byte is
         // replaced by the low byte of i * 31: 0 at 4096, 217 at 4103.
         for (std::size_t i = 4096; i < bytes.size(); i += 7) bytes[i] = static_cast<char>(i * 31);
         core::testing::write_file(path, bytes);
       }},
  };
  for (const auto& c : cases) {
    const std::string path = (dir_.path() / (c.name + ".db")).string();
    c.make(path);
    auto index = SearchIndex::open(path);
    ASSERT_TRUE(index) << c.name << ": " << index.error().message();
    ASSERT_TRUE(index->warning()) << c.name;
    EXPECT_TRUE(index->warning()->starts_with("search index " + path + " is made again: ")) << *index->warning();
    if (c.name == "a first build cut off") {
      EXPECT_TRUE(index->warning()->ends_with("its first build did not finish"));
    }
    // Nothing of the old file may survive, and the upsert below shows that the new one is usable
    // straight away.
    EXPECT_EQ(*index->size(), 0u) << c.name;
    const auto documents = fixture();
    ASSERT_TRUE(index->upsert(documents)) << c.name;
    EXPECT_EQ(index->search("coffee")->hits.size(), 1u) << c.name;
  }
  // The loop has already made this file again, filled it with the seven topics and closed it, so
  // this opening must keep it and give no warning.
  auto again = SearchIndex::open((dir_.path() / "garbage.db").string());
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->warning()) << "a sound file is opened as it is";
  EXPECT_EQ(*again->size(), 7u);
}

// A first build written without a journal answers queries while it runs,
// and once finished the file is opened as it is, back on its log.
TEST_F(SearchIndexTest, AFinishedUnjournaledBuildIsKept) {
  const std::string path = (dir_.path() / "bulk.db").string();
  {
    auto index = SearchIndex::open(path);
    ASSERT_TRUE(index);
    ASSERT_TRUE(index->start_unjournaled());
    const auto documents = fixture();
    // The first three topics include 0001, so the "coffee" query below has something to find while
    // the build is still unfinished.
    ASSERT_TRUE(index->upsert(std::span(documents).first(3)));
    EXPECT_EQ(index->search("coffee")->hits.size(), 1u);
    ASSERT_TRUE(index->upsert(std::span(documents).subspan(3)));
    ASSERT_TRUE(index->finish_unjournaled());
    // A write after the finish, when the index is back on its log. It replaces 0001 with itself,
    // so the count stays at seven.
    ASSERT_TRUE(index->upsert(std::span(documents).first(1)));
  }
  auto again = SearchIndex::open(path);
  ASSERT_TRUE(again);
  // The warning is read only when the check fails, that is when there is one, so the dereference
  // does not touch an empty optional.
  EXPECT_FALSE(again->warning()) << *again->warning();
  EXPECT_EQ(*again->size(), 7u);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* mode = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &mode, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(mode), SQLITE_ROW);
  // The text belongs to the statement, so it is compared before the statement is finalized.
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(mode, 0)), "wal");
  sqlite3_finalize(mode);
  sqlite3_close(db);
}

TEST_F(SearchIndexTest, ResetEmptiesTheIndex) {
  SearchIndex index = open();
  // The same object is used afterwards without another open(), so reset() must leave it connected
  // to the new, empty file.
  ASSERT_TRUE(index.reset());
  EXPECT_EQ(*index.size(), 0u);
  EXPECT_TRUE(index.search("coffee")->hits.empty());
}

}  // namespace
}  // namespace search
