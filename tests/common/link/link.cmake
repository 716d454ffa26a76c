qw_test(test_common_link_load integration link
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/LinkLoadTest.cpp
        LIBS qw_link -lutil)
qw_test(test_common_link unit link
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/LinkTest.cpp
        LIBS qw_link LABELS threads)
if(TARGET qwsim)
  qw_test(test_common_link_sim integration link
          SOURCES ${CMAKE_CURRENT_LIST_DIR}/LinkSimTest.cpp
          LIBS qw_link nlohmann_json::nlohmann_json LABELS threads)
  add_dependencies(test_common_link_sim qwsim)
endif()
if(TARGET qwsim)
  qw_test(test_common_link_faults integration link
          SOURCES ${CMAKE_CURRENT_LIST_DIR}/LinkFaultTest.cpp
          LIBS qw_link qw_discovery nlohmann_json::nlohmann_json -lutil LABELS threads)
  add_dependencies(test_common_link_faults qwsim)
endif()
if(TARGET qwsim AND TARGET QW::umockdev)
  add_executable(link_usb_client ${CMAKE_CURRENT_LIST_DIR}/LinkUsbClient.cpp)
  target_link_libraries(link_usb_client PRIVATE qw_link)
  qw_warnings(link_usb_client)
  target_include_directories(link_usb_client PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  qw_test(test_common_link_usb integration link
          SOURCES ${CMAKE_CURRENT_LIST_DIR}/LinkUsbTest.cpp
          LIBS nlohmann_json::nlohmann_json)
  target_compile_definitions(test_common_link_usb PRIVATE
                             LINK_USB_CLIENT="$<TARGET_FILE:link_usb_client>")
  add_dependencies(test_common_link_usb qwsim link_usb_client)
endif()
