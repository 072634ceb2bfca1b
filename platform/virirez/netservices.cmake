# The net-service browser (on platform/dnssd) and the sleep manager (on logind over D-Bus).
target_sources(platform_virirez PRIVATE FNNetServiceBrowser.cpp FNSleepManager.cpp)
target_link_libraries(platform_virirez PUBLIC platform_dnssd Qt6::DBus)

zz_add_test(NAME virirez_netservice_tests LABELS integration
  SOURCES tests/FNNetServiceBrowserTest.cpp
  LIBS platform_virirez)

# The sleep tests play logind on the environment's one system bus, so they run one at a time.
if(ZIZARID_BUILD_TESTS)
  add_executable(virirez_sleep_tests tests/SleepManagerTest.cpp)
  target_link_libraries(virirez_sleep_tests PRIVATE zz_test_main platform_virirez Qt6::DBus GTest::gtest)
  gtest_discover_tests(virirez_sleep_tests
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS integration RESOURCE_LOCK zz_logind TIMEOUT 60
    ENVIRONMENT "ZIZARID_SOURCE_DIR=${CMAKE_SOURCE_DIR};ZIZARID_BINARY_DIR=${CMAKE_BINARY_DIR}")
endif()
