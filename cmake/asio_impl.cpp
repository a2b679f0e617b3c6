// The one translation unit that compiles Asio's implementation. Asio's configuration that
// depends on the standard library is fixed for every file by CMake (see PexilDeps.cmake).
#include <asio/impl/src.hpp>
