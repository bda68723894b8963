include(GoogleTest)

# zelto_sanitizer_defaults(<target>)
# In a sanitizer build, every program the tests run (the test programs and
# the programs they start: the engine, the desktop program) carries the same
# sanitizer options, so that a child started with a cleaned environment
# reports like its parent: any UBSan report ends the process (but those of
# cmake/ubsan.supp), and leaks are checked against cmake/lsan.supp
# (third-party libraries only).
function(zelto_sanitizer_defaults target)
  if(ZELTO_SANITIZE)
    # The suppression files are named to that one source only, so that no
    # other source is compiled again when they move.
    set(defaults ${CMAKE_SOURCE_DIR}/cmake/sanitizer_defaults.cpp)
    set_source_files_properties(${defaults} PROPERTIES COMPILE_DEFINITIONS
      "ZELTO_LSAN_SUPPRESSIONS=\"${CMAKE_SOURCE_DIR}/cmake/lsan.supp\";ZELTO_UBSAN_SUPPRESSIONS=\"${CMAKE_SOURCE_DIR}/cmake/ubsan.supp\"")
    target_sources(${target} PRIVATE ${defaults})
  endif()
endfunction()

# zelto_add_tests(<name> SOURCES <files...> LIBS <targets...> [COST <n>])
# One test program per group; every test case becomes its own CTest test.
# COST: where the program holds long tests, a parallel ctest without recorded
# timings (a fresh build folder) starts its tests before those of programs
# without a cost, so that the long ones do not finish last.
function(zelto_add_tests name)
  cmake_parse_arguments(ARG "" "COST" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_COST)
    set(ARG_COST 0)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  zelto_sanitizer_defaults(${name})
  # The test list is read when ctest runs, not after every link.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "ZELTO_SOURCE_DIR=${CMAKE_SOURCE_DIR}" COST ${ARG_COST})
endfunction()
