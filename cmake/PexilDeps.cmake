find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)

# Standalone Asio is header-only; build it once as a separately compiled library.
add_library(pexil_asio STATIC ${CMAKE_SOURCE_DIR}/cmake/asio_impl.cpp)
target_compile_definitions(pexil_asio PUBLIC ASIO_SEPARATE_COMPILATION ASIO_NO_DEPRECATED)
# Asio decides ASIO_HAS_STD_ALIGNED_ALLOC from a macro of the standard library's config header,
# so a file that includes Asio before any standard header sees another answer than the rest
# and Asio's allocator then frees with another function than it allocated with. Decide it
# once here and hand the answer to every file that uses Asio.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS "-std=c++23")
check_cxx_source_compiles([[
#include <cstddef>
#include <asio/detail/config.hpp>
#if !defined(ASIO_HAS_STD_ALIGNED_ALLOC)
#error no aligned_alloc
#endif
int main() {}
]] PEXIL_ASIO_ALIGNED_ALLOC)
unset(CMAKE_REQUIRED_FLAGS)
if(PEXIL_ASIO_ALIGNED_ALLOC)
  target_compile_definitions(pexil_asio PUBLIC ASIO_HAS_STD_ALIGNED_ALLOC=1)
else()
  target_compile_definitions(pexil_asio PUBLIC ASIO_DISABLE_STD_ALIGNED_ALLOC=1)
endif()
target_link_libraries(pexil_asio PUBLIC Threads::Threads)

# Asio's TLS stream, compiled once for the targets that make TLS connections of their own.
add_library(pexil_asio_ssl STATIC ${CMAKE_SOURCE_DIR}/cmake/asio_ssl_impl.cpp)
target_link_libraries(pexil_asio_ssl PUBLIC pexil_asio OpenSSL::SSL OpenSSL::Crypto)
