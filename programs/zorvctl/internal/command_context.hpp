#pragma once
// What every command gets: the client, the output streams and how to write.

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zorvctl/internal/client.hpp"

namespace zorvctl::internal {

struct Context {
  Client client;
  std::ostream& out;
  std::ostream& err;
  std::istream& in;
  bool json = false;        // --json: one JSON value on out
  bool color = false;       // out is a terminal and colour is not turned off
  bool stdout_tty = false;  // a person reads the output (headers)
  bool stdin_tty = false;   // confirmations can be asked
  bool stderr_tty = false;  // the spinner can be drawn

  // The value as one line of JSON (with --json).
  void emit(const nlohmann::json& value) const;
  // `text` in the ANSI colour `code` ("1;34" …) when colour is on.
  std::string paint(std::string_view text, std::string_view code) const;
  // Asks "question [y/N] " on err and reads a line; true for y or yes.
  bool confirm(std::string_view question) const;
};

// "1 folder", "2 folders": n and the word, plural unless n is 1.
std::string plural(std::size_t n, std::string_view word);

}  // namespace zorvctl::internal
