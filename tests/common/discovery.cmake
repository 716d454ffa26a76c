qw_test(test_common_discovery unit common
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/DiscoveryTest.cpp LIBS qw_common LABELS threads)
