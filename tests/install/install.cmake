# The installed tree: programs, man pages that render without warnings, udev rules and the
# updater's bash completion, installed from this build into a temporary prefix.
qw_test(test_install_tree integration install
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/InstallTreeTest.cpp
        LIBS qw_app TIMEOUT 180)
target_compile_definitions(test_install_tree PRIVATE QW_CMAKE_COMMAND="${CMAKE_COMMAND}")
add_dependencies(test_install_tree updater birdtool man_pages)
if(TARGET qwsim)
  add_dependencies(test_install_tree qwsim)
endif()
