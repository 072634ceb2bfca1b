# The net-service browser and the name finder (on platform/dnssd) and the sleep manager (on logind
# over D-Bus).
target_sources(platform_virirez PRIVATE FNNetServiceBrowser.cpp FNBonjourNameFinder.cpp FNSleepManager.cpp)
target_link_libraries(platform_virirez PUBLIC platform_dnssd Qt6::DBus)

zz_add_test(NAME virirez_netservice_tests LABELS integration
  SOURCES tests/FNNetServiceBrowserTest.cpp
  LIBS platform_virirez)

# The sleep tests play logind, which announces sleep to every program on the system bus: a sending
# application in a test beside them took its speakers down. They run in an environment of their own.
zz_add_test(NAME virirez_sleep_tests LABELS integration TIMEOUT 180
  SOURCES tests/SleepManagerTest.cpp
  LIBS platform_virirez Qt6::DBus
  ALONE SleepManager.AllOnALogindOfTheirOwn "*")
