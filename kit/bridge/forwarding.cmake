# TCP and UDP forwarding: listeners, relay pairs, the UDP forwarder and the TCP forwarder.
target_sources(wayferry_bridge PRIVATE
  socket_listener.cpp
  relay_pair.cpp
  datagram_port_forwarder.cpp
  network_port_forwarder.cpp)

wayferry_test(relay_pair_test SOURCES relay_pair_test.cpp DEPS wayferry_bridge wayferry_core_testing
  LABELS concurrency)
wayferry_test(datagram_port_forwarder_test SOURCES datagram_port_forwarder_test.cpp
  DEPS wayferry_bridge wayferry_core_testing LABELS concurrency)
wayferry_test(network_port_forwarder_test SOURCES network_port_forwarder_test.cpp
  DEPS wayferry_bridge wayferry_core_testing LABELS concurrency)
