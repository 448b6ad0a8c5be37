#pragma once
// Error-value helpers shared by every subsystem.

#include <expected>
#include <utility>

// TRY(expr): evaluates an expression giving std::expected<T, E>. On error,
// returns std::unexpected(error) from the enclosing function (whose error
// type must be constructible from E); otherwise the expression's value is
// the value of TRY. A GNU statement expression, as in g++ and clang.
#define TRY(expr)                                                  \
  ({                                                               \
    auto&& zorv_try_result_ = (expr);                              \
    if (!zorv_try_result_) {                                       \
      return std::unexpected(std::move(zorv_try_result_).error()); \
    }                                                              \
    std::move(zorv_try_result_).value();                           \
  })

// TRY_MAP(expr, fn): as TRY, but the error is passed through fn first, for
// crossing from one subsystem's error type to another's.
#define TRY_MAP(expr, fn)                                                \
  ({                                                                     \
    auto&& zorv_try_result_ = (expr);                                    \
    if (!zorv_try_result_) {                                             \
      return std::unexpected((fn)(std::move(zorv_try_result_).error())); \
    }                                                                    \
    std::move(zorv_try_result_).value();                                 \
  })
