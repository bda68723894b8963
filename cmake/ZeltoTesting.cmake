include(GoogleTest)

# zelto_add_tests(<name> SOURCES <files...> LIBS <targets...>)
# One test program per group; every test case becomes its own CTest test.
function(zelto_add_tests name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  if(ZELTO_SANITIZE)
    # Leaks inside ONNX Runtime itself are not ours to fix; any other leak fails.
    target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/lsan_defaults.cpp)
    target_compile_definitions(${name} PRIVATE ZELTO_LSAN_SUPPRESSIONS="${CMAKE_SOURCE_DIR}/cmake/lsan.supp")
  endif()
  # The test list is read when ctest runs, not after every link.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "ZELTO_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()
