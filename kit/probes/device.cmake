# Device-side probes: Bonjour discovery, record capture, the SRV resolver, the port scanner and its
# plan.
target_sources(wayferry_probes PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/bonjour_discovery.cpp
  ${CMAKE_CURRENT_LIST_DIR}/discovered_service_builder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/service_endpoint_resolver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/port_scan_plan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/local_port_scanner.cpp)
target_link_libraries(wayferry_probes PUBLIC wayferry_dnssd)

# Values, the plan and the record builder.
wayferry_test(probes_device_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/port_scan_plan_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/discovered_service_builder_test.cpp
  DEPS wayferry_probes)

# Discovery and resolution on the fake backend, and the scanner against loopback listeners.
wayferry_test(probes_device_async_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/bonjour_discovery_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/service_endpoint_resolver_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/local_port_scanner_test.cpp
  DEPS wayferry_probes wayferry_dnssd_fake wayferry_core_testing LABELS concurrency)

# Discovery and resolution on the test network's Avahi daemon (one test restarts it).
wayferry_test(probes_device_testnet_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_testnet_test.cpp
  DEPS wayferry_probes wayferry_testnet_support wayferry_core_testing TIMEOUT 120)
set_tests_properties(probes_device_testnet_test PROPERTIES RESOURCE_LOCK ${WAYFERRY_TESTNET_LOCK})
