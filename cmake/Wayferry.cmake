# Helpers shared by every folder's CMakeLists.txt.

# Interface target carrying asio (standalone, header-only).
add_library(wayferry_asio INTERFACE)
target_compile_definitions(wayferry_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(wayferry_asio INTERFACE Threads::Threads)

# g++ 12 at -O2 mistakes asio's coroutine frame deallocation (its operator delete for memory from
# aligned_alloc) for a mismatched new/delete pair; the warning is a false positive there.
# At -O3 it also reports impossible std::string copy sizes inside libstdc++ (stringop-overflow):
# kept visible, but not fatal.
set(WAYFERRY_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers -Wno-mismatched-new-delete
  -Wno-error=stringop-overflow)

# Some pkg-config files add -D_REENTRANT; define it everywhere (it changes nothing on glibc) so
# every target can reuse the same precompiled header.
add_compile_definitions(_REENTRANT)

# Precompiled headers. asio, nlohmann::json and GoogleTest dominate compile times, so two small
# object targets precompile them once per configuration and every library or test reuses theirs.
set(WAYFERRY_PCH_HEADERS
  <algorithm> <chrono> <functional> <map> <memory> <optional> <string> <string_view> <vector>
  <asio.hpp> <nlohmann/json.hpp>)
# Written only when missing, so a new configure does not rebuild the precompiled headers.
if(NOT EXISTS ${PROJECT_BINARY_DIR}/pch/pch.cpp)
  file(WRITE ${PROJECT_BINARY_DIR}/pch/pch.cpp "")
endif()
add_library(wayferry_pch_lib OBJECT ${PROJECT_BINARY_DIR}/pch/pch.cpp)
target_compile_options(wayferry_pch_lib PRIVATE ${WAYFERRY_WARNINGS})
target_link_libraries(wayferry_pch_lib PRIVATE wayferry_asio nlohmann_json::nlohmann_json)
target_precompile_headers(wayferry_pch_lib PRIVATE ${WAYFERRY_PCH_HEADERS})
add_library(wayferry_pch_test OBJECT ${PROJECT_BINARY_DIR}/pch/pch.cpp)
target_compile_options(wayferry_pch_test PRIVATE ${WAYFERRY_WARNINGS})
target_link_libraries(wayferry_pch_test PRIVATE wayferry_asio nlohmann_json::nlohmann_json GTest::gmock)
target_precompile_headers(wayferry_pch_test PRIVATE ${WAYFERRY_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

# Gives a library target of ours the shared precompiled header and the warning flags.
function(wayferry_library_settings name)
  target_compile_options(${name} PRIVATE ${WAYFERRY_WARNINGS})
  target_link_libraries(${name} PRIVATE wayferry_asio nlohmann_json::nlohmann_json)
  target_precompile_headers(${name} REUSE_FROM wayferry_pch_lib)
endfunction()

# wayferry_library(<name> SOURCES ... [DEPS ...])
function(wayferry_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  wayferry_library_settings(${name})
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
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} wayferry_asio nlohmann_json::nlohmann_json GTest::gmock GTest::gtest_main)
  target_precompile_headers(${name} REUSE_FROM wayferry_pch_test)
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
