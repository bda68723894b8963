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

# zelto_link_project_statically(<program> <library>)
# Links <program> with <library>. With shared project libraries it links
# static archives made of the very objects of <library> and of the project
# libraries below it instead (nothing is compiled twice), so the program
# runs for any user from anywhere: tests run the engine as another user, who
# cannot open libraries inside a build folder under a private folder. An
# edit then relinks the shared library and this one program.
function(zelto_link_project_statically program library)
  if(ZELTO_SHARED_LIBS)
    _zelto_static_twin(${library})
    target_link_libraries(${program} PRIVATE ${library}_static)
  else()
    target_link_libraries(${program} PRIVATE ${library})
  endif()
endfunction()

# <library>_static: the objects of the shared <library> in an archive, with
# the same usage requirements; project libraries it uses become their own
# archives too. Reads the library's links, so call it after they are set.
function(_zelto_static_twin library)
  set(twin ${library}_static)
  if(TARGET ${twin})
    return()
  endif()
  add_library(${twin} STATIC $<TARGET_OBJECTS:${library}>)
  foreach(property INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FEATURES LINK_OPTIONS)
    set_property(TARGET ${twin} PROPERTY INTERFACE_${property}
      "$<TARGET_PROPERTY:${library},INTERFACE_${property}>")
  endforeach()
  get_target_property(all_links ${library} LINK_LIBRARIES)
  get_target_property(public_links ${library} INTERFACE_LINK_LIBRARIES)
  if(NOT all_links)
    set(all_links)
  endif()
  if(NOT public_links)
    set(public_links)
  endif()
  foreach(item IN LISTS all_links)
    set(linked ${item})
    if(TARGET ${item})
      get_target_property(item_type ${item} TYPE)
      get_target_property(item_imported ${item} IMPORTED)
      if(item_type STREQUAL "SHARED_LIBRARY" AND NOT item_imported)
        _zelto_static_twin(${item})
        set(linked ${item}_static)
      endif()
    endif()
    if(item IN_LIST public_links)
      target_link_libraries(${twin} PUBLIC ${linked})
    else()
      target_link_libraries(${twin} PUBLIC $<LINK_ONLY:${linked}>)
    endif()
  endforeach()
endfunction()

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

# Unity builds: each target's sources compiled in batches, one compiler run
# per batch, so the heavy common headers (the standard library, JSON,
# GoogleTest, Eigen) are parsed and their templates instantiated once per
# batch rather than once per source. Batches of 16 cost 13% less compile
# time than batches of 8 (measured on the engine library and four test
# programs, compiler cache off), and an edit still recompiles one batch well
# inside a minute. File-level helpers therefore carry names that no other
# source of their target uses; a source that cannot is kept out of the
# batches (cmake/UnityApart.cmake, zelto_keep_out_of_unity).
option(ZELTO_UNITY_BUILD "Compile each target's sources in batches (unity build)" ON)
set(ZELTO_UNITY_BATCH_SIZE 16 CACHE STRING "Sources per batch of a unity build")
if(ZELTO_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${ZELTO_UNITY_BATCH_SIZE})
endif()
include(${CMAKE_CURRENT_LIST_DIR}/UnityApart.cmake)

# zelto_keep_out_of_unity(<file>...): sources (paths from the top folder)
# compiled on their own, in whichever folder's targets use them. Called once
# all targets exist.
function(zelto_keep_out_of_unity)
  set(dirs ${CMAKE_SOURCE_DIR})
  set(pending ${CMAKE_SOURCE_DIR})
  while(pending)
    list(POP_FRONT pending dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    list(APPEND pending ${subdirs})
  endwhile()
  foreach(file IN LISTS ARGN)
    set_source_files_properties(${CMAKE_SOURCE_DIR}/${file} DIRECTORY ${dirs}
      PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
endif()
