# The updater executable's fingerprint and recovery commands against an LPC boot loader
# (after updater.cmake, which finds the Python of the server fixture).
if(TARGET qwsim)
  qw_test(test_updater_recovery_e2e e2e updater TIMEOUT 300 LABELS recovery
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/RecoveryE2ETest.cpp
    LIBS qw_firmware qw_birdwriter nlohmann_json::nlohmann_json)
  target_compile_definitions(test_updater_recovery_e2e PRIVATE QW_PYTHON3="${QW_PYTHON3}"
                             QW_BIRDTOOL="$<TARGET_FILE:birdtool>")
  add_dependencies(test_updater_recovery_e2e updater qwsim birdtool)
endif()
