# Adds every direct subfolder of DIR that holds a CMakeLists.txt (and DIR itself if it has one).
function(ferrovane_add_subdirs dir)
  set(abs ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
  if(EXISTS ${abs}/CMakeLists.txt)
    add_subdirectory(${dir})
    return()
  endif()
  file(GLOB children LIST_DIRECTORIES true ${abs}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${child})
      add_subdirectory(${rel})
    endif()
  endforeach()
endfunction()

# ferrovane_test(NAME name SOURCES ... LIBS ... [LABELS ...])
# A GoogleTest executable whose cases are registered with ctest one by one.
function(ferrovane_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  # A test that runs the simulator fails on what the simulator recorded as a client's fault.
  if("ferrovane_testsupport" IN_LIST T_LIBS)
    target_link_libraries(${T_NAME} PRIVATE ferrovane_simcheck)
  endif()
  target_compile_definitions(${T_NAME} PRIVATE
    FERROVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    FERROVANE_BINARY_DIR="${PROJECT_BINARY_DIR}"
    FERROVANE_WIRE_RECORD=1)
  set(labels unit ${T_LABELS})
  set_property(GLOBAL APPEND PROPERTY FERROVANE_TEST_TARGETS ${T_NAME})
  if("concurrency" IN_LIST T_LABELS)
    set_property(GLOBAL APPEND PROPERTY FERROVANE_CONCURRENCY_TARGETS ${T_NAME})
  endif()
  # PROPERTIES reach set_tests_properties through several rounds of list expansion (the
  # configure step, the generated include file, the discovery script), each of which eats one
  # level of escaping; unescaped, every label after the first turns into a property name.
  string(REPLACE ";" "\\\\\\\\\\\\\\;" labels "${labels}")
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${labels}" TIMEOUT 300)
endfunction()

# ferrovane_harness_e2e(NAME name [LIBS ...])
# The *_test.cpp files of the calling folder as one end-to-end test of the real binary against
# the simulator, on the incoming road's harness (and the bridge tests' helpers).
function(ferrovane_harness_e2e)
  cmake_parse_arguments(T "" "NAME" "LIBS" ${ARGN})
  if(NOT TARGET ferrovane_account OR NOT TARGET ferrovane_testsupport)
    return()
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  ferrovane_test(NAME ${T_NAME} SOURCES ${sources}
    LIBS ferrovane_account ferrovane_testsupport ferrovane_wirecheck nlohmann_json::nlohmann_json
      ${T_LIBS}
    LABELS e2e sim)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests/e2e/bridge
    ${PROJECT_SOURCE_DIR}/tests/e2e/incoming)
  if(TARGET ferrovane)
    add_dependencies(${T_NAME} ferrovane)
  endif()
endfunction()

# ferrovane_bench(NAME name SOURCES ... LIBS ...)
function(ferrovane_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

# ferrovane_fuzz(NAME name SOURCES ... LIBS ... [SEEDS])
# Each fuzz target also gets a short ctest run (10 s) so CI exercises it. With SEEDS the run
# starts from the corpus folder fuzz-corpus/<name> that the fuzz_seeds tool fills from the
# reference vectors and the test fixtures (the fuzz.seeds test, run first).
function(ferrovane_fuzz)
  cmake_parse_arguments(F "SEEDS" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  set(corpus)
  if(F_SEEDS)
    set(corpus ${PROJECT_BINARY_DIR}/fuzz-corpus/${F_NAME})
  endif()
  add_test(NAME fuzz.${F_NAME}
           COMMAND ${F_NAME} -max_total_time=10 -rss_limit_mb=2048 -malloc_limit_mb=256 ${corpus})
  set_tests_properties(fuzz.${F_NAME} PROPERTIES LABELS fuzz TIMEOUT 120)
  if(F_SEEDS)
    set_tests_properties(fuzz.${F_NAME} PROPERTIES FIXTURES_REQUIRED fuzz_seeds)
  endif()
endfunction()
