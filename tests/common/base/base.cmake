qw_test(test_common_version unit base
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/VersionTest.cpp LIBS qw_base)
qw_test(test_common_files unit base
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/FilesTest.cpp LIBS qw_base)
qw_test(test_common_threads unit base
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/ThreadsTest.cpp LIBS qw_base LABELS threads)
qw_test(test_common_log unit base
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/LogTest.cpp LIBS qw_base)
qw_test(test_common_codec unit base
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/CodecTest.cpp LIBS qw_base)
