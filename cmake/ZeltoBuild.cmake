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

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
endif()
