# Helpers shared by every folder's CMakeLists.txt.

# Interface target carrying asio (standalone, header-only) with a precompiled header.
add_library(wayferry_asio INTERFACE)
target_compile_definitions(wayferry_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(wayferry_asio INTERFACE Threads::Threads)

set(WAYFERRY_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)

# wayferry_library(<name> SOURCES ... [DEPS ...])
function(wayferry_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${WAYFERRY_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# Aggregate target that builds every test labelled "concurrency" (run again under ThreadSanitizer).
if(NOT TARGET concurrency_tests)
  add_custom_target(concurrency_tests)
endif()

# wayferry_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT seconds])
# One executable per call, registered with CTest as one test.
function(wayferry_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${WAYFERRY_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
    if("concurrency" IN_LIST ARG_LABELS)
      add_dependencies(concurrency_tests ${name})
    endif()
  endif()
endfunction()
