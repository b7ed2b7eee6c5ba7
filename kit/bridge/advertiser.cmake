# DNS-SD proxy advertiser.
target_sources(wayferry_bridge PRIVATE dnssd_proxy_advertiser.cpp)
target_link_libraries(wayferry_bridge PUBLIC wayferry_dnssd)

wayferry_test(dnssd_proxy_advertiser_test SOURCES dnssd_proxy_advertiser_test.cpp
  DEPS wayferry_bridge wayferry_dnssd_fake wayferry_core_testing LABELS concurrency)

# Against the test network's Avahi daemon (scripts/testnet).
wayferry_test(dnssd_proxy_advertiser_avahi_test SOURCES dnssd_proxy_advertiser_avahi_test.cpp
  DEPS wayferry_bridge wayferry_testnet_support wayferry_core_testing TIMEOUT 180 LABELS concurrency)
set_tests_properties(dnssd_proxy_advertiser_avahi_test PROPERTIES RESOURCE_LOCK ${WAYFERRY_TESTNET_LOCK})
