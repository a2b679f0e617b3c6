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
target_link_libraries(pexil_asio PUBLIC Threads::Threads)
