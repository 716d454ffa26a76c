# The object layer against the module simulator over TCP on loopback.
if(TARGET qwsim)
  qw_test(test_api_link integration api SOURCES ${CMAKE_CURRENT_LIST_DIR}/LinkTest.cpp
          LIBS qw_api nlohmann_json::nlohmann_json)
  qw_test(test_api_module integration api SOURCES ${CMAKE_CURRENT_LIST_DIR}/ModuleTest.cpp
          LIBS qw_api nlohmann_json::nlohmann_json)
  qw_test(test_api_streams integration api SOURCES ${CMAKE_CURRENT_LIST_DIR}/LinkStreamsTest.cpp
          LIBS qw_api nlohmann_json::nlohmann_json LABELS threads)
  add_dependencies(test_api_link qwsim)
  add_dependencies(test_api_module qwsim)
  add_dependencies(test_api_streams qwsim)
endif()

# Over USB on the emulated bus: the simulator runs the client program as its child.
if(TARGET qwsim AND TARGET QW::umockdev)
  add_executable(api_usb_client ${CMAKE_CURRENT_LIST_DIR}/ApiUsbClient.cpp)
  target_link_libraries(api_usb_client PRIVATE qw_api)
  qw_warnings(api_usb_client)
  target_include_directories(api_usb_client PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  qw_test(test_api_usb integration api SOURCES ${CMAKE_CURRENT_LIST_DIR}/ApiUsbTest.cpp
          LIBS nlohmann_json::nlohmann_json)
  target_compile_definitions(test_api_usb PRIVATE API_USB_CLIENT="$<TARGET_FILE:api_usb_client>")
  add_dependencies(test_api_usb qwsim api_usb_client)
endif()

# The example program, run against the simulator as a user would.
if(TARGET qwsim AND TARGET QW::umockdev)
  qw_test(test_api_example e2e api SOURCES ${CMAKE_CURRENT_LIST_DIR}/ExampleTest.cpp
          LIBS nlohmann_json::nlohmann_json TIMEOUT 180)
  target_compile_definitions(test_api_example PRIVATE LIST_MODULES="$<TARGET_FILE:list_modules>")
  add_dependencies(test_api_example qwsim list_modules)
endif()

# Links with sharing on serve the module and find its server: servers hold a discovery
# slot, so this runs inside a private network namespace.
if(TARGET qwsim AND EXISTS ${PROJECT_SOURCE_DIR}/tests/support/netns-run)
  qw_test(test_api_sharing integration api SOURCES ${CMAKE_CURRENT_LIST_DIR}/LinkSharingTest.cpp
          LIBS qw_api nlohmann_json::nlohmann_json LABELS threads
          COMMAND ${PROJECT_SOURCE_DIR}/tests/support/netns-run TIMEOUT 180)
  add_dependencies(test_api_sharing qwsim)
endif()

# Two processes on the emulated USB bus share one module: the simulator runs the serving
# process, which starts the other. Not run under the thread sanitizer: libusb, which is not
# built with it, reports races among its own threads' synchronous transfers.
if(TARGET qwsim AND TARGET QW::umockdev AND EXISTS ${PROJECT_SOURCE_DIR}/tests/support/netns-run)
  add_executable(api_share_peer ${CMAKE_CURRENT_LIST_DIR}/ApiSharePeer.cpp)
  target_link_libraries(api_share_peer PRIVATE qw_api)
  target_include_directories(api_share_peer PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  qw_warnings(api_share_peer)
  qw_test(test_api_sharing_usb integration api SOURCES ${CMAKE_CURRENT_LIST_DIR}/LinkSharingUsbTest.cpp
          LIBS qw_share nlohmann_json::nlohmann_json
          COMMAND ${PROJECT_SOURCE_DIR}/tests/support/netns-run TIMEOUT 180)
  target_compile_definitions(test_api_sharing_usb PRIVATE API_SHARE_PEER="$<TARGET_FILE:api_share_peer>")
  add_dependencies(test_api_sharing_usb qwsim api_share_peer)
endif()
