# External libraries, all from Debian bookworm packages (see tools/packages.txt).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(absl REQUIRED)
find_package(nanopb CONFIG REQUIRED)
find_package(nlohmann_json 3 REQUIRED)

# The nanopb runtime, as `vellum_nanopb`: Debian's static library, or, in the address+undefined
# tree (tools/fuzz-configure), the same version compiled here from Debian's source package with that
# build's sanitizer flags and the fuzzed libraries' options (coverage), so that the fuzzer sees inside
# nanopb as well; that tree's tests link it too. Either way
# the code compiles against the installed headers.
set(VELLUM_NANOPB_SOURCE_DIR "" CACHE PATH
    "Folder with nanopb's pb_common.c, pb_encode.c and pb_decode.c, built instead of Debian's library")
if(VELLUM_NANOPB_SOURCE_DIR)
  add_library(vellum_nanopb STATIC
    ${VELLUM_NANOPB_SOURCE_DIR}/pb_common.c
    ${VELLUM_NANOPB_SOURCE_DIR}/pb_encode.c
    ${VELLUM_NANOPB_SOURCE_DIR}/pb_decode.c)
  # As Debian builds its library; the sources are not ours to keep warning-free.
  target_compile_definitions(vellum_nanopb PRIVATE PB_ENABLE_MALLOC)
  target_compile_options(vellum_nanopb PRIVATE -w)
  set_target_properties(vellum_nanopb PROPERTIES UNITY_BUILD OFF)
  message(STATUS "nanopb: built from ${VELLUM_NANOPB_SOURCE_DIR}")
else()
  add_library(vellum_nanopb INTERFACE)
  target_link_libraries(vellum_nanopb INTERFACE nanopb::protobuf-nanopb-static)
endif()

pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
pkg_check_modules(MHD REQUIRED IMPORTED_TARGET libmicrohttpd)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)

# BoringSSL as Debian ships it for Android tools: headers under /usr/include/android (they must come
# before any other OpenSSL headers), libraries in a private folder that needs an rpath.
set(BORINGSSL_INCLUDE_DIR /usr/include/android)
set(BORINGSSL_LIB_DIR /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android)
find_library(BORINGSSL_CRYPTO_LIBRARY NAMES crypto PATHS ${BORINGSSL_LIB_DIR} NO_DEFAULT_PATH REQUIRED)
add_library(boringssl_crypto SHARED IMPORTED GLOBAL)
set_target_properties(boringssl_crypto PROPERTIES
  IMPORTED_LOCATION ${BORINGSSL_CRYPTO_LIBRARY}
  IMPORTED_NO_SONAME OFF)
target_include_directories(boringssl_crypto SYSTEM BEFORE INTERFACE ${BORINGSSL_INCLUDE_DIR})
target_link_options(boringssl_crypto INTERFACE "LINKER:-rpath,${BORINGSSL_LIB_DIR}")
add_library(boringssl::crypto ALIAS boringssl_crypto)

# libcurl4-gnutls-dev installs libcurl.so pointing at libcurl-gnutls.so.4: TLS by GnuTLS, so OpenSSL's
# libssl never loads beside BoringSSL. A test checks every built program for it.

if(BUILD_TESTING)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()

find_program(NANOPB_GENERATOR nanopb_generator.py REQUIRED)
find_program(SYSTEM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
