# Firmware transfer and end-to-end update figures against qwsim, against baselines from the same
# run.
if(TARGET qwsim)
  qw_bench(bench_updater SOURCES ${CMAKE_CURRENT_LIST_DIR}/UpdaterBench.cpp
           ${CMAKE_CURRENT_LIST_DIR}/EndToEnd.cpp
           LIBS qw_updater qw_birdwriter PkgConfig::QW_USB nlohmann_json::nlohmann_json)
  add_dependencies(bench_updater qwsim updater)
endif()
