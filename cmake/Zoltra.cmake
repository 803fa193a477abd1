# Helpers shared by every folder's build file.

# zq_add_plugin(<name> SOURCES ... [LIBS ...])
# A plug-in module loaded at run time with dlopen (an in-process COM server).
function(zq_add_plugin name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} MODULE ${A_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX "lib")
  target_link_libraries(${name} PRIVATE ${A_LIBS} zqplatform)
  target_link_options(${name} PRIVATE -Wl,--no-undefined)
endfunction()

# zq_add_gtests(<folder>)
# Every *_test.cpp in the folder becomes its own test program (linked with the
# test main, which gives each test process a fresh temporary environment).
# Every *_helper.cpp becomes a plain program that tests may start as a child
# process, named zqh_<file stem>. Every *_plugin.cpp becomes a plug-in module
# libzqp_<file stem>.so that tests load like the system's own modules.
function(zq_add_gtests dir)
  cmake_parse_arguments(A "" "" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(src ${tests})
    get_filename_component(stem ${src} NAME_WE)
    get_filename_component(folder ${dir} NAME)
    set(t ${folder}_${stem})
    add_executable(${t} ${src})
    target_link_libraries(${t} PRIVATE zqtest ${A_LIBS})
    gtest_discover_tests(${t} DISCOVERY_MODE PRE_TEST
                         WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin
                         PROPERTIES TIMEOUT 300)
  endforeach()
  file(GLOB helpers CONFIGURE_DEPENDS ${dir}/*_helper.cpp)
  foreach(src ${helpers})
    get_filename_component(stem ${src} NAME_WE)
    add_executable(zqh_${stem} ${src})
    target_link_libraries(zqh_${stem} PRIVATE zqplatform ${A_LIBS})
  endforeach()
  file(GLOB plugins CONFIGURE_DEPENDS ${dir}/*_plugin.cpp)
  foreach(src ${plugins})
    get_filename_component(stem ${src} NAME_WE)
    zq_add_plugin(zqp_${stem} SOURCES ${src} LIBS ${A_LIBS})
  endforeach()
endfunction()

# zq_add_benchmarks(<folder>): every *_bench.cpp is a Google Benchmark program.
function(zq_add_benchmarks dir)
  cmake_parse_arguments(A "" "" "LIBS" ${ARGN})
  file(GLOB benches CONFIGURE_DEPENDS ${dir}/*_bench.cpp)
  foreach(src ${benches})
    get_filename_component(stem ${src} NAME_WE)
    add_executable(bench_${stem} ${src})
    target_sources(bench_${stem} PRIVATE $<TARGET_OBJECTS:zqtestenv>)
    target_link_libraries(bench_${stem} PRIVATE benchmark::benchmark_main zqplatform ${A_LIBS})
    set_property(GLOBAL APPEND PROPERTY ZQ_BENCHMARKS bench_${stem})
  endforeach()
endfunction()
