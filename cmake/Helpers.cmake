# Every target of the project gets the same warnings; they are errors when QW_WERROR is on.
function(qw_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow)
  if(QW_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# The libraries of the device layer under common/, lowest first.
set(QW_DEVICE_LAYERS base transport usb link discovery share)

# qw_layer(NAME [DIR folder] [DEPS targets...] [EXCLUDE files...])
# One static library, qw_NAME, per layer folder (DIR, default NAME), made of every .cpp/.c
# in it; the folder is its public include directory.
function(qw_layer name)
  cmake_parse_arguments(L "" "DIR" "DEPS;EXCLUDE" ${ARGN})
  if(NOT L_DIR)
    set(L_DIR ${name})
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${PROJECT_SOURCE_DIR}/${L_DIR}/*.cpp ${PROJECT_SOURCE_DIR}/${L_DIR}/*.c)
  foreach(ex IN LISTS L_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "/${L_DIR}/${ex}$")
  endforeach()
  if(NOT srcs)
    set(stub ${CMAKE_BINARY_DIR}/stub_${name}.cpp)
    # Written only when its content changes, so a reconfigure does not rebuild the layer.
    file(CONFIGURE OUTPUT ${stub}
         CONTENT "// This layer has no sources yet.\nnamespace { [[maybe_unused]] int qw_stub_${name}; }\n")
    set(srcs ${stub})
  endif()
  add_library(qw_${name} STATIC ${srcs})
  target_include_directories(qw_${name} PUBLIC ${PROJECT_SOURCE_DIR}/${L_DIR})
  target_link_libraries(qw_${name} PUBLIC ${L_DEPS})
  qw_warnings(qw_${name})
endfunction()

# qw_test(NAME KIND LAYER SOURCES files... [LIBS targets...] [TIMEOUT s] [ENV vars...]
#         [RUN_SERIAL] [NO_DISCOVER] [COMMAND wrapper...] [LABELS extra...])
# KIND is unit, integration, e2e or fuzz; both KIND and LAYER become CTest labels. The
# extra label "threads" marks tests that CI also runs under the thread sanitizer.
# Every GoogleTest case becomes one CTest test, discovered when the tests run.
function(qw_test name kind layer)
  cmake_parse_arguments(T "RUN_SERIAL;NO_DISCOVER" "TIMEOUT" "SOURCES;LIBS;ENV;COMMAND;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_compile_definitions(${name} PRIVATE
      QW_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QW_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    # Programs of the project that a test starts run through the same emulator as the test.
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
    target_compile_definitions(${name} PRIVATE QW_TEST_EMULATOR="${emulator}")
  endif()
  qw_warnings(${name})
  set(labels ${kind} ${layer} ${T_LABELS})
  # The device layer's libraries share the label "common" as well as their own.
  if(layer IN_LIST QW_DEVICE_LAYERS)
    list(APPEND labels common)
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_ENV)
    list(APPEND props ENVIRONMENT "${T_ENV}")
  endif()
  if(T_RUN_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  if(T_NO_DISCOVER OR T_COMMAND)
    # One CTest test for the whole program: it reports "skipped" only when every case skipped.
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/AllSkipped.cpp)
    list(APPEND props SKIP_RETURN_CODE 77)
    if(T_COMMAND)
      # CTest puts the emulator of a cross build before a target named first, not after a
      # wrapper: the wrapper gets it here.
      add_test(NAME ${name} COMMAND ${T_COMMAND} ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${name}>)
    else()
      add_test(NAME ${name} COMMAND ${name})
    endif()
    set_tests_properties(${name} PROPERTIES ${props} LABELS "${labels}")
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         TEST_LIST ${name}_TESTS PROPERTIES ${props})
    # Discovery flattens list-valued properties, so the labels are set by a script that
    # CTest reads after the discovered tests.
    set(label_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${label_file}
         "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${labels}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_file})
  endif()
endfunction()

# qw_fuzz(NAME SOURCES files... LIBS targets... CORPUS dir [SECONDS n])
# In a QW_FUZZ build the target is a libFuzzer binary run for a bounded time over its
# seed corpus; in every other build it replays the corpus once as a regression test.
function(qw_fuzz name)
  cmake_parse_arguments(F "" "CORPUS;SECONDS;LAYER" "SOURCES;LIBS" ${ARGN})
  if(NOT F_SECONDS)
    set(F_SECONDS 20)
  endif()
  if(NOT F_LAYER)
    set(F_LAYER fuzz)
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  qw_warnings(${name})
  if(QW_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set(work ${CMAKE_BINARY_DIR}/fuzz-work/${name})
    file(MAKE_DIRECTORY ${work})
    add_test(NAME ${name}
             COMMAND ${name} -max_total_time=${F_SECONDS} -timeout=10 -rss_limit_mb=2048
                     -artifact_prefix=${work}/ ${work} ${F_CORPUS})
  else()
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz/support/replay_main.cpp)
    add_test(NAME ${name} COMMAND ${name} ${F_CORPUS})
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "fuzz;${F_LAYER}" TIMEOUT 300)
endfunction()

# qw_bench(NAME SOURCES files... LIBS targets...): a Google Benchmark program (not a test).
function(qw_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support
                             ${PROJECT_SOURCE_DIR}/bench/support)
  target_compile_definitions(${name} PRIVATE QW_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QW_BINARY_DIR="${CMAKE_BINARY_DIR}")
  qw_warnings(${name})
endfunction()
