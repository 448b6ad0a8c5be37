// The text form of StoreConfig. toml++ throws, so every call into it stays in
// parse_config, which turns its exceptions into error values.

#include <fmt/format.h>

#include <toml++/toml.h>

#include <limits>
#include <optional>

#include "quarn/allocation.hpp"

namespace quarn {
namespace {

// A required unsigned integer key no larger than max.
std::expected<std::uint64_t, std::string> read_unsigned(const toml::table& table, std::string_view key,
                                                        std::uint64_t max, std::string_view type_name) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return std::unexpected(fmt::format("missing field `{}`", key));
  const std::optional<std::int64_t> value = node->value_exact<std::int64_t>();
  // value_exact converts nothing, so a float such as 2.0 or a quoted "2" is refused here as the
  // wrong type instead of being turned into an integer.
  if (!node->is_integer() || !value) {
    return std::unexpected(fmt::format("invalid type for field `{}`: expected {}", key, type_name));
  }
  // The sign is tested before the cast because a negative number would wrap: -1 becomes
  // 18446744073709551615. For num_contributors, 65535 passes and 65536 is refused.
  if (*value < 0 || static_cast<std::uint64_t>(*value) > max) {
    return std::unexpected(fmt::format("invalid value for field `{}`: {}, expected {}", key, *value, type_name));
  }
  return static_cast<std::uint64_t>(*value);
}

}  // namespace

std::string config_text(const StoreConfig& config) {
  return fmt::format("num_contributors = {}\nmin_length = {}\n", config.num_contributors, config.min_length);
}

std::expected<StoreConfig, std::string> parse_config(std::string_view text) {
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& error) {
    // parse_error derives from std::exception, so its handler has to come first; otherwise the
    // line and column would be lost from the message.
    const auto& begin = error.source().begin;
    return std::unexpected(fmt::format("{} at line {} column {}", error.description(), begin.line, begin.column));
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  // The 16-bit limit is what makes the narrowing cast in the return lossless.
  auto contributors = read_unsigned(table, "num_contributors", std::numeric_limits<std::uint16_t>::max(), "u16");
  if (!contributors) return std::unexpected(contributors.error());
  // TOML integers are read as signed 64-bit, so this limit is the largest one that can arrive and
  // only a negative number fails the range check.
  auto min_length = read_unsigned(table, "min_length", std::numeric_limits<std::int64_t>::max(), "u64");
  if (!min_length) return std::unexpected(min_length.error());
  return StoreConfig{static_cast<std::uint16_t>(*contributors), *min_length};
}

}  // namespace quarn
