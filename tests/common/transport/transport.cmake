qw_test(test_common_packet unit transport
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/PacketTest.cpp LIBS qw_transport)
qw_test(test_common_packetfifo unit transport
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/PacketFifoTest.cpp
        LIBS qw_transport LABELS threads)
qw_test(test_common_stream unit transport
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/StreamTest.cpp
        LIBS qw_transport LABELS threads)
qw_test(test_common_transport integration transport
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/TransportTest.cpp
        LIBS qw_transport -lutil LABELS threads)
