#include "zorv_voice_server/startup.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <nghttp2/nghttp2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "core/log/journal.hpp"
#include "core/log/log.hpp"
#include "core/log/setup.hpp"
#include "core/result.hpp"
#include "core/socket_path.hpp"
#include "core/utf8.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "voice_rpc/service_state.hpp"
#include "voice_rpc/voice_rpc.hpp"
#include "zorv_voice_server/internal/blocking_pool.hpp"
#include "zorv_voice_server/internal/fatal.hpp"
#include "zorv_voice_server/internal/listener.hpp"
#include "zorv_voice_server/internal/router.hpp"
#include "zorv_voice_server/internal/runtime.hpp"
#include "zorv_voice_server/internal/server_context.hpp"
#include "zorv_voice_server/internal/server_error.hpp"
#include "zorv_voice_server/internal/systemd.hpp"

namespace zorv_voice_server {
namespace {

namespace fs = std::filesystem;
using internal::BlockingPool;
using internal::bound_path;
using internal::claim_socket_path;
using internal::fatal;
using internal::Lane;
using internal::listen_on;
using internal::MemoryBudget;
using internal::notify;
using internal::passed_listener;
using internal::Router;
using internal::RpcHandler;
using internal::RpcWork;
using internal::Runtime;
using internal::serve_until_signal;
using internal::ServerContext;
using internal::ServerError;

void set_heap_thresholds() {
  ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

// Closed standard descriptors are reopened on /dev/null, so that no file
// the service opens later lands on 0, 1 or 2; a write to a connection
// the client has closed fails with EPIPE instead of ending the process.
void prepare_process() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
  }
  std::signal(SIGPIPE, SIG_IGN);
  set_heap_thresholds();
}

unsigned worker_count() { return std::max(1u, std::thread::hardware_concurrency()); }

// The response text for what reading a body gave: the text itself, or the
// answer of the call after it ran.
std::string respond(const voice_rpc::ServiceState& state, std::variant<std::string, jsonrpc::Call> read,
                    const std::atomic<bool>* hung_up) {
  if (auto* call = std::get_if<jsonrpc::Call>(&read)) {
    return jsonrpc::answer(*call, voice_rpc::dispatch(state, *call, hung_up));
  }
  return std::get<std::string>(std::move(read));
}

RpcHandler rpc_handler(std::shared_ptr<voice_rpc::ServiceState> state) {
  return [state = std::move(state)](std::string body) -> std::variant<std::string, RpcWork> {
    if (body.size() > kInlineEnvelopeBytes) {
      return RpcWork{[state, body = std::move(body)](const std::atomic<bool>* hung_up) {
        return respond(*state, voice_rpc::read(*state, body), hung_up);
      }};
    }
    auto read = voice_rpc::read(*state, body);
    if (auto* text = std::get_if<std::string>(&read)) return std::move(*text);
    const Lane lane = voice_rpc::is_slow(*state, std::get<jsonrpc::Call>(read)) ? Lane::Slow : Lane::Quick;
    return RpcWork{[state, read = std::move(read)](const std::atomic<bool>* hung_up) mutable {
                     return respond(*state, std::move(read), hung_up);
                   },
                   lane};
  };
}

// TestHooks::rpc_delay: the call goes to the pool and sleeps there first.
RpcHandler with_test_delay(RpcHandler rpc, std::chrono::milliseconds delay) {
  if (delay <= std::chrono::milliseconds(0)) return rpc;
  return [rpc = std::move(rpc), delay](std::string body) -> std::variant<std::string, RpcWork> {
    auto started = rpc(std::move(body));
    auto* work = std::get_if<RpcWork>(&started);
    Lane lane = work != nullptr ? work->lane : Lane::Quick;
    return RpcWork{[started = std::move(started), delay](const std::atomic<bool>* hung_up) mutable {
                     std::this_thread::sleep_for(delay);
                     if (auto* text = std::get_if<std::string>(&started)) return std::move(*text);
                     return std::get<RpcWork>(started).job(hung_up);
                   },
                   lane};
  };
}

ServerError open_failure(const voice_rpc::OpenError& error) {
  switch (error.kind) {
    case voice_rpc::OpenError::Kind::DataDir: return {ServerError::Kind::DataDir, error.message()};
    case voice_rpc::OpenError::Kind::Schema: return {ServerError::Kind::Schema, error.message()};
    case voice_rpc::OpenError::Kind::Store: break;
  }
  return {ServerError::Kind::Store, error.message()};
}

// Start-up steps from the data directory on, the serving loop and the
// shutdown. Returns once the first SIGINT or SIGTERM has been handled and
// the workers have stopped.
std::expected<void, ServerError> serve(Runtime& runtime, const TestHooks& hooks) {
  std::shared_ptr<voice_rpc::ServiceState> state = TRY_MAP(voice_rpc::open_service(), open_failure);

  fs::path socket = core::default_socket_path();
  // A socket passed by systemd is served as it is and left to systemd at the
  // stop; otherwise this process claims the path (one instance per socket).
  std::optional<core::UniqueFd> passed = TRY(passed_listener());
  core::UniqueFd instance_lock;
  if (passed) {
    socket = bound_path(passed->get());
  } else {
    instance_lock = TRY(claim_socket_path(socket));
  }
  core::UniqueFd listening = passed ? std::move(*passed) : TRY(listen_on(socket));
  [[maybe_unused]] auto log = core::log::get("zorv_voice_server");
  SPDLOG_LOGGER_INFO(log, "zorv_voice_server listening on {}", socket.string());
  {
    const ServerLimits& limits = hooks.limits;
    MemoryBudget memory(limits.process_body_bytes, limits.trim_after_bytes);
    BlockingPool pool(limits.pool);
    Router router(with_test_delay(rpc_handler(state), hooks.rpc_delay), state->interface_document);
    ServerContext context{router, pool, memory, limits};
    serve_until_signal(runtime, std::move(listening), context,
                       [&socket] { notify("READY=1\nSTATUS=Serving on " + socket.string()); });
    notify("STOPPING=1\nSTATUS=Stopping");
    if (!passed) ::unlink(socket.c_str());
    SPDLOG_LOGGER_INFO(log, "zorv_voice_server stopped");
    // The workers stop first, then the pool (a call that still runs ends and
    // posts its answer to a stopped worker), then the connections go, giving
    // their queues and bytes back to the pool and the budget.
    runtime.stop();
    pool.shutdown();
    runtime.close_connections();
  }
  return {};
}

// nghttp2's debug output (produced only by debug builds of the library)
// goes to the facility under the target "nghttp2".
void on_nghttp2_debug(const char* format, va_list args) {
  core::log::library_vprintf("nghttp2", core::log::Level::debug, format, args);
}

// Log events go to the console and, through the writer thread, to the log
// file until the returned guard is released.
core::log::LoggingGuard start_logging() {
  std::optional<std::string> filter = core::utf8_env("SPDLOG_LEVEL");
  auto guard = core::log::init("zorv.voice.server", core::log::log_dir(), filter ? filter->c_str() : nullptr);
  if (!guard) fatal(guard.error().message());
  nghttp2_set_debug_vprintf_callback(on_nghttp2_debug);
  return std::move(*guard);
}

}  // namespace

int run(TestHooks hooks) {
  prepare_process();
  std::unique_ptr<Runtime> runtime = Runtime::start(worker_count());
  if (!runtime) fatal("Failed building the Runtime");  // fixed text
  core::log::LoggingGuard logging = start_logging();
  auto served = serve(*runtime, hooks);
  if (!served) {
    const std::string text = core::log::prefix_lines(core::log::stderr_prefix(core::log::Level::err),
                                                     "Error: " + served.error().message() + "\n");
    std::fputs(text.c_str(), stderr);
    return 1;
  }
  return 0;
}

}  // namespace zorv_voice_server
