#pragma once
// The value-or-error type behind Result and Status: the standard library's std::expected, or,
// where the library has none usable by the compiler (clang 14 with GCC 12's library, which the
// fuzzing build uses), tl::expected, which offers the same operations.

#include <version>

#if defined(__cpp_lib_expected)
#include <expected>
namespace goutils::detail {
template <class T, class E>
using Expected = std::expected<T, E>;
template <class E>
using Unexpected = std::unexpected<E>;
}  // namespace goutils::detail
#else
#include <tl/expected.hpp>
namespace goutils::detail {
template <class T, class E>
using Expected = tl::expected<T, E>;
template <class E>
using Unexpected = tl::unexpected<E>;
}  // namespace goutils::detail
#endif
