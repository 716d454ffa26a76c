# Firmware transfer figures over TCP to qwsim against baselines from the same run.
if(TARGET qwsim)
  qw_bench(bench_updater SOURCES ${CMAKE_CURRENT_LIST_DIR}/UpdaterBench.cpp
           LIBS qw_updater nlohmann_json::nlohmann_json)
  add_dependencies(bench_updater qwsim)
endif()
