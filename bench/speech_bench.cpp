// The offline speech engine, each figure beside its yardstick from the same
// run:
//  - recognition of a 10-minute recording (flite's speech, repeated): seconds
//    of audio per CPU second and peak RSS of speech::Recogniser::transcribe
//    (decoding included), beside Debian's pocketsphinx_continuous -infile on
//    the same WAV file with the same model; both are child processes measured
//    by wait4, model loading included;
//  - the memory one more pooled decoder takes;
//  - decoding and resampling a 60-minute Ogg/Opus recording to 16 kHz mono,
//    in CPU seconds against 0.02x its length.
//
//   speech_bench [--quick]    (--quick: 2 and 6 minutes instead of 10 and 60)

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/measure.hpp"
#include "core/unique_fd.hpp"
#include "speech/audio.hpp"
#include "speech/recogniser.hpp"
#include "tests/support/spoken_audio.hpp"

namespace {

namespace fs = std::filesystem;
using core::testing::run_tool;

// Half a minute of speech: the sentences the recording repeats.
const std::vector<std::string> kSentences = {
    "the meeting moved to thursday afternoon because the room was booked",
    "please send the report to the whole team before the end of the week",
    "we need more time to test the new version on older phones",
    "remember to call the doctor and ask about the results",
    "the train was late again so I worked from home this morning",
    "next month we will start the second part of the project",
};

// Test ok before using the figures: all fields keep their defaults if the fork or the wait fails,
// while a child that exits with an error still leaves its CPU time, peak and partial output here.
struct ChildUsage {
  double cpu_seconds = 0;
  double peak_rss_mb = 0;
  std::string output;
  bool ok = false;
};

// Runs argv with stdout into `out_file`, and reports its CPU time and peak RSS.
ChildUsage run_child(const std::vector<std::string>& argv, const fs::path& out_file) {
  ChildUsage usage;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Both descriptors close on exec, but the copies dup2 makes on 1 and 2 do not inherit that
    // flag, so the program starts with just its redirected output and error streams.
    const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // The child leaves through _exit, which neither flushes the stdio buffers copied from the
    // parent nor runs exit handlers. A status of 126 or 127 makes ok false in the parent.
    if (out < 0 || null < 0) ::_exit(126);
    ::dup2(out, 1);
    ::dup2(null, 2);
    // execvp needs an array ended by a null pointer. The entries borrow the strings of argv, which
    // stay alive until the exec replaces this process.
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  rusage ru{};
  // wait4 returns the usage of this one child, where getrusage(RUSAGE_CHILDREN) would mix in the
  // children waited for earlier.
  if (pid < 0 || ::wait4(pid, &status, 0, &ru) != pid) return usage;
  usage.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // User and system time are added: 1.7 s and 0.6 s give 1 + 0 whole seconds plus 1,300,000
  // microseconds, so 2.3.
  usage.cpu_seconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                      static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  // Linux reports ru_maxrss in kilobytes, so 204800 becomes 200 MB.
  usage.peak_rss_mb = static_cast<double>(ru.ru_maxrss) / 1024.0;
  // Read only after the wait, when the child has finished writing. An empty file gives an empty
  // string.
  std::ifstream in(out_file);
  std::ostringstream text;
  text << in.rdbuf();
  usage.output = text.str();
  return usage;
}

// statm counts in pages, and its second field is the resident part: 25,600 pages of 4,096 bytes
// are 100 MB. If the file can't be read the result is 0.
double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Child mode: transcribes the file and prints the text.
int transcribe_mode(const char* path) {
  const core::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  speech::Recogniser recogniser({.max_decoders = 1});
  const auto transcript = recogniser.transcribe(fd.get(), fs::path(path).filename().string());
  if (!transcript) {
    // Under run_child this goes to /dev/null and the parent sees just the exit status; the message
    // shows when the mode is run by hand.
    std::fprintf(stderr, "%s\n", transcript.error().message().c_str());
    return 1;
  }
  for (const auto& segment : transcript->segments) std::printf("%s\n", segment.text.c_str());
  return 0;
}

// Child mode: the resident memory after loading one, two and three decoders.
int memory_mode() {
  speech::Recogniser recogniser({.max_decoders = 3});
  // Holding the leases keeps each decoder in use, so the next acquire() has to supply another one.
  // The limit of three above matches the loop.
  std::vector<speech::DecoderLease> leases;
  // The baseline comes after the recogniser is built but before a decoder is acquired. main()
  // parses the four numbers in this order.
  std::printf("%.1f", resident_mb());
  for (int i = 0; i < 3; ++i) {
    auto lease = recogniser.acquire();
    if (!lease) return 1;
    leases.push_back(std::move(*lease));
    std::printf(" %.1f", resident_mb());
  }
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The child modes come before any setup, so a re-run of this binary makes no recordings and its
  // usage covers just the work asked for.
  if (argc == 3 && std::strcmp(argv[1], "--transcribe") == 0) return transcribe_mode(argv[2]);
  if (argc == 2 && std::strcmp(argv[1], "--decoder-memory") == 0) return memory_mode();
  const bool quick = argc == 2 && std::strcmp(argv[1], "--quick") == 0;
  const int speech_minutes = quick ? 2 : 10;
  const int opus_minutes = quick ? 6 : 60;

  const core::testing::TempDir dir;
  std::vector<fs::path> parts;
  for (std::size_t i = 0; i < kSentences.size(); ++i) {
    parts.push_back(dir.path() / fmt::format("s{}.wav", i));
    core::testing::speak(kSentences[i], parts.back());
  }
  const fs::path block = dir.path() / "block.wav";
  core::testing::join_with_silence(parts, 0.8, block);
  const fs::path speech_wav = dir.path() / "speech.wav";
  // The block loops without end, so -t alone sets the length: 10 minutes become 600 seconds.
  run_tool("ffmpeg -nostdin -v error -y -stream_loop -1 -i '" + block.string() + "' -t " +
           std::to_string(speech_minutes * 60) + " -ac 1 -ar 16000 -c:a pcm_s16le '" + speech_wav.string() + "'");
  const fs::path opus = dir.path() / "long.ogg";
  // Encoded at 48 kHz so that decoding to 16 kHz has to resample, three samples to one.
  run_tool("ffmpeg -nostdin -v error -y -stream_loop -1 -i '" + block.string() + "' -t " +
           std::to_string(opus_minutes * 60) + " -ar 48000 -ac 1 -c:a libopus -b:a 24k '" + opus.string() + "'");

  // The load averages show whether the machine was busy before the measurements began.
  std::printf("load %s\n",
              [] {
                std::ifstream in("/proc/loadavg");
                std::string a, b, c;
                in >> a >> b >> c;
                return a + " " + b + " " + c;
              }()
                  .c_str());

  // Recognition, ours and Debian's program on the same file.
  const double audio_seconds = speech_minutes * 60.0;
  const std::string self = fs::canonical("/proc/self/exe").string();
  // run_child waits for its child, so the two recognisers run one after the other and don't
  // compete for the CPU.
  const ChildUsage ours = run_child({self, "--transcribe", speech_wav.string()}, dir.path() / "ours.txt");
  const std::string model = "/usr/share/pocketsphinx/model/en-us";
  const ChildUsage theirs =
      run_child({"pocketsphinx_continuous", "-infile", speech_wav.string(), "-hmm", model + "/en-us", "-lm",
                 model + "/en-us.lm.bin", "-dict", model + "/cmudict-en-us.dict", "-logfn", "/dev/null"},
                dir.path() / "theirs.txt");
  std::printf("\nrecognition of %d min of speech (16 kHz WAV), model load included\n", speech_minutes);
  std::printf("  %-36s %8s %14s %10s %12s\n", "", "CPU s", "audio s/CPU s", "RTF", "peak RSS MB");
  // For 600 seconds of audio, 120 CPU seconds print as 5.00 audio seconds per CPU second and an
  // RTF of 0.200.
  auto row = [&](const char* name, const ChildUsage& usage) {
    if (!usage.ok) {
      std::printf("  %-36s failed\n", name);
      return;
    }
    std::printf("  %-36s %8.1f %14.2f %10.3f %12.1f\n", name, usage.cpu_seconds, audio_seconds / usage.cpu_seconds,
                usage.cpu_seconds / audio_seconds, usage.peak_rss_mb);
  };
  row("speech::Recogniser::transcribe", ours);
  row("pocketsphinx_continuous -infile", theirs);
  if (ours.ok && theirs.ok) {
    std::printf("  CPU ours / pocketsphinx_continuous: %.2fx (target <= 1.0x); RTF target <= 0.3\n",
                ours.cpu_seconds / theirs.cpu_seconds);
    // The transcripts are compared with each other, not with kSentences, so this measures
    // disagreement and not accuracy.
    std::printf("  words differing between the two transcripts: %.1f %% of %zu\n",
                100 * core::testing::word_error_rate(theirs.output, ours.output),
                core::testing::words_of(theirs.output).size());
  }

  const ChildUsage memory = run_child({self, "--decoder-memory"}, dir.path() / "memory.txt");
  std::istringstream figures(memory.output);
  double before = 0, one = 0, two = 0, three = 0;
  // All four numbers must parse. With 100, 180, 220 and 260 MB, the first decoder costs 80 and
  // each further one (260 - 180) / 2 = 40.
  if (memory.ok && (figures >> before >> one >> two >> three)) {
    std::printf(
        "\ndecoder memory: RSS %.1f MB before, %.1f / %.1f / %.1f MB with 1 / 2 / 3 decoders "
        "(first %.1f MB, each further %.1f MB)\n",
        before, one, two, three, one - before, (three - one) / 2);
  }

  // Decoding and resampling alone.
  const core::UniqueFd fd(::open(opus.c_str(), O_RDONLY | O_CLOEXEC));
  std::uint64_t samples = 0;
  // This runs in the present process, and the callback drops the samples, so storing them adds
  // nothing to the time.
  const zorv_bench::Sample decode = zorv_bench::measure([&] {
    const auto total = speech::decode_pcm16k_stream(
        fd.get(), "long.ogg", {}, {},
        [](std::span<const std::int16_t>) -> std::expected<void, speech::SpeechError> { return {}; });
    // A failed decode shows as 0.0 s of samples, while a full hour at 16 kHz is 57,600,000
    // samples, or 3600.0 s.
    samples = total ? *total : 0;
  });
  const double opus_seconds = opus_minutes * 60.0;
  std::printf(
      "\ndecode + resample of %d min Ogg/Opus (48 kHz, 24 kb/s) to 16 kHz mono: %.2f CPU s, %.2f wall s = "
      "%.4fx its length (target <= 0.02x); %.1f s of samples\n",
      opus_minutes, decode.cpu_ms / 1e3, decode.wall_ms / 1e3, decode.cpu_ms / 1e3 / opus_seconds,
      static_cast<double>(samples) / speech::kSampleRate);
  // The targets are printed for the reader and don't affect the exit status, nor does a failed
  // child.
  return 0;
}
