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
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow=local
    -Wno-missing-field-initializers)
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
