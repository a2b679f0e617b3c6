// The one translation unit that compiles Asio's implementation.
// A standard header first: Asio picks its aligned allocation from the standard library's
// configuration, and it must pick the same here as in every file that uses it (memory one
// side allocates is freed by the other).
#include <cstddef>

#include <asio/impl/src.hpp>
