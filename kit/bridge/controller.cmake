# Status, diagnosis and errors, the service interfaces, the command builder, the forwarding plan,
# the address checks and the bridge controller.
target_sources(wayferry_bridge PRIVATE
  bridge_status.cpp
  proxy_plan.cpp
  dnssd_command_builder.cpp
  tailscale_address.cpp
  local_network_info.cpp
  bridge_controller.cpp)

wayferry_test(bridge_vocabulary_test SOURCES bridge_vocabulary_test.cpp DEPS wayferry_bridge)
wayferry_test(tailscale_address_test SOURCES tailscale_address_test.cpp DEPS wayferry_bridge)
wayferry_test(local_network_info_test SOURCES local_network_info_test.cpp DEPS wayferry_bridge)

# Scriptable fake advertiser and forwarder for tests of code that drives them.
wayferry_library(wayferry_bridge_testing SOURCES testing/fake_services.cpp DEPS wayferry_bridge)

wayferry_test(bridge_controller_test
  SOURCES bridge_controller_test.cpp
  DEPS wayferry_bridge_testing wayferry_core_testing
  LABELS concurrency)
