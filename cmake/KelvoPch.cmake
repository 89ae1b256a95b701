# Precompiled headers. Asio and nlohmann/json (and GoogleTest in test
# programs) are parsed once per build instead of once per source file, which
# saves 1–2.5 s of a typical 15–18 s compile. Two
# small targets compile the headers once; every other C++ target of the tree
# reuses theirs, so their flags must match: the Asio definitions are global
# (see KelvoDeps.cmake) for that reason. KELVO_PCH turns it on.

set(kelvo_pch_headers <boost/asio.hpp> <nlohmann/json.hpp>)

function(kelvo_pch_targets out dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    kelvo_pch_targets(sub_targets ${sub})
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# kelvo_use_pch(): called once every target is defined.
function(kelvo_use_pch)
  if(NOT KELVO_PCH OR KELVO_FUZZ)
    return()
  endif()
  set(src ${PROJECT_SOURCE_DIR}/cmake/pch/pch.cpp)
  add_library(kelvo_pch STATIC ${src})
  # Boost's headers, not kelvo_asio: its Boost.URL definitions would make
  # the headers unusable to every target that does not link Boost.URL.
  target_link_libraries(kelvo_pch PRIVATE Boost::headers nlohmann_json::nlohmann_json)
  target_precompile_headers(kelvo_pch PRIVATE ${kelvo_pch_headers})
  set(with_tests FALSE)
  if(TARGET GTest::gtest)
    set(with_tests TRUE)
    add_library(kelvo_pch_tests STATIC ${src})
    target_link_libraries(kelvo_pch_tests PRIVATE Boost::headers nlohmann_json::nlohmann_json GTest::gtest GTest::gmock)
    target_precompile_headers(kelvo_pch_tests PRIVATE ${kelvo_pch_headers} <gtest/gtest.h> <gmock/gmock.h>)
    if(KELVO_TESTS_O0)
      # Compiled as the test programs are; a header compiled with other
      # optimisation would be refused by every one of them.
      target_compile_options(kelvo_pch_tests PRIVATE -O0)
    endif()
  endif()

  kelvo_pch_targets(targets ${PROJECT_SOURCE_DIR})
  foreach(t ${targets})
    if(t MATCHES "^kelvo_pch")
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    get_target_property(opted_out ${t} DISABLE_PRECOMPILE_HEADERS)
    if(opted_out OR NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    # Targets with headers of their own precompiled (the GTK layer) keep them;
    # targets with flags of their own cannot use the shared ones.
    get_target_property(own ${t} PRECOMPILE_HEADERS)
    get_target_property(options ${t} COMPILE_OPTIONS)
    get_target_property(dir ${t} SOURCE_DIR)
    get_property(dir_options DIRECTORY ${dir} PROPERTY COMPILE_OPTIONS)
    get_target_property(test_program ${t} KELVO_TEST_PROGRAM)
    if(test_program AND KELVO_TESTS_O0)
      list(APPEND dir_options -O0)
    endif()
    if(own OR NOT "${options}" STREQUAL "${dir_options}")
      continue()
    endif()
    get_target_property(sources ${t} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    if(NOT sources)
      continue()
    endif()
    get_target_property(libs ${t} LINK_LIBRARIES)
    if(with_tests AND libs AND "GTest::gtest" IN_LIST libs AND (test_program OR NOT KELVO_TESTS_O0))
      target_precompile_headers(${t} REUSE_FROM kelvo_pch_tests)
    else()
      target_precompile_headers(${t} REUSE_FROM kelvo_pch)
    endif()
  endforeach()
endfunction()
