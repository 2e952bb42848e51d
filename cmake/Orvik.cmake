# Build helpers shared by every folder.
#
# orvik_library(NAME [LINK libs...]) builds a static library from the folder's
# *.cpp files (tests and fuzz targets excluded) and, when tests are on, one
# GoogleTest program NAME_tests from its *_test.cpp files.
#
# Fuzz targets are *_fuzz.cpp files beside the parser they drive; each defines
# LLVMFuzzerTestOneInput. With ORVIK_FUZZ=ON (clang only) each becomes a program
# of the same name, linked with libFuzzer. Its seed corpus is the folder
# testdata/fuzz/<target name>/ beside it.

function(orvik_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic
    -Wno-missing-field-initializers)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # clang has no -Wshadow=local (the sanitizer and fuzz trees use clang).
    target_compile_options(${target} PRIVATE -Wshadow=local)
  endif()
  if(ORVIK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

function(orvik_library name)
  cmake_parse_arguments(ARG "" "" "LINK;TEST_LINK" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  set(lib_sources)
  set(test_sources)
  set(fuzz_sources)
  foreach(src IN LISTS sources)
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    elseif(src MATCHES "_fuzz\\.cpp$")
      list(APPEND fuzz_sources ${src})
    elseif(NOT src MATCHES "/testdata/")
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  if(NOT lib_sources)
    # A folder that has no code yet still gives a target others can link.
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${stub} "// intentionally empty\n")
    list(APPEND lib_sources ${stub})
  endif()
  add_library(${name} STATIC ${lib_sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LINK} Threads::Threads)
  orvik_warnings(${name})
  if(ORVIK_BUILD_TESTS AND test_sources)
    add_executable(${name}_tests ${test_sources})
    target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_LINK} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}_tests PRIVATE
      ORVIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      ORVIK_BINARY_DIR="${PROJECT_BINARY_DIR}")
    orvik_warnings(${name}_tests)
    gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
  if(ORVIK_FUZZ)
    foreach(src IN LISTS fuzz_sources)
      get_filename_component(fuzz_name ${src} NAME_WE)
      get_filename_component(fuzz_dir ${src} DIRECTORY)
      add_executable(${fuzz_name} ${src})
      target_link_libraries(${fuzz_name} PRIVATE ${name})
      target_link_options(${fuzz_name} PRIVATE -fsanitize=fuzzer)
      orvik_warnings(${fuzz_name})
      set_property(GLOBAL APPEND PROPERTY ORVIK_FUZZ_TARGETS "${fuzz_name}|${fuzz_dir}/testdata/fuzz/${fuzz_name}")
    endforeach()
  endif()
endfunction()

# One short CTest run (label "fuzz") per fuzz target on its seed corpus, with
# a fresh work folder under <build>/fuzz/<name>. bench/fuzz_long.sh runs them
# for longer.
set(ORVIK_FUZZ_SECONDS 10 CACHE STRING "Seconds each fuzz target runs under CTest")
function(orvik_fuzz_tests)
  if(NOT ORVIK_FUZZ)
    return()
  endif()
  get_property(targets GLOBAL PROPERTY ORVIK_FUZZ_TARGETS)
  foreach(entry IN LISTS targets)
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 fuzz_name)
    list(GET parts 1 seeds)
    if(NOT IS_DIRECTORY ${seeds})
      message(FATAL_ERROR "fuzz target ${fuzz_name} has no seed corpus folder ${seeds}")
    endif()
    add_test(NAME fuzz.${fuzz_name}
      COMMAND bash ${PROJECT_SOURCE_DIR}/cmake/run_fuzz.sh $<TARGET_FILE:${fuzz_name}> ${seeds}
        ${PROJECT_BINARY_DIR}/fuzz/${fuzz_name} ${ORVIK_FUZZ_SECONDS} -runs=2000000)
    set_tests_properties(fuzz.${fuzz_name} PROPERTIES LABELS fuzz TIMEOUT 300)
  endforeach()
endfunction()
