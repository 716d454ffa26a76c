# Object-layer figures (typed get, 64 KiB byte-array set) against baselines from the same run.
if(TARGET qwsim)
  qw_bench(bench_api SOURCES ${CMAKE_CURRENT_LIST_DIR}/ApiBench.cpp
           LIBS qw_api nlohmann_json::nlohmann_json)
  add_dependencies(bench_api qwsim)
endif()
