# birdtool reads and writes files: it loads neither ZeroMQ nor libusb.
add_test(NAME test_tools_birdtool_libraries
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/no-libraries $<TARGET_FILE:birdtool> libzmq libczmq libusb)
set_tests_properties(test_tools_birdtool_libraries PROPERTIES LABELS "unit;tools" TIMEOUT 30)
