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
# g++ 12 at -O2 mistakes asio's coroutine frame deallocation for a mismatched delete when a test
# coroutine is inlined into its test body.
foreach(test relay_pair_test datagram_port_forwarder_test network_port_forwarder_test)
  target_compile_options(${test} PRIVATE -Wno-mismatched-new-delete)
endforeach()
