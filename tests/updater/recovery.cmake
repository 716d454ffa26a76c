# The recovery pieces of the flows against qwsim's boot-loader modules.
if(TARGET qwsim)
  qw_test(test_updater_recovery_lpc integration updater TIMEOUT 120
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/RecoveryLpcTest.cpp
    LIBS qw_updater qw_birdwriter nlohmann_json::nlohmann_json)
  add_dependencies(test_updater_recovery_lpc qwsim)
  qw_test(test_updater_recovery_imx integration updater TIMEOUT 120
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/RecoveryImxTest.cpp
    LIBS qw_updater qw_birdwriter nlohmann_json::nlohmann_json)
  add_dependencies(test_updater_recovery_imx qwsim)
endif()
