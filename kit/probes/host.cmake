# Mac-side probes: the JSON command runner, CoreDevice inventory, connection check and direct
# availability, the verification keep-alive, the Tailscale client and app locator, and the
# timeout race.
target_sources(wayferry_probes PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/device_list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/paired_device.cpp
  ${CMAKE_CURRENT_LIST_DIR}/direct_availability.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core_device.cpp
  ${CMAKE_CURRENT_LIST_DIR}/verification_keep_alive.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tailscale_peer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tailscale_app_location.cpp
  ${CMAKE_CURRENT_LIST_DIR}/child_process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/local_json_command.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core_device_verifier.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tailscale_client.cpp)

# The Tailscale vendor's download page, opened when the app is not installed.
set(WAYFERRY_TAILSCALE_DOWNLOAD_PAGE_URL "https://tailscale.com/download/mac" CACHE STRING
  "Download page of the Tailscale app")
if(NOT WAYFERRY_TAILSCALE_DOWNLOAD_PAGE_URL MATCHES "^https?://[A-Za-z0-9.-]+(:[0-9]+)?(/[^ \t\r\n\"<>]*)?$")
  message(FATAL_ERROR
    "WAYFERRY_TAILSCALE_DOWNLOAD_PAGE_URL must be an absolute http(s) URL, got '${WAYFERRY_TAILSCALE_DOWNLOAD_PAGE_URL}'")
endif()
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/tailscale_app_location.cpp PROPERTIES COMPILE_DEFINITIONS
  "WAYFERRY_TAILSCALE_DOWNLOAD_PAGE_URL=\"${WAYFERRY_TAILSCALE_DOWNLOAD_PAGE_URL}\"")

# Values, parsers and the keep-alive.
wayferry_test(probes_host_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/paired_device_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/direct_availability_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/core_device_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/verification_keep_alive_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tailscale_peer_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tailscale_app_location_test.cpp
  DEPS wayferry_probes wayferry_core_testing)
target_compile_definitions(probes_host_test PRIVATE
  "WAYFERRY_TEST_TAILSCALE_DOWNLOAD_PAGE_URL=\"${WAYFERRY_TAILSCALE_DOWNLOAD_PAGE_URL}\"")

# The runner and everything that runs tools or races time, against fake tools.
wayferry_test(probes_host_async_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/local_json_command_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/core_device_verifier_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tailscale_client_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/timeout_race_test.cpp
  DEPS wayferry_probes wayferry_core_testing LABELS concurrency)
