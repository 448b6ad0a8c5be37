#pragma once
// A fake OpenAI-compatible provider for tests (chat completions and audio
// transcriptions): an HTTP/1.1 server on 127.0.0.1 (ephemeral port) run by
// its own thread, taking bodies of up to 64 MiB. It answers every request
// with the next scripted reply (or the default reply once the script is used
// up) and records what it received.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace zorv_test {

struct FakeReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  bool gzip = false;                   // send the body gzip-encoded
  std::chrono::milliseconds delay{0};  // wait this long before answering
};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in arrival order
  std::string body;

  // The value of the first header of that (lower-case) name; empty when absent.
  std::string header(std::string_view name) const;
};

// One part of a multipart/form-data body.
struct FormField {
  std::string name;
  std::string filename;      // empty for a plain field
  std::string content_type;  // of a file part
  std::string data;
};

// The parts of a multipart/form-data request, in order; empty when the
// request is not one (or its body does not parse).
std::vector<FormField> form_fields(const RecordedRequest& request);
// The first part of that name; null when absent.
const FormField* find_field(const std::vector<FormField>& fields, std::string_view name);

class FakeProvider {
 public:
  // Starts listening and serving; the default reply is a 200 completion
  // whose content is "ok".
  FakeProvider();
  // Stops the server thread and joins it; open connections are dropped.
  ~FakeProvider();
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  // "http://127.0.0.1:<port>/v1": what a base URL override points at.
  std::string base_url() const;
  std::uint16_t port() const { return port_; }

  // Appends a reply to the script. Thread-safe.
  void push(FakeReply reply);
  // The reply given when the script is empty. Thread-safe.
  void set_default(FakeReply reply);
  // Every request received so far, in arrival order. Thread-safe.
  std::vector<RecordedRequest> requests() const;

  // A 200 reply carrying a well-formed completion.
  static FakeReply completion(std::string_view content);
  // A 200 verbose_json transcription: language "english", a duration, one
  // segment per (start, end, text) and the text, the segments' texts joined
  // as they are (whisper starts each with a space).
  struct SegmentText {
    double start;
    double end;
    std::string text;
  };
  static FakeReply transcription(const std::vector<SegmentText>& segments, double duration = 5.0);
  // A well-formed completion body with the given message members (JSON text
  // of the message object's inside, e.g. "\"content\": \"hi\"") and usage
  // object (JSON text, or empty for none).
  static std::string completion_body(std::string_view message_members, std::string_view usage = "");

  // Called by the server thread.
  FakeReply next_reply(RecordedRequest request);

 private:
  struct Server;

  mutable std::mutex mutex_;
  std::deque<FakeReply> script_;           // guarded by mutex_
  FakeReply default_reply_;                // guarded by mutex_
  std::vector<RecordedRequest> received_;  // guarded by mutex_
  std::uint16_t port_ = 0;
  std::unique_ptr<Server> server_;  // owns the io_context and its thread
};

// The four providers' key and base-URL variables and the local whisper
// server's (ZORV_WHISPER_BASE_URL, ZORV_WHISPER_MODEL), set for the life of
// the object: all ten are cleared, then the given ones are set; the previous
// values come back on destruction. Not thread-safe (setenv), like any test
// that changes the environment.
class ProviderEnv {
 public:
  explicit ProviderEnv(std::vector<std::pair<std::string, std::string>> values = {});
  ~ProviderEnv();
  ProviderEnv(const ProviderEnv&) = delete;
  ProviderEnv& operator=(const ProviderEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The body as a gzip member made of stored (uncompressed) deflate blocks.
std::string gzip_stored(std::string_view body);

}  // namespace zorv_test
