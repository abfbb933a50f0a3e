# Third-party libraries, all from Debian packages (scripts/setup.sh installs them).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(ICU 72 REQUIRED COMPONENTS uc i18n data)

pkg_check_modules(sodium REQUIRED IMPORTED_TARGET GLOBAL libsodium)
pkg_check_modules(b2 REQUIRED IMPORTED_TARGET GLOBAL libb2)
pkg_check_modules(crypto REQUIRED IMPORTED_TARGET GLOBAL libcrypto>=3.0)
pkg_check_modules(mnl REQUIRED IMPORTED_TARGET GLOBAL libmnl)
pkg_check_modules(cares REQUIRED IMPORTED_TARGET GLOBAL libcares)
pkg_check_modules(systemd REQUIRED IMPORTED_TARGET GLOBAL libsystemd)
pkg_check_modules(secret REQUIRED IMPORTED_TARGET GLOBAL libsecret-1)

# Standalone Asio is header-only.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(tulvo_asio INTERFACE)
add_library(tulvo::asio ALIAS tulvo_asio)
target_include_directories(tulvo_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
# ASIO_DISABLE_STD_ALIGNED_ALLOC: Asio picks aligned_alloc/free or operator new/delete for its
# recycled allocations by whether a libstdc++ header came first, which differs between
# translation units; one choice everywhere keeps allocation and release matched.
target_compile_definitions(tulvo_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC)
# Asio looks for <experimental/coroutine> under clang; clang 14 with libstdc++ has C++20 <coroutine>.
# Clang 14's -fsanitize=function cannot emit its check on split coroutine bodies ("Cannot
# represent a difference across sections"), so it stays off where coroutines are used.
target_compile_definitions(tulvo_asio INTERFACE $<$<CXX_COMPILER_ID:Clang>:ASIO_HAS_CO_AWAIT=1>)
target_compile_options(tulvo_asio INTERFACE $<$<CXX_COMPILER_ID:Clang>:-fno-sanitize=function>)
target_link_libraries(tulvo_asio INTERFACE Threads::Threads)

if(NOT TULVO_FUZZ)
  find_package(GTest REQUIRED)
  find_package(benchmark QUIET)
endif()

if(TULVO_BUILD_APP AND NOT TULVO_FUZZ)
  find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Svg DBus Network Test)
  find_package(QCoro6 REQUIRED COMPONENTS Core)
endif()
