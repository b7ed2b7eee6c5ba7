# Status, diagnosis and errors, the service interfaces, the command builder, the forwarding plan,
# the address checks and the bridge controller.
target_sources(wayferry_bridge PRIVATE
  bridge_status.cpp
  proxy_plan.cpp)
