#include "quarn/record_index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "tests/support/temp_dir.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using core::testing::TempDir;

constexpr std::int64_t kMs = 1'000'000;

TEST(Settled, OnlyChangesClearlyOlderThanTheReadCount) {
  struct Case {
    std::int64_t mtime_ns;
    std::int64_t ctime_ns;
    std::int64_t read_at_ns;
    bool settled;
  };
  const std::int64_t t = 1'700'000'000'123'456'789;
  const Case cases[] = {
      {t, t, t + 101 * kMs, true},              // fine timestamps, older than one tick
      {t, t, t + 99 * kMs, false},              // within the tick of the read
      {t, t + 50 * kMs, t + 120 * kMs, false},  // changed (ctime) within the tick
      {t + 50 * kMs, t, t + 120 * kMs, false},  // an mtime set later than the read
      {t, t, t - 5 * kMs, false},               // timestamps from the future
      {1'700'000'000'000'000'000, 1'700'000'000'000'000'000, 1'700'000'002'000'000'000, false},  // whole seconds
      {1'700'000'000'000'000'000, 1'700'000'000'000'000'000, 1'700'000'003'500'000'000, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(settled(FileStamp{1, 2, 3, c.mtime_ns, c.ctime_ns}, c.read_at_ns), c.settled)
        << c.mtime_ns << " " << c.ctime_ns << " " << c.read_at_ns;
  }
}

// An index whose entries are the object texts, counting the files it reads;
// with the directory watched (the parameter) or checked by listing and stat
// on every use.
class RecordIndexTest : public ::testing::TestWithParam<bool> {
 protected:
  RecordIndexTest()
      : index_(
            ObjectDir::open(root_.path(), "topic").value(),
            [this](std::string_view sid, std::string_view text) -> std::optional<std::string> {
              ++loads_;
              if (text.starts_with("bad")) return std::nullopt;
              return std::string(sid) + "=" + std::string(text);
            },
            GetParam()) {
    fs::create_directories(dir());
  }
  fs::path dir() const { return root_.path() / "topic"; }
  fs::path object(std::string_view sid) const { return dir() / (std::string(sid) + ".qtoml"); }

  // What the index gives, in a fixed order.
  std::vector<std::string> indexed() const {
    std::vector<std::string> texts;
    for (const auto& entry : index_.entries()) texts.push_back(*entry);
    std::sort(texts.begin(), texts.end());
    return texts;
  }
  // What the files hold now, read directly.
  std::vector<std::string> on_disk() const {
    std::vector<std::string> texts;
    for (const auto& file : fs::directory_iterator(dir())) {
      const std::string name = file.path().filename().string();
      if (!name.ends_with(".qtoml")) continue;
      const std::string text = core::testing::read_file(file.path());
      if (!text.starts_with("bad")) texts.push_back(name.substr(0, name.size() - 6) + "=" + text);
    }
    std::sort(texts.begin(), texts.end());
    return texts;
  }

  TempDir root_;
  std::atomic<int> loads_{0};
  RecordIndex<std::string> index_;
};

// Runs `change` in another process and waits for it.
void in_other_process(const std::function<void()>& change) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    change();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

void write_whole(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(1);
  ::close(fd);
}

// Same inode, same size: the bytes are overwritten and the modification
// time is set back to what it was, so only ctime tells.
void rewrite_in_place(const fs::path& path, char fill) {
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0) ::_exit(1);
  const int fd = ::open(path.c_str(), O_WRONLY);
  const std::string text(static_cast<std::size_t>(before.st_size), fill);
  if (fd < 0 || ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) ::_exit(1);
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ::futimens(fd, times);
  ::close(fd);
}

void rename_over(const fs::path& path, std::string_view text) {
  const fs::path temp = path.string() + ".tmp.x";
  write_whole(temp, text);
  if (::rename(temp.c_str(), path.c_str()) != 0) ::_exit(1);
}

// Whether the kernel reports this directory's changes (a local file system
// The store directory `dir` (<root>/<type>) as the index reaches it.
ObjectDir object_dir(const fs::path& dir) {
  return ObjectDir::open(dir.parent_path(), dir.filename().string()).value();
}

// with inotify); the tests of the event path are skipped where it does not.
bool watchable(const fs::path& dir) {
  DirWatch watch(object_dir(dir));
  watch.drain();
  return watch.armed();
}

// Changes attributes of two files in turn (so that the kernel cannot merge
// the events) until more events than the queue holds have been made.
void overflow_events(const fs::path& dir) {
  int limit = 16384;
  if (FILE* file = std::fopen("/proc/sys/fs/inotify/max_queued_events", "r")) {
    if (std::fscanf(file, "%d", &limit) != 1) limit = 16384;
    std::fclose(file);
  }
  const fs::path files[2] = {dir / "9998.qtoml.tmp.x", dir / "9999.qtoml.tmp.x"};
  for (const fs::path& file : files) write_whole(file, "x");
  for (int i = 0; i < limit + 64; ++i) ::utimensat(AT_FDCWD, files[i % 2].c_str(), nullptr, 0);
  for (const fs::path& file : files) ::unlink(file.c_str());
}

TEST_P(RecordIndexTest, SeesEveryChangeByAnotherProcessAtOnce) {
  std::mt19937 random(7);
  const std::vector<std::string> sids = {"0001", "0002", "0003", "0004", "0005", "0006"};
  for (int round = 0; round < 120; ++round) {
    ASSERT_EQ(indexed(), on_disk()) << "round " << round;
    const fs::path path = object(sids[random() % sids.size()]);
    const char fill = static_cast<char>('a' + random() % 26);
    const bool present = fs::exists(path);
    switch (present ? random() % 4 : 0) {
      case 0: in_other_process([&] { write_whole(path, std::string(1 + random() % 3, fill)); }); break;
      case 1: in_other_process([&] { rewrite_in_place(path, fill); }); break;
      case 2: in_other_process([&] { rename_over(path, std::string(1 + random() % 3, fill)); }); break;
      case 3: in_other_process([&] { ::unlink(path.c_str()); }); break;
    }
  }
  EXPECT_EQ(indexed(), on_disk());
}

// The entries come in the order the directory yields its names, however
// the names came (before or after a listing, made or removed), so that two
// looks with nothing changed between them agree.
TEST_P(RecordIndexTest, EntriesComeInTheDirectorysOrder) {
  auto sid_of = [](int i) {
    std::string text = std::to_string(i);
    return std::string(4 - text.size(), '0') + text;
  };
  auto order = [&] {
    std::vector<std::string> sids;
    for (const auto& entry : index_.entries()) sids.push_back(entry->substr(0, 4));
    return sids;
  };
  for (int i = 1; i <= 20; ++i) core::testing::write_file(object(sid_of(i)), "x");
  EXPECT_EQ(order(), list_objects(object_dir(dir()), false).sids);
  for (int i = 21; i <= 60; ++i) core::testing::write_file(object(sid_of(i)), "y");
  fs::remove(object(sid_of(5)));
  const std::vector<std::string> listed = list_objects(object_dir(dir()), false).sids;
  ASSERT_EQ(listed.size(), 59u);
  EXPECT_EQ(order(), listed);
  EXPECT_EQ(order(), listed);
}

TEST_P(RecordIndexTest, SettledFilesAreNotReadAgainUntilTheyChange) {
  core::testing::write_file(object("0001"), "one");
  core::testing::write_file(object("0002"), "two");
  core::testing::write_file(object("0003"), "bad object");
  core::testing::write_file(dir() / "0004.qtoml.tmp.1.2", "temporary");
  core::testing::write_file(dir() / "notes.txt", "foreign");
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(indexed(), (std::vector<std::string>{"0001=one", "0002=two"}));
  EXPECT_EQ(loads_, 3);
  EXPECT_EQ(indexed(), (std::vector<std::string>{"0001=one", "0002=two"}));
  EXPECT_EQ(loads_, 3) << "unchanged files, the unreadable one included, were read again";

  in_other_process([&] { rewrite_in_place(object("0002"), 'x'); });
  EXPECT_EQ(indexed(), (std::vector<std::string>{"0001=one", "0002=xxx"}));
  EXPECT_EQ(loads_, 4);

  fs::remove(object("0001"));
  EXPECT_EQ(indexed(), (std::vector<std::string>{"0002=xxx"}));
  EXPECT_EQ(index_.size(), 2u) << "a deleted object is forgotten";
}

// A rewrite right after a read usually lands in the same timestamp tick as
// the write before it, so that the stamp does not change at all.
TEST_P(RecordIndexTest, SeesRewritesWithinTheSameTimestampTick) {
  core::testing::write_file(object("0001"), "aaaa");
  for (int round = 0; round < 200; ++round) {
    const char fill = static_cast<char>('a' + round % 26);
    rewrite_in_place(object("0001"), fill);
    ASSERT_EQ(indexed(), std::vector<std::string>{"0001=" + std::string(4, fill)}) << "round " << round;
  }
}

TEST_P(RecordIndexTest, MissingDirectoryIsEmpty) {
  fs::remove_all(dir());
  EXPECT_TRUE(indexed().empty());
}

TEST_P(RecordIndexTest, ConcurrentUsersAgree) {
  for (int i = 1; i <= 40; ++i)
    core::testing::write_file(object("00" + std::string(i < 10 ? "0" : "") + std::to_string(i)), "t");
  const auto expected = on_disk();
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) wrong += indexed() != expected;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace quarn

namespace quarn {
namespace {

TEST(DirWatch, ReportsObjectChangesAndEveryLoss) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& dir)> change;
    std::vector<std::string> changed;
    std::vector<std::pair<std::string, bool>> names;  // came (true) or went
    bool lost;
  };
  const Case cases[] = {
      {"rewritten in place",
       [](const fs::path& dir) { rewrite_in_place(dir / "0001.qtoml", 'x'); },
       {"0001"},
       {},
       false},
      {"created",
       [](const fs::path& dir) { write_whole(dir / "0002.qtoml", "two"); },
       {"0002"},
       {{"0002", true}},
       false},
      {"renamed over",
       [](const fs::path& dir) { rename_over(dir / "0001.qtoml", "new"); },
       {"0001"},
       {{"0001", true}},
       false},
      {"removed",
       [](const fs::path& dir) { ::unlink((dir / "0001.qtoml").c_str()); },
       {"0001"},
       {{"0001", false}},
       false},
      {"foreign and temporary names",
       [](const fs::path& dir) {
         write_whole(dir / "notes.txt", "x");
         write_whole(dir / "0003.qtoml.tmp.1.2", "x");
       },
       {},
       {},
       false},
      {"queue overflow", [](const fs::path& dir) { overflow_events(dir); }, {}, {}, true},
      {"directory removed", [](const fs::path& dir) { fs::remove_all(dir); }, {}, {}, true},
      {"directory replaced",
       [](const fs::path& dir) {
         fs::rename(dir, dir.string() + ".old");
         fs::create_directory(dir);
       },
       {},
       {},
       true},
  };
  for (const Case& c : cases) {
    TempDir root;
    const fs::path dir = root.path() / "topic";
    fs::create_directories(dir);
    write_whole(dir / "0001.qtoml", "aaaa");
    DirWatch watch(object_dir(dir));
    EXPECT_TRUE(watch.drain().lost) << c.what << ": the first drain arms the watch";
    if (!watch.armed()) GTEST_SKIP() << "no inotify watch here";
    c.change(dir);
    DirChanges changes = watch.drain();
    std::sort(changes.changed.begin(), changes.changed.end());
    changes.changed.erase(std::unique(changes.changed.begin(), changes.changed.end()), changes.changed.end());
    if (!c.lost) {
      EXPECT_EQ(changes.changed, c.changed) << c.what;
    }
    if (!c.lost) {
      changes.names.erase(std::unique(changes.names.begin(), changes.names.end()), changes.names.end());
      EXPECT_EQ(changes.names, c.names) << c.what;
    }
    EXPECT_EQ(changes.lost, c.lost) << c.what;
    EXPECT_EQ(watch.armed(), fs::exists(dir)) << c.what << ": armed again on the directory now at the path";
  }
}

TEST_P(RecordIndexTest, WatchedFilesAreReadOnceEvenWhenJustWritten) {
  if (!GetParam() || !watchable(dir())) GTEST_SKIP() << "no inotify watch here";
  core::testing::write_file(object("0001"), "one");
  core::testing::write_file(object("0002"), "two");
  EXPECT_EQ(indexed(), (std::vector<std::string>{"0001=one", "0002=two"}));
  EXPECT_EQ(indexed(), (std::vector<std::string>{"0001=one", "0002=two"}));
  EXPECT_EQ(loads_, 2) << "files written just before the first read were read again";
  core::testing::write_file(object("0002"), "2");
  EXPECT_EQ(indexed(), (std::vector<std::string>{"0001=one", "0002=2"}));
  EXPECT_EQ(loads_, 3);
}

// Changes the kernel does not report to the watch: events lost to a full
// queue, a write through a name outside the directory (of a file that had
// that name when it was read), a directory put in place of the watched one.
// Each is still seen by the next call.
TEST_P(RecordIndexTest, SeesChangesTheEventsMiss) {
  struct Case {
    const char* what;
    std::function<void()> before;  // before the object files are read
    std::function<void()> change;
  };
  const fs::path elsewhere = root_.path() / "elsewhere";
  const Case cases[] = {
      {"in place after the queue overflowed", [] {},
       [&] {
         overflow_events(dir());
         rewrite_in_place(object("0001"), 'q');
       }},
      {"through another name", [&] { fs::create_hard_link(object("0002"), elsewhere); },
       [&] { rewrite_in_place(elsewhere, 'l'); }},
      {"directory replaced", [] {},
       [&] {
         fs::rename(dir(), root_.path() / "old");
         fs::create_directories(dir());
         write_whole(object("0001"), "replaced");
         write_whole(object("0005"), "five");
       }},
  };
  for (const Case& c : cases) {
    for (const char* sid : {"0001", "0002", "0003"}) write_whole(object(sid), "aaaa");
    fs::remove(elsewhere);
    c.before();
    ASSERT_EQ(indexed(), on_disk()) << c.what;
    ASSERT_EQ(indexed(), on_disk()) << c.what;
    in_other_process(c.change);
    EXPECT_EQ(indexed(), on_disk()) << c.what;
    fs::remove_all(root_.path() / "old");
  }
}

// A second name made outside the directory after the file was read, and a
// write through it in place: neither reaches the watch. The stat check finds
// it (in the watched directory, the periodic one: waited for here, for at
// most much longer than it ever takes), and from then on the file, now
// known to have two names, is checked on every use.
TEST_P(RecordIndexTest, SeesWritesThroughANameMadeAfterTheRead) {
  const fs::path elsewhere = root_.path() / "elsewhere";
  for (const char* sid : {"0001", "0002"}) write_whole(object(sid), "aaaa");
  ASSERT_EQ(indexed(), on_disk());
  ASSERT_EQ(indexed(), on_disk());
  in_other_process([&] {
    fs::create_hard_link(object("0002"), elsewhere);
    write_whole(elsewhere, "linked");
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (indexed() != on_disk() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(indexed(), on_disk());
  EXPECT_EQ(indexed(), (std::vector<std::string>{"0001=aaaa", "0002=linked"}));
  for (char fill : {'p', 'q', 'r'}) {
    in_other_process([&] { rewrite_in_place(elsewhere, fill); });
    EXPECT_EQ(indexed(), on_disk()) << fill;
  }
}

// A file written while two users read it: once the writer stops, the next
// call gives what the writer wrote last.
TEST_P(RecordIndexTest, SeesTheLastOfWritesRacingWithReads) {
  for (const char* sid : {"0001", "0002"}) write_whole(object(sid), "aaaaaaaa");
  for (int round = 0; round < 20; ++round) {
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      for (int i = 0; !stop || i < 50; ++i) {
        rewrite_in_place(object(i % 2 ? "0001" : "0002"), static_cast<char>('a' + i % 26));
      }
    });
    std::thread reader([&] {
      for (int i = 0; i < 5; ++i) indexed();
    });
    for (int i = 0; i < 5; ++i) indexed();
    reader.join();
    stop = true;
    writer.join();
    ASSERT_EQ(indexed(), on_disk()) << "round " << round;
  }
}

// Lookups by key (here the first letter of the text) agree with the files
// after every change another process makes, whether it moves an entry from
// one key to another, removes it, or writes it through a second name.
TEST_P(RecordIndexTest, LookupsByKeyFollowEveryChange) {
  RecordIndex<std::string> keyed(
      object_dir(dir()),
      [](std::string_view sid, std::string_view text) -> std::optional<std::string> {
        if (text.starts_with("bad")) return std::nullopt;
        return std::string(sid) + "=" + std::string(text);
      },
      GetParam(), [](const std::string& entry) { return entry.substr(5, 1); });
  auto by_key = [&](std::string_view key) {
    std::vector<std::string> texts;
    for (const auto& entry : keyed.entries_with(key)) texts.push_back(*entry);
    return texts;
  };
  auto expected = [&](char key) {
    std::vector<std::string> texts;
    for (const std::string& text : on_disk()) {
      if (text[5] == key) texts.push_back(text);
    }
    return texts;
  };
  const fs::path outside = root_.path() / "outside";
  write_whole(outside, "a");
  ASSERT_EQ(::link(outside.c_str(), object("0009").c_str()), 0);
  std::mt19937 random(11);
  const std::vector<std::string> sids = {"0001", "0002", "0003", "0004"};
  for (int round = 0; round < 50; ++round) {
    for (char key : {'a', 'b', 'c'}) ASSERT_EQ(by_key(std::string(1, key)), expected(key)) << "round " << round;
    const fs::path path = round % 5 == 4 ? outside : object(sids[random() % sids.size()]);
    const std::string text(1 + random() % 3, static_cast<char>('a' + random() % 3));
    switch (fs::exists(path) && path != outside ? random() % 3 : 0) {
      case 0: in_other_process([&] { write_whole(path, text); }); break;
      case 1: in_other_process([&] { rename_over(path, text); }); break;
      case 2: in_other_process([&] { ::unlink(path.c_str()); }); break;
    }
  }
  by_key("a");  // key_from answers as of the last lookup
  char lowest = 'z';
  for (const std::string& text : on_disk()) lowest = std::min(lowest, text[5]);
  EXPECT_EQ(keyed.key_from(""), std::string(1, lowest));
  EXPECT_FALSE(keyed.key_from("d").has_value());
}

// A key and the keys below it: a path's subtree, not its siblings that
// share a prefix, nor keys that sort between them; a key and a name: only
// that pair.
TEST_P(RecordIndexTest, LookupsWithinAKeyAndByNameTakeWhatTheyName) {
  RecordIndex<std::string> keyed(
      object_dir(dir()),
      [](std::string_view, std::string_view text) -> std::optional<std::string> { return std::string(text); },
      GetParam(), [](const std::string& entry) { return entry; });
  const std::vector<std::string> keys = {"a", "a/b", "a/b/c", "a.b", "ab", "a0", "b", "a/"};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    core::testing::write_file(object("000" + std::to_string(i + 1)), keys[i]);
  }
  auto within = [&](std::string_view key) {
    std::vector<std::string> found;
    for (const auto& entry : keyed.entries_within(key, '/')) found.push_back(*entry);
    return found;
  };
  EXPECT_EQ(within("a"), (std::vector<std::string>{"a", "a/", "a/b", "a/b/c"}));
  EXPECT_EQ(within("a/b"), (std::vector<std::string>{"a/b", "a/b/c"}));
  EXPECT_EQ(within("c"), (std::vector<std::string>{}));
  RecordIndex<std::string> named(
      object_dir(dir()),
      [](std::string_view, std::string_view text) -> std::optional<std::string> { return std::string(text); },
      GetParam(), [](const std::string& entry) { return entry.substr(0, 1); },
      [](const std::string& entry) { return entry.substr(1); });
  auto by_name = [&](std::string_view key, std::string_view name) {
    std::vector<std::string> found;
    for (const auto& entry : named.entries_named(key, name)) found.push_back(*entry);
    return found;
  };
  EXPECT_EQ(by_name("a", "/b"), (std::vector<std::string>{"a/b"}));
  EXPECT_EQ(by_name("a", ""), (std::vector<std::string>{"a"}));
  EXPECT_EQ(by_name("a", "b"), (std::vector<std::string>{"ab"}));
  EXPECT_EQ(by_name("b", "/b"), (std::vector<std::string>{}));
  fs::remove(object("0003"));
  EXPECT_EQ(within("a/b"), (std::vector<std::string>{"a/b"}));
}

// A copy kept only from changes_since() (as the search index keeps its
// documents) agrees with the files after every change another process
// makes, rewrites in place within the same timestamp tick included; a
// caller that starts from 0 hears of every object. The copy is made from
// the texts the index's reads were seen with, which are those its entries
// came from.
TEST_P(RecordIndexTest, ChangesNameEverySidThatChangedOrWent) {
  std::map<std::string, std::string> copy;  // sid -> entry text
  std::uint64_t cursor = 0;
  auto follow = [&] {
    std::map<std::string, std::string, std::less<>> seen;
    auto changes = index_.changes_since(cursor, [&](std::string_view sid, const StampedText& file) {
      seen[std::string(sid)] = std::string(sid) + "=" + file.text;
    });
    EXPECT_TRUE(changes.complete);
    cursor = changes.next;
    for (const auto& sid : changes.gone) copy.erase(sid);
    for (const auto& sid : changes.changed) {
      auto entry = index_.entry_of(sid);
      if (entry) {
        EXPECT_EQ(seen[sid], *entry) << sid;
        copy[sid] = seen[sid];
      } else {
        copy.erase(sid);
      }
    }
    std::vector<std::string> texts;
    for (const auto& [sid, text] : copy) texts.push_back(text);
    return texts;
  };
  core::testing::write_file(object("0001"), "one");
  core::testing::write_file(object("0002"), "two");
  EXPECT_EQ(follow(), on_disk());
  std::mt19937 random(5);
  const std::vector<std::string> sids = {"0001", "0002", "0003"};
  for (int round = 0; round < 60; ++round) {
    const fs::path path = object(sids[random() % sids.size()]);
    const char fill = static_cast<char>('a' + random() % 26);
    switch (fs::exists(path) ? random() % 4 : 0) {
      case 0: in_other_process([&] { write_whole(path, std::string(1 + random() % 3, fill)); }); break;
      case 1: in_other_process([&] { rewrite_in_place(path, fill); }); break;
      case 2: in_other_process([&] { rename_over(path, std::string(1 + random() % 3, fill)); }); break;
      case 3: in_other_process([&] { ::unlink(path.c_str()); }); break;
    }
    ASSERT_EQ(follow(), on_disk()) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Checks, RecordIndexTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Watched" : "ListedAndStatted"; });

}  // namespace
}  // namespace quarn
