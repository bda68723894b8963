# How the code is compiled and linked, chosen for a short edit-build-test
# loop on a small machine. Warnings and floating-point rules stay in the top
# level CMakeLists.txt; nothing here changes what the programs compute.

# The project's libraries (core, engine, command line, desktop) are shared by
# default: a change to one engine source relinks one library, not every test
# program and tool that uses it. A release build of standalone programs, and
# the benchmarks (scripts/setup-models.sh), set -DZELTO_SHARED_LIBS=OFF.
option(ZELTO_SHARED_LIBS "Build the project's libraries as shared libraries" ON)
if(ZELTO_SHARED_LIBS)
  set(ZELTO_LIBRARY_TYPE SHARED)
  # Programs relink only when the symbols they use could have moved, which a
  # shared library's rebuild does not do: the loader binds them at start.
  set(CMAKE_LINK_DEPENDS_NO_SHARED ON)
else()
  set(ZELTO_LIBRARY_TYPE STATIC)
endif()

# Debug information stays complete but goes into .dwo files beside the
# objects, so the linker no longer copies it into every program.
option(ZELTO_SPLIT_DWARF "Keep debug information in .dwo files beside the objects" ON)
if(ZELTO_SPLIT_DWARF AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_compile_options($<$<CONFIG:Debug,RelWithDebInfo>:-gsplit-dwarf>)
endif()

# LLVM's linker when it is installed (scripts/setup.sh installs it); it
# links the large test programs several times faster than the default one.
option(ZELTO_USE_LLD "Link with lld when it is available" ON)
if(ZELTO_USE_LLD AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld ZELTO_HAVE_LLD)
  if(ZELTO_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# The compiler cache: precompiled headers are cached only when ccache may
# ignore their time stamps and the macros defined by the header itself.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env
    CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${CCACHE_PROGRAM})
endif()

# Precompiled headers for the heavy headers nearly every unit parses (JSON,
# GoogleTest). One header is compiled per kind of unit (library, test
# program) and reused by every target of that kind.
option(ZELTO_PCH "Precompile the common heavy headers" ON)
set(ZELTO_PCH_ANCHOR ${CMAKE_CURRENT_LIST_DIR}/pch_anchor.cpp)

# zelto_use_pch(<target> LIBRARY|TEST): <target> reuses the precompiled
# header of its kind, made with the first target that asks for it.
function(zelto_use_pch target kind)
  if(NOT ZELTO_PCH)
    return()
  endif()
  string(TOLOWER "zelto_${kind}_pch" host)
  if(NOT TARGET ${host})
    add_library(${host} OBJECT ${ZELTO_PCH_ANCHOR})
    target_link_libraries(${host} PRIVATE nlohmann_json::nlohmann_json Threads::Threads)
    set(headers <nlohmann/json.hpp> <filesystem> <fstream> <sstream> <mutex>)
    if(kind STREQUAL "TEST")
      target_link_libraries(${host} PRIVATE GTest::gtest)
      list(PREPEND headers <gtest/gtest.h>)
    else()
      # The project's libraries are position-independent when shared.
      set_target_properties(${host} PROPERTIES POSITION_INDEPENDENT_CODE ${ZELTO_SHARED_LIBS})
    endif()
    target_precompile_headers(${host} PRIVATE ${headers})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${host})
endfunction()
