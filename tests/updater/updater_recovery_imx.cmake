# The updater executable's fingerprint and recovery commands on an i.MX chip in its boot
# loader, on qwsim's emulated USB bus and on a pty (after updater.cmake, which finds the
# Python of the server fixture).
if(TARGET qwsim AND TARGET QW::umockdev)
  qw_test(test_updater_recovery_imx_e2e e2e updater TIMEOUT 300 LABELS recovery
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/RecoveryImxE2ETest.cpp
    LIBS qw_firmware qw_birdwriter nlohmann_json::nlohmann_json)
  target_compile_definitions(test_updater_recovery_imx_e2e PRIVATE QW_PYTHON3="${QW_PYTHON3}")
  add_dependencies(test_updater_recovery_imx_e2e updater qwsim)
endif()
