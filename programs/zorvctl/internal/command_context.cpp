/*
 * Writes to and reads from the streams a Context refers to, which must outlive it.
 */
#include "zorvctl/internal/command_context.hpp"

#include <istream>
#include <ostream>

namespace zorvctl::internal {

void Context::emit(const nlohmann::json& value) const {
  // Text that is not UTF-8 gets replacement characters; by default dump() would throw.
  out << value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
}

std::string Context::paint(std::string_view text, std::string_view code) const {
  if (!color) return std::string(text);
  return "\x1b[" + std::string(code) + "m" + std::string(text) + "\x1b[0m";
}

bool Context::confirm(std::string_view question) const {
  err << question << " [y/N] " << std::flush;
  std::string answer;
  // End of input counts as no, as does an empty line.
  if (!std::getline(in, answer)) return false;
  return answer == "y" || answer == "Y" || answer == "yes";
}

std::string plural(std::size_t n, std::string_view word) {
  return std::to_string(n) + " " + std::string(word) + (n == 1 ? "" : "s");
}

}  // namespace zorvctl::internal
