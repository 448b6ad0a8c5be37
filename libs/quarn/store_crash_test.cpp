// A writer process killed at a random moment must leave only whole object
// files and a counter that covers every sid in use.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "quarn/store.hpp"
#include "tests/support/store_record.hpp"
#include "tests/support/temp_dir.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using core::testing::read_file;
using core::testing::TempDir;
using testing::Note;

// A note that shows whether it was read back whole: its title is one
// letter repeated size times.
Note checkable_note(std::uint64_t n, Sid sid = {}) {
  const std::size_t size = 200 + (n * 997) % 6000;
  return Note{.sid = sid, .title = std::string(size, static_cast<char>('a' + n % 26)), .size = size};
}

bool is_whole(const Note& note) {
  return note.title.size() == note.size &&
         std::all_of(note.title.begin(), note.title.end(), [&](char c) { return c == note.title.front(); });
}

// The child's work until it is killed: new notes, and rewrites of earlier
// ones. Writes one byte to ready_fd after its first object. Exits (status
// 1) only on a failure.
[[noreturn]] void write_forever(const fs::path& root, int ready_fd) {
  auto store = Store<Note>::open(root.string());
  if (!store) ::_exit(1);
  for (std::uint64_t n = 0;; ++n) {
    Note note = checkable_note(n);
    if (!store->set(note)) ::_exit(1);
    if (n == 0 && ::write(ready_fd, "r", 1) != 1) ::_exit(1);
    Note again = checkable_note(n + 7, Sid{1 + n / 2, 4});
    if (!store->set(again)) ::_exit(1);
  }
}

// Every object file reads back whole, and the counter lies above every sid.
void expect_consistent(const fs::path& root) {
  auto store = Store<Note>::open(root.string());
  ASSERT_TRUE(store.has_value()) << store.error().message();
  const std::string counter_text = read_file(root / ".meta" / "0");
  ASSERT_FALSE(counter_text.empty());
  ASSERT_EQ(counter_text.find_first_not_of("0123456789"), std::string::npos) << counter_text;
  const std::uint64_t counter = std::stoull(counter_text);
  for (const std::string& sid : store->list()) {
    auto note = store->get(sid);
    ASSERT_TRUE(note.has_value()) << sid << ": " << note.error().message();
    EXPECT_TRUE(is_whole(*note)) << sid;
    EXPECT_LE(parse_sid(sid)->value, counter) << sid;
  }
}

TEST(StoreCrash, KilledWriterLeavesWholeObjectsAndAValidCounter) {
  TempDir dir;
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_us(0, 60000);
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (int round = 0; round < 10; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) write_forever(dir.path(), ready[1]);
    ::close(ready[1]);
    char byte = 0;
    const bool started = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (started) ::usleep(static_cast<useconds_t>(delay_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself in round " << round;
    expect_consistent(dir.path());
  }
  auto store = Store<Note>::open(dir.path().string());
  ASSERT_TRUE(store.has_value());
  EXPECT_FALSE(store->list().empty());
}

}  // namespace
}  // namespace quarn
