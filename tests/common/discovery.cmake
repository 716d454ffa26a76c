qw_test(test_common_discovery unit common
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/DiscoveryTest.cpp LIBS qw_common LABELS threads)
if(TARGET qw_usbemu)
  qw_test(test_common_discovery_usb integration common
          SOURCES ${CMAKE_CURRENT_LIST_DIR}/DiscoveryUsbTest.cpp
          LIBS qw_common qw_usbemu
          ENV LD_PRELOAD=libumockdev-preload.so.0)
endif()
# TCP/IP discovery sends multicast, so it runs inside a private network namespace.
if(TARGET qwsim AND EXISTS ${PROJECT_SOURCE_DIR}/tests/netns-run)
  qw_test(test_common_discovery_net integration common
          SOURCES ${CMAKE_CURRENT_LIST_DIR}/DiscoveryNetTest.cpp
          LIBS qw_common nlohmann_json::nlohmann_json
          COMMAND ${PROJECT_SOURCE_DIR}/tests/netns-run TIMEOUT 120)
  add_dependencies(test_common_discovery_net qwsim)
endif()
