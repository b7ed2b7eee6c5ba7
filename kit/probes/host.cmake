# Mac-side probes: CoreDevice device list, paired devices and direct availability.
target_sources(wayferry_probes PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/device_list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/paired_device.cpp
  ${CMAKE_CURRENT_LIST_DIR}/direct_availability.cpp)

wayferry_test(probes_host_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/paired_device_test.cpp ${CMAKE_CURRENT_LIST_DIR}/direct_availability_test.cpp
  DEPS wayferry_probes)

# JSON command runner.
target_sources(wayferry_probes PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/child_process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/local_json_command.cpp)
wayferry_test(local_json_command_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/local_json_command_test.cpp
  DEPS wayferry_probes wayferry_core_testing LABELS concurrency)
