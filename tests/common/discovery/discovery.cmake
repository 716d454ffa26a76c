qw_test(test_common_discovery unit discovery
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/DiscoveryTest.cpp LIBS qw_discovery LABELS threads)
if(TARGET qw_usbemu)
  qw_test(test_common_discovery_usb integration discovery
          SOURCES ${CMAKE_CURRENT_LIST_DIR}/DiscoveryUsbTest.cpp
          LIBS qw_discovery qw_usbemu
          ENV LD_PRELOAD=libumockdev-preload.so.0)
endif()
# TCP/IP discovery sends multicast, so it runs inside a private network namespace.
if(TARGET qwsim AND EXISTS ${PROJECT_SOURCE_DIR}/tests/support/netns-run)
  qw_test(test_common_discovery_net integration discovery
          SOURCES ${CMAKE_CURRENT_LIST_DIR}/DiscoveryNetTest.cpp
          LIBS qw_discovery qw_link nlohmann_json::nlohmann_json
          COMMAND ${PROJECT_SOURCE_DIR}/tests/support/netns-run TIMEOUT 120)
  add_dependencies(test_common_discovery_net qwsim)
endif()
# Multicast sockets are exercised inside a private network namespace; the test skips
# itself when none can be created.
qw_test(test_common_multicast unit discovery
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/MulticastTest.cpp LIBS qw_discovery
        COMMAND ${PROJECT_SOURCE_DIR}/tests/support/netns-run RUN_SERIAL TIMEOUT 60)
