# One static library per folder: every .cpp directly in DIR (and in DIR/linux
# when it exists) belongs to it. New files need no CMake edit.
function(kelvo_library name)
  cmake_parse_arguments(K "" "DIR" "DEPS" ${ARGN})
  if(NOT K_DIR)
    set(K_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${K_DIR}/*.cpp ${K_DIR}/linux/*.cpp)
  # A program's entry (main.cpp) is never part of a library.
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${K_DEPS})
endfunction()

# One test executable per test folder: every .cpp in it, GoogleTest's main,
# each test registered with CTest under the given labels.
function(kelvo_tests name)
  cmake_parse_arguments(K "" "DIR" "DEPS;LABELS" ${ARGN})
  if(NOT K_DIR)
    set(K_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${K_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${K_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Marks it for the tests' precompiled headers (cmake/KelvoPch.cmake).
  set_target_properties(${name} PROPERTIES KELVO_TEST_PROGRAM TRUE)
  if(KELVO_TESTS_O0)
    target_compile_options(${name} PRIVATE -O0)
  endif()
  target_compile_definitions(${name} PRIVATE
    KELVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}" KELVO_BINARY_DIR="${PROJECT_BINARY_DIR}")
  include(GoogleTest)
  set(props TIMEOUT 300)
  # One label only: gtest_discover_tests takes PROPERTIES as a flat list, so a
  # second label would be read as a property name.
  list(LENGTH K_LABELS label_count)
  if(label_count GREATER 1)
    message(FATAL_ERROR "${name}: give one label (got ${K_LABELS})")
  endif()
  if(K_LABELS)
    list(APPEND props LABELS "${K_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
