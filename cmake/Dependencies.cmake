# Third-party libraries, found once for every group.
find_package(Threads REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(OpenSSL REQUIRED)
# HTTP client of the desktop program's uploads to the maker's service.
find_package(CURL REQUIRED)
find_package(GTest REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(TAGLIB REQUIRED IMPORTED_TARGET taglib)
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
find_package(Eigen3 3.4 REQUIRED NO_MODULE)
# DJ library readers: read-only SQLite and streamed XML.
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(EXPAT REQUIRED IMPORTED_TARGET expat)
# SQLCipher, built by scripts/setup.sh into .deps/sqlcipher with every symbol
# prefixed, so that it never takes the system SQLite's place (or the other
# way round) in a process that has both.
set(ZELTO_SQLCIPHER_ROOT "${CMAKE_SOURCE_DIR}/.deps/sqlcipher" CACHE PATH "SQLCipher (prefixed) header and library")
if(NOT EXISTS "${ZELTO_SQLCIPHER_ROOT}/include/zelto_sqlcipher.h")
  message(FATAL_ERROR "SQLCipher not found in ${ZELTO_SQLCIPHER_ROOT}; run scripts/setup.sh")
endif()
add_library(zelto_sqlcipher STATIC IMPORTED GLOBAL)
set_target_properties(zelto_sqlcipher PROPERTIES IMPORTED_LOCATION "${ZELTO_SQLCIPHER_ROOT}/lib/libzelto_sqlcipher.a")
target_include_directories(zelto_sqlcipher SYSTEM INTERFACE "${ZELTO_SQLCIPHER_ROOT}/include")
target_link_libraries(zelto_sqlcipher INTERFACE OpenSSL::Crypto Threads::Threads m)
# Exports: XML documents written and read back.
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)
# Connector patches: Ed25519 signatures and archives read in memory.
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)

# ONNX Runtime lives in a build-local folder filled by scripts/setup.sh.
set(ZELTO_ORT_ROOT "${CMAKE_SOURCE_DIR}/.deps/onnxruntime" CACHE PATH "ONNX Runtime headers and library")
if(EXISTS "${ZELTO_ORT_ROOT}/include/onnxruntime_cxx_api.h")
  add_library(zelto_onnxruntime INTERFACE)
  target_include_directories(zelto_onnxruntime SYSTEM INTERFACE "${ZELTO_ORT_ROOT}/include")
  set(ZELTO_ORT_LIBRARY "${ZELTO_ORT_ROOT}/lib/libonnxruntime.so.1")
  set(ZELTO_HAVE_ORT ON)
else()
  message(FATAL_ERROR "ONNX Runtime not found in ${ZELTO_ORT_ROOT}; run scripts/setup.sh")
  set(ZELTO_HAVE_ORT OFF)
endif()
