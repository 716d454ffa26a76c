# Updater layer: the flows in-process against the update-server fixture, and the updater
# executable end to end.
find_program(QW_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT QW_PYTHON3)
  find_program(QW_PYTHON3 NAMES python3 REQUIRED)
endif()
set(_upd ${CMAKE_CURRENT_LIST_DIR})

qw_test(test_updater_builds integration updater TIMEOUT 120 LABELS threads
  SOURCES ${_upd}/UpdaterBuildsTest.cpp
  LIBS qw_updater qw_birdwriter)
target_compile_definitions(test_updater_builds PRIVATE QW_PYTHON3="${QW_PYTHON3}")

qw_test(test_updater_build_commands e2e updater TIMEOUT 240
  SOURCES ${_upd}/BuildCommandsE2ETest.cpp
  LIBS qw_firmware qw_birdwriter)
target_compile_definitions(test_updater_build_commands PRIVATE QW_PYTHON3="${QW_PYTHON3}")
add_dependencies(test_updater_build_commands updater)
target_link_libraries(test_updater_build_commands PRIVATE util)

# Updates of modules that qwsim plays on its emulated USB bus, over TCP in a private network
# namespace, and behind a routing module.
if(TARGET qwsim AND TARGET QW::umockdev)
  qw_test(test_updater_update e2e updater TIMEOUT 600
    SOURCES ${_upd}/UpdateE2ETest.cpp
    LIBS qw_firmware qw_birdwriter nlohmann_json::nlohmann_json)
  target_compile_definitions(test_updater_update PRIVATE QW_PYTHON3="${QW_PYTHON3}")
  add_dependencies(test_updater_update updater qwsim)
endif()

if(TARGET qwsim AND TARGET QW::umockdev)
  qw_test(test_updater_demo e2e updater TIMEOUT 300 SOURCES ${_upd}/DemoTest.cpp)
  add_dependencies(test_updater_demo updater qwsim birdtool)
endif()

# Over TCP/IP, found by multicast discovery: inside a private network namespace.
if(TARGET qwsim AND EXISTS ${PROJECT_SOURCE_DIR}/tests/support/netns-run)
  qw_test(test_updater_update_tcp e2e updater TIMEOUT 300
    SOURCES ${_upd}/UpdateTcpE2ETest.cpp
    LIBS qw_firmware qw_birdwriter nlohmann_json::nlohmann_json
    COMMAND ${PROJECT_SOURCE_DIR}/tests/support/netns-run)
  target_compile_definitions(test_updater_update_tcp PRIVATE QW_PYTHON3="${QW_PYTHON3}")
  add_dependencies(test_updater_update_tcp updater qwsim)
endif()
