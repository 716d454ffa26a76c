qw_test(test_updater_display unit updater
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/DisplayInterfaceTest.cpp LIBS qw_updater)
