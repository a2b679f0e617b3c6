// The one translation unit that compiles Asio's TLS stream (see PexilDeps.cmake).
#include <asio/ssl/impl/src.hpp>
