# LPC recovery through the ISP boot loader on qwsim's pty line: against the wire time of its
# bytes and against Debian's lpc21isp, in the same run.
if(TARGET qwsim)
  qw_bench(bench_recovery SOURCES ${CMAKE_CURRENT_LIST_DIR}/RecoveryBench.cpp
           LIBS qw_recovery nlohmann_json::nlohmann_json)
  add_dependencies(bench_recovery qwsim)
endif()
