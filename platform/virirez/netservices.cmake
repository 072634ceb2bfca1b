# The net-service browser and the name finder (on platform/dnssd) and the sleep manager (on logind
# over D-Bus).
target_sources(platform_virirez PRIVATE FNNetServiceBrowser.cpp FNBonjourNameFinder.cpp FNSleepManager.cpp)
target_link_libraries(platform_virirez PUBLIC platform_dnssd Qt6::DBus)

zz_add_test(NAME virirez_netservice_tests LABELS integration
  SOURCES tests/FNNetServiceBrowserTest.cpp
  LIBS platform_virirez)

# The sleep tests play logind on the environment's one system bus, so they run one at a time.
zz_add_test(NAME virirez_sleep_tests LABELS integration TIMEOUT 60
  SOURCES tests/SleepManagerTest.cpp
  LIBS platform_virirez Qt6::DBus
  PROPERTIES RESOURCE_LOCK zz_logind)
