#include "zorvctl/internal/change_report.hpp"

#include <ostream>

#include "zorvctl/internal/catalog.hpp"

namespace zorvctl::internal {

using nlohmann::json;

void note_rewrite(const Context& ctx, std::string_view typed, const json& record) {
  const std::string stored = record.value("name", "");
  if (stored != typed) ctx.err << "zorvctl: \"" << typed << "\" is stored as \"" << stored << "\"\n";
}

void report(const Context& ctx, const json& record, const std::string& verb) {
  if (ctx.json) return ctx.emit(record);
  ctx.out << verb << ' ' << join_path(record.value("parent_path", ""), record.value("name", "")) << " @"
          << record.value("sid", "") << '\n';
}

}  // namespace zorvctl::internal
