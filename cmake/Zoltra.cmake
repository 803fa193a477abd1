# Helpers shared by every folder's build file.

# ZQ_FUZZ: the fuzz build (make fuzz, tools/run-fuzz) with clang. Every
# library and program is instrumented for libFuzzer and built with
# AddressSanitizer and UndefinedBehaviorSanitizer; only the fuzz targets link
# libFuzzer itself (tests/fuzz). The sanitizer runtime lives in the
# executable, so shared libraries and modules built for fuzzing leave their
# sanitizer symbols undefined (zq_link_no_undefined does nothing then).
option(ZQ_FUZZ "Build the fuzz targets with libFuzzer (clang)" OFF)
if(ZQ_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ZQ_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=vptr
                      -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize=vptr)
  # clang's -Wshadow also reports a parameter of a nested class's member
  # that shares its name with a field of the enclosing class, which g++ (the
  # build warnings are judged by) does not: shown here, not fatal.
  add_compile_options(-Wno-error=shadow)
endif()

# zq_link_no_undefined(<target>)
# A shared library or module must resolve every symbol at link time, except
# in the fuzz build (see ZQ_FUZZ).
function(zq_link_no_undefined target)
  if(NOT ZQ_FUZZ)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()

# zq_add_plugin(<name> SOURCES ... [LIBS ...])
# A plug-in module loaded at run time with dlopen (an in-process COM server).
function(zq_add_plugin name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} MODULE ${A_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX "lib")
  target_link_libraries(${name} PRIVATE ${A_LIBS} zqplatform)
  zq_link_no_undefined(${name})
endfunction()

# zq_add_gtests(TESTS <x_test.cpp>... [HELPERS <x_helper.cpp>...]
#               [PLUGINS <x_plugin.cpp>...] [LIBS <lib>...] [DEPENDS <target>...])
# For a folder under tests/: each test source becomes its own test program
# <folder path with "_">_<stem> (tests/control/module/csc_test.cpp is
# control_module_csc_test), linked with the test library, which gives each
# test process a fresh temporary environment. Each helper becomes a plain
# program zqh_<stem> that tests start as a child process; each plug-in a
# module libzqp_<stem>.so that tests load like the system's own modules.
# DEPENDS names what the tests load or start at run time (modules, programs),
# so that it is built before them.
function(zq_add_gtests)
  cmake_parse_arguments(A "" "" "TESTS;HELPERS;PLUGINS;LIBS;DEPENDS" ${ARGN})
  if(A_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "zq_add_gtests: unknown arguments ${A_UNPARSED_ARGUMENTS}")
  endif()
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" prefix ${rel})
  foreach(src ${A_TESTS})
    get_filename_component(stem ${src} NAME_WE)
    set(t ${prefix}_${stem})
    add_executable(${t} ${src})
    target_link_libraries(${t} PRIVATE zqtest ${A_LIBS})
    if(A_DEPENDS)
      add_dependencies(${t} ${A_DEPENDS})
    endif()
    # The list of tests is asked of the program when ctest starts. Under the
    # sanitizers on a loaded machine that can take longer than the default
    # 5 seconds, which fails the whole run.
    gtest_discover_tests(${t} DISCOVERY_MODE PRE_TEST
                         DISCOVERY_TIMEOUT 120
                         WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin
                         PROPERTIES TIMEOUT 300)
  endforeach()
  foreach(src ${A_HELPERS})
    get_filename_component(stem ${src} NAME_WE)
    add_executable(zqh_${stem} ${src})
    target_link_libraries(zqh_${stem} PRIVATE zqplatform ${A_LIBS})
  endforeach()
  foreach(src ${A_PLUGINS})
    get_filename_component(stem ${src} NAME_WE)
    zq_add_plugin(zqp_${stem} SOURCES ${src} LIBS ${A_LIBS})
  endforeach()
endfunction()

# zq_add_benchmarks(BENCHMARKS <x_bench.cpp>... [LIBS <lib>...])
# Each source is a Google Benchmark program bench_<stem>, run in the tests'
# temporary environment.
function(zq_add_benchmarks)
  cmake_parse_arguments(A "" "" "BENCHMARKS;LIBS" ${ARGN})
  if(A_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "zq_add_benchmarks: unknown arguments ${A_UNPARSED_ARGUMENTS}")
  endif()
  foreach(src ${A_BENCHMARKS})
    get_filename_component(stem ${src} NAME_WE)
    add_executable(bench_${stem} ${src})
    target_sources(bench_${stem} PRIVATE $<TARGET_OBJECTS:zqtestenv>)
    target_link_libraries(bench_${stem} PRIVATE benchmark::benchmark_main zqplatform ${A_LIBS})
    set_property(GLOBAL APPEND PROPERTY ZQ_BENCHMARKS bench_${stem})
  endforeach()
endfunction()
