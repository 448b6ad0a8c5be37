/*
 * Sends a batch of HTTP requests to the service over its Unix socket, each on its own connection,
 * and waits for all of them under one deadline. The connections run concurrently on a single
 * thread inside io_context::run. Each records its own error and counts down a shared total; the
 * last to finish cancels the timers, which lets run return. Only then are the outcomes examined,
 * giving either all the replies in request order or one error.
 */
#include "zorvctl/internal/http_exchange.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <memory>

namespace zorvctl::internal {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Local = asio::local::stream_protocol;
using Clock = std::chrono::steady_clock;

// Large enough for list_all_topics of a big tree, still a bound.
constexpr std::uint64_t kBodyLimit = std::uint64_t{1} << 30;

// One request on its own connection. Owned by exchange(); the handlers run
// inside its io_context::run and never outlive it.
struct Slot {
  explicit Slot(asio::io_context& io) : socket(io) {}
  Local::socket socket;
  http::request<http::string_body> request;
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  boost::system::error_code error;
  // The phase in progress, moved on before the next operation starts, so a failure message names
  // the operation that failed.
  const char* step = "connect";
};

http::request<http::string_body> build(const HttpRequest& in) {
  http::request<http::string_body> request{in.post ? http::verb::post : http::verb::get, in.target, 11};
  request.set(http::field::host, "localhost");
  request.set(http::field::user_agent, "zorvctl");
  if (in.post) request.set(http::field::content_type, "application/json");
  request.body() = in.body;
  // Sets Content-Length from the body, so it has to come after the body is assigned.
  request.prepare_payload();
  return request;
}

// Connect, write, read; `done` is called once, whatever the outcome.
void run_slot(Slot& slot, const Local::endpoint& endpoint, std::function<void()> done) {
  // Handlers hold the slot by reference but copy done, because run_slot returns long before they
  // run.
  slot.socket.async_connect(endpoint, [&slot, done](boost::system::error_code error) {
    if (error) {
      slot.error = error;
      return done();
    }
    slot.step = "send";
    http::async_write(slot.socket, slot.request, [&slot, done](boost::system::error_code error, std::size_t) {
      if (error) {
        slot.error = error;
        return done();
      }
      slot.step = "read";
      http::async_read(slot.socket, slot.buffer, slot.parser,
                       [&slot, done](boost::system::error_code error, std::size_t) {
                         slot.error = error;
                         done();
                       });
    });
  });
}

// Whether the package's systemd user unit is installed.
bool installed_as_unit() {
  // With an error_code, exists reports a failed lookup as false instead of throwing.
  std::error_code ignored;
  return std::filesystem::exists("/usr/lib/systemd/user/zorv-voice.service", ignored) ||
         std::filesystem::exists("/lib/systemd/user/zorv-voice.service", ignored);
}

// Calls on_tick every 100 ms until `remaining` reaches 0.
void arm_ticks(asio::steady_timer& timer, const WaitOptions& wait, Clock::time_point start,
               const std::size_t& remaining) {
  timer.expires_after(std::chrono::milliseconds(100));
  timer.async_wait([&timer, &wait, start, &remaining](boost::system::error_code error) {
    // Cancelling gives an error here, but a handler already queued at that moment arrives without
    // one; the count stops that one from ticking again.
    if (error || remaining == 0) return;
    wait.on_tick(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
    arm_ticks(timer, wait, start, remaining);
  });
}

}  // namespace

Result<std::vector<HttpReply>> exchange(const std::filesystem::path& socket, const std::vector<HttpRequest>& requests,
                                        const WaitOptions& wait) {
  // Declared first so that it is destroyed last: the sockets and timers below belong to it.
  asio::io_context io;
  // Pointers keep each slot at a fixed address while the vector grows, as pending handlers refer
  // to it.
  std::vector<std::unique_ptr<Slot>> slots;
  std::size_t remaining = requests.size();
  bool timed_out = false;
  asio::steady_timer deadline(io), ticks(io);
  auto done = [&] {
    // requests must not be empty, since only a finishing slot brings the count to 0 and cancels
    // the timers.
    if (--remaining == 0) {
      deadline.cancel();
      ticks.cancel();
    }
  };
  const Local::endpoint endpoint(socket.string());
  for (const HttpRequest& request : requests) {
    slots.push_back(std::make_unique<Slot>(io));
    slots.back()->request = build(request);
    slots.back()->parser.body_limit(kBodyLimit);
    // This only queues work. No handler runs before io.run, so done cannot cancel the timers
    // before they are armed.
    run_slot(*slots.back(), endpoint, done);
  }
  deadline.expires_after(wait.limit);
  deadline.async_wait([&](boost::system::error_code error) {
    if (error) return;
    timed_out = true;
    // Closing a socket makes its pending operation end with an error, so each unfinished slot
    // still calls done and run can return.
    for (auto& slot : slots) slot->socket.close(error);
  });
  if (wait.on_tick) arm_ticks(ticks, wait, Clock::now(), remaining);
  io.run();
  // Checked before the slots, whose errors after a timeout would only say that the operation was
  // aborted. The division drops fractions: a count of 1500 is shown as 1 s.
  if (timed_out) {
    return fail(Exit::Unreachable, "no answer from the service at " + socket.string() + " within " +
                                       std::to_string(wait.limit.count() / 1000) + " s");
  }
  std::vector<HttpReply> replies;
  for (auto& slot : slots) {
    // The first failed request in order decides the message, and replies already gathered are
    // dropped. An HTTP error status is no failure here; it is passed on in the reply.
    if (slot->error) {
      return fail(Exit::Unreachable, unreachable_text(socket, std::string(slot->step) + ": " + slot->error.message(),
                                                      installed_as_unit()));
    }
    auto response = slot->parser.release();
    replies.push_back({response.result_int(), std::move(response.body())});
  }
  return replies;
}

// Depends only on its arguments, with the unit lookup left to the caller, so both wordings can be
// produced on any machine.
std::string unreachable_text(const std::filesystem::path& socket, const std::string& detail, bool unit_installed) {
  std::string text = "cannot reach the service at " + socket.string() + " (" + detail + "); ";
  if (unit_installed) {
    text += "see systemctl --user status zorv-voice (the service of the system: systemctl status zorv-voice)";
  } else {
    text += "start it with zorv_voice_server (./dev run in the source tree)";
  }
  return text + " or name its socket with --socket";
}

}  // namespace zorvctl::internal
