# Tests that take a minute or more (tests/slow_*.cpp): built and run like the
# others, but labelled "slow" so that `ctest -LE slow` can leave them out of a
# quick edit-compile cycle.  The full suite (tools/test, CI) runs them.
file(GLOB SLOW_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/slow_*.cpp)
foreach(src ${SLOW_TEST_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_compile_options(${name} PRIVATE ${VADMEL_WARNINGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${VADMEL_LINK} GTest::gtest GTest::gtest_main pthread)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS slow)
endforeach()
