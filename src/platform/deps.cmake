# Libraries of the platform layer's Linux implementations.
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
target_link_libraries(pexil_platform PRIVATE PkgConfig::LIBSECRET)
pkg_check_modules(PLATFORM_GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
target_link_libraries(pexil_platform PRIVATE PkgConfig::PLATFORM_GTK)
