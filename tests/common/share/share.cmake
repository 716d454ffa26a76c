# Servers hold a discovery slot (multicast on the loopback interface), so every server test
# runs inside a private network namespace, where no other test's discovery can meet it.
if(TARGET qwsim)
  qw_test(test_common_share integration share
          SOURCES ${CMAKE_CURRENT_LIST_DIR}/ShareTest.cpp
          LIBS qw_share nlohmann_json::nlohmann_json LABELS threads
          COMMAND ${PROJECT_SOURCE_DIR}/tests/support/netns-run TIMEOUT 300)
  add_dependencies(test_common_share qwsim)
endif()
if(TARGET qwsim)
  add_executable(share_peer ${CMAKE_CURRENT_LIST_DIR}/SharePeer.cpp)
  target_link_libraries(share_peer PRIVATE qw_share)
  target_include_directories(share_peer PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  qw_warnings(share_peer)
  if(QW_TSAN)
    set(share_load_count 500)
  else()
    set(share_load_count 10000)
  endif()
  qw_test(test_common_share_processes integration share
          SOURCES ${CMAKE_CURRENT_LIST_DIR}/ShareProcessTest.cpp
          LIBS qw_share nlohmann_json::nlohmann_json LABELS threads TIMEOUT 600
          COMMAND ${PROJECT_SOURCE_DIR}/tests/support/netns-run)
  target_compile_definitions(test_common_share_processes PRIVATE
                             SHARE_PEER="$<TARGET_FILE:share_peer>" SHARE_LOAD_COUNT=${share_load_count})
  add_dependencies(test_common_share_processes qwsim share_peer)
endif()
# Server discovery sends multicast and beacons, so it runs inside a private network
# namespace; it skips itself when none can be made.
if(TARGET qwsim AND EXISTS ${PROJECT_SOURCE_DIR}/tests/support/netns-run)
  qw_test(test_common_share_discovery integration share
          SOURCES ${CMAKE_CURRENT_LIST_DIR}/ShareDiscoveryTest.cpp
          LIBS qw_share nlohmann_json::nlohmann_json
          COMMAND ${PROJECT_SOURCE_DIR}/tests/support/netns-run TIMEOUT 120)
  add_dependencies(test_common_share_discovery qwsim)
endif()
qw_test(test_common_interrupt unit share
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/InterruptTest.cpp
        LIBS qw_share)
qw_test(test_common_beacon_interface unit share
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/BeaconInterfaceTest.cpp LIBS qw_share LABELS threads)
# The sharing server's bookkeeping and reply capture, without sockets.
qw_test(test_common_share_parts unit share
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/ServerBookTest.cpp ${CMAKE_CURRENT_LIST_DIR}/ServerCaptureTest.cpp
        LIBS qw_share)
