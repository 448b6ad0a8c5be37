/*
 * Reads the first bytes of an accepted socket and compares them with the HTTP/2 preface after each
 * read. A mismatch starts an HTTP/1 session, a full match an HTTP/2 session, and a partial match
 * reads on. The session receives the socket with the bytes already read, so nothing is lost to the
 * sniffing. Pending handlers hold shared pointers to the sniffer, which goes away once its read
 * and its deadline have ended.
 */
#include "zorv_voice_server/internal/connection.hpp"

#include <boost/beast/core/flat_buffer.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include "zorv_voice_server/internal/deadline.hpp"
#include "zorv_voice_server/internal/http1_session.hpp"
#include "zorv_voice_server/internal/http2_session.hpp"

namespace zorv_voice_server::internal {
namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Reads until the bytes so far either are the whole preface or stop
// matching it, then hands the connection and the bytes to a session.
class ProtocolSniffer : public std::enable_shared_from_this<ProtocolSniffer> {
 public:
  ProtocolSniffer(UnixSocket socket, const ServerContext& context)
      : socket_(std::move(socket)), context_(context), deadline_(socket_.get_executor()) {}

  void read() {
    auto timeout = buffer_.size() == 0 ? context_.limits.idle_timeout : context_.limits.header_timeout;
    deadline_.set(Deadline::Clock::now() + timeout, shared_from_this(), &ProtocolSniffer::on_deadline);
    socket_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](boost::system::error_code error, std::size_t length) {
                              // Cancelling also drops the reference the timer wait holds, which
                              // would otherwise keep the sniffer until expiry.
                              if (error) return self->deadline_.cancel();  // closed before a request
                              self->buffer_.commit(length);
                              self->choose();
                            });
  }

  // Closing the socket ends the pending read with an error.
  void on_deadline() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  std::string_view received() const {
    auto data = buffer_.cdata();
    return {static_cast<const char*>(data.data()), data.size()};
  }

  void choose() {
    std::string_view bytes = received();
    // Only the common length is compared: "P" alone still matches and reads on, "PO" differs from
    // "PR" and goes to HTTP/1, and 24 matching bytes complete the preface.
    std::size_t compared = std::min(bytes.size(), kPreface.size());
    if (bytes.substr(0, compared) != kPreface.substr(0, compared)) {
      deadline_.cancel();
      std::make_shared<Http1Session>(std::move(socket_), std::move(buffer_), context_)->start();
    } else if (compared == kPreface.size()) {
      deadline_.cancel();
      // The bytes are copied because the view points into this sniffer's buffer.
      std::make_shared<Http2Session>(std::move(socket_), std::string(bytes), context_)->start();
    } else {
      read();
    }
  }

  UnixSocket socket_;
  boost::beast::flat_buffer buffer_;
  const ServerContext& context_;
  Deadline deadline_;
};

}  // namespace

void serve_connection(UnixSocket socket, const ServerContext& context) {
  std::make_shared<ProtocolSniffer>(std::move(socket), context)->read();
}

}  // namespace zorv_voice_server::internal
