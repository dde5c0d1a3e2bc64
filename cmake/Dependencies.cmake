# Every external library the project uses, gathered in one interface target.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
find_package(TBB REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
# The sound server's client library: linked into the platform layer alone (CMakeLists.txt).
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)

add_library(qvn_deps INTERFACE)
target_compile_definitions(qvn_deps INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED SPDLOG_FMT_EXTERNAL)
target_link_libraries(qvn_deps INTERFACE
  nlohmann_json::nlohmann_json spdlog::spdlog fmt::fmt ZLIB::ZLIB CURL::libcurl TBB::tbb
  PkgConfig::SODIUM PkgConfig::GNUTLS PkgConfig::NGTCP2 PkgConfig::PCRE2 PkgConfig::BROTLI
  PkgConfig::PNG PkgConfig::QRENCODE PkgConfig::LIBZIP Threads::Threads)
