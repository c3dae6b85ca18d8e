# Helpers shared by every package.

# Adds every direct child folder of the current source folder that has a
# CMakeLists.txt, so a new package needs no edit outside its own folder.
function(nuvra_add_child_folders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/${child}" AND EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt")
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# nuvra_library(<name> SOURCES ... [DEPS ...])
# Declares the static library nuvra_<name>; headers are included as "<name>/file.h"
# from src/.
function(nuvra_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(nuvra_${name} STATIC ${ARG_SOURCES})
  target_include_directories(nuvra_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(nuvra_${name} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

# nuvra_test(<folder> SOURCES ... [DEPS ...] [PROPERTIES <ctest property> <value> ...])
# One GoogleTest executable per package, each test case a ctest entry.
function(nuvra_test folder)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PROPERTIES" ${ARGN})
  set(target test_${folder})
  string(REPLACE "/" "_" target "${target}")
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    NUVRA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    NUVRA_BINARY_DIR="${PROJECT_BINARY_DIR}"
    NUVRA_SHARED_FIXTURES="${PROJECT_SOURCE_DIR}/../shared/fixtures")
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ENVIRONMENT "NUVRA_BIN_DIR=${PROJECT_BINARY_DIR}/bin" ${ARG_PROPERTIES})
endfunction()

# nuvra_bench(<name> SOURCES ... [DEPS ...])
# A benchmark program build/bin/bench_<name>, run by scripts/bench <name>,
# which builds it by name: the default build (and so the test suite) leaves
# benchmarks out.
function(nuvra_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(bench_${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  target_link_libraries(bench_${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  target_compile_definitions(bench_${name} PRIVATE NUVRA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endfunction()

# nuvra_fuzz_target(<name> SOURCES ... [LIBS ...] [LINK ...] [ARGS ...] [SEEDS ...])
# A libFuzzer target for FUZZ=ON builds with clang: compiles its own
# instrumented copy of the sources of every library in LIBS, links LINK, and
# registers the ctest `<name>` that runs it for 30 s with ARGS, its new inputs
# in the build tree and SEEDS as starting corpus folders.
function(nuvra_fuzz_target name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LINK;ARGS;SEEDS" ${ARGN})
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "FUZZ=ON needs clang (CXX=clang++-16)")
  endif()
  set(sources ${ARG_SOURCES})
  foreach(lib IN LISTS ARG_LIBS)
    get_target_property(lib_sources ${lib} SOURCES)
    get_target_property(lib_dir ${lib} SOURCE_DIR)
    foreach(src IN LISTS lib_sources)
      if(NOT IS_ABSOLUTE "${src}")
        set(src "${lib_dir}/${src}")
      endif()
      list(APPEND sources "${src}")
    endforeach()
  endforeach()
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests" "${PROJECT_SOURCE_DIR}/src")
  # clang before 19 implements conditionally trivial special members but does
  # not announce them, and libstdc++ 12 hides std::expected without the macro.
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined
    -D__cpp_concepts=202002L -Wno-macro-redefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${ARG_LINK} Threads::Threads)
  set(corpus "${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus")
  file(MAKE_DIRECTORY "${corpus}")
  add_test(NAME ${name} COMMAND ${name} -max_total_time=30 -rss_limit_mb=2048 ${ARG_ARGS} "${corpus}" ${ARG_SEEDS})
  # libFuzzer reads its whole seed corpus before the 30 s begin to count, and
  # a run shares the machine with every other target: room for both.
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
endfunction()
