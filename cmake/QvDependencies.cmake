# Every third-party library comes from Debian's packages (scripts/install-deps).
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(date REQUIRED)
find_package(TBB REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(CURL REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(ONIG REQUIRED IMPORTED_TARGET oniguruma)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(DEFLATE REQUIRED IMPORTED_TARGET libdeflate)
find_library(QV_ROARING_LIB roaring REQUIRED)
find_path(QV_ROARING_INCLUDE roaring/roaring.h REQUIRED)
add_library(qv_roaring INTERFACE)
target_link_libraries(qv_roaring INTERFACE ${QV_ROARING_LIB})
target_include_directories(qv_roaring SYSTEM INTERFACE ${QV_ROARING_INCLUDE})

set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "Python used for the module and pytest")
find_package(Python3 REQUIRED COMPONENTS Interpreter Development.Module)

# BLAKE3: Debian ships the official C sources inside the Rust crate package; we
# compile them from there into a static library rather than vendoring them.
file(GLOB QV_BLAKE3_DIRS /usr/share/cargo/registry/blake3-*/c)
list(SORT QV_BLAKE3_DIRS)
list(POP_BACK QV_BLAKE3_DIRS QV_BLAKE3_DIR)
if(NOT QV_BLAKE3_DIR OR NOT EXISTS ${QV_BLAKE3_DIR}/blake3.h)
  message(FATAL_ERROR "BLAKE3 C sources not found; run scripts/install-deps")
endif()
add_library(qv_blake3 STATIC
  ${QV_BLAKE3_DIR}/blake3.c
  ${QV_BLAKE3_DIR}/blake3_dispatch.c
  ${QV_BLAKE3_DIR}/blake3_portable.c
  ${QV_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
  ${QV_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${QV_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
  ${QV_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(qv_blake3 SYSTEM PUBLIC ${QV_BLAKE3_DIR})
set_target_properties(qv_blake3 PROPERTIES C_VISIBILITY_PRESET hidden)

find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
