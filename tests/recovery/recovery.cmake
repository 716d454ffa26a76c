qw_test(test_recovery_codec unit recovery
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/NXPSerialCodecTest.cpp ${CMAKE_CURRENT_LIST_DIR}/SDPPacketTest.cpp
        LIBS qw_recovery)

# The clients against qwsim's boot-loader modules, and qwsim checked against Debian's own
# clients of the two protocols.
if(TARGET qwsim)
  qw_test(test_recovery_isp integration recovery
          SOURCES ${CMAKE_CURRENT_LIST_DIR}/IspTest.cpp
          LIBS qw_recovery nlohmann_json::nlohmann_json TIMEOUT 180)
  add_dependencies(test_recovery_isp qwsim)
  qw_test(test_recovery_sdp integration recovery
          SOURCES ${CMAKE_CURRENT_LIST_DIR}/SdpSerialTest.cpp
          LIBS qw_recovery nlohmann_json::nlohmann_json)
  add_dependencies(test_recovery_sdp qwsim)
endif()

# The HID transport through real hidapi in a program that qwsim runs on its emulated bus.
if(TARGET qwsim AND TARGET QW::umockdev)
  add_executable(sdp_hid_client ${CMAKE_CURRENT_LIST_DIR}/SdpHidClient.cpp)
  target_link_libraries(sdp_hid_client PRIVATE qw_recovery)
  qw_warnings(sdp_hid_client)
  qw_test(test_recovery_sdp_hid integration recovery
          SOURCES ${CMAKE_CURRENT_LIST_DIR}/SdpHidTest.cpp
          LIBS nlohmann_json::nlohmann_json)
  target_compile_definitions(test_recovery_sdp_hid PRIVATE SDP_HID_CLIENT="$<TARGET_FILE:sdp_hid_client>")
  add_dependencies(test_recovery_sdp_hid qwsim sdp_hid_client)
endif()
