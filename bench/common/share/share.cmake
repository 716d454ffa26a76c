# Link sharing: request/reply through a link-sharing server against a direct link, and
# requests per second with several clients, in the same run.
if(TARGET qwsim)
  qw_bench(bench_share SOURCES ${CMAKE_CURRENT_LIST_DIR}/ShareBench.cpp
           LIBS qw_share nlohmann_json::nlohmann_json)
  add_dependencies(bench_share qwsim)
endif()
