/*
 * Prints what became of a changed record: the result goes to out and the note on a changed name to
 * err, so a reader of out does not meet it.
 */
#include "zorvctl/internal/change_report.hpp"

#include <ostream>

namespace zorvctl::internal {

void note_rewrite(const Context& ctx, std::string_view typed, std::string_view stored) {
  if (stored != typed) ctx.err << "zorvctl: \"" << typed << "\" is stored as \"" << stored << "\"\n";
}

void report(const Context& ctx, const nlohmann::json& sent, std::string_view path, std::string_view sid,
            std::string_view verb) {
  if (ctx.json) return ctx.emit(sent);
  ctx.out << verb << ' ' << path << " @" << sid << '\n';
}

}  // namespace zorvctl::internal
