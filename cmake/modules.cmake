# One static library per source folder, so a folder builds and tests on its own.
#   kestrum_module(NAME base DEPS kestrum_x PkgConfig::Y [EXCLUDE main.cpp])
# builds kestrum_base from every .cpp in the folder except those listed in EXCLUDE.
function(kestrum_module)
  cmake_parse_arguments(M "" "NAME" "EXCLUDE;DEPS" ${ARGN})
  file(GLOB M_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(x ${M_EXCLUDE})
    list(REMOVE_ITEM M_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${x})
  endforeach()
  if(M_SOURCES)
    add_library(kestrum_${M_NAME} STATIC ${M_SOURCES})
    target_link_libraries(kestrum_${M_NAME} PUBLIC kestrum_flags ${M_DEPS})
  else()
    # A folder with headers only (or not yet written).
    add_library(kestrum_${M_NAME} INTERFACE)
    target_link_libraries(kestrum_${M_NAME} INTERFACE kestrum_flags ${M_DEPS})
  endif()
endfunction()

# One GoogleTest binary per test file, so a test file builds and fails on its own.
#   kestrum_test_binary(NAME store DEPS kestrum_store [LABEL integration]
#                       [INTEGRATION stem...] [CONCURRENCY stem...] [SLOW stem...])
# builds <name>_<stem> for every <stem>.cpp ending in _test.cpp in the folder, linked with the
# shared test support (tests/support). Every test gets the folder's LABEL ("unit" unless
# given), or "integration" for the stems listed under INTEGRATION (tests that start other
# programs: Go peers, git, cppcheck, the stand-in, kestrum itself); the stems listed under
# CONCURRENCY (threads, signals or processes racing) also get
# "concurrency" and are built by the target kestrum_concurrency_tests, which the
# ThreadSanitizer run builds; those under SLOW also get "slow". A stem listed that has no
# file is an error, so a renamed test cannot silently lose its label.
function(kestrum_test_binary)
  cmake_parse_arguments(T "" "NAME;LABEL" "DEPS;INTEGRATION;CONCURRENCY;SLOW" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  file(GLOB T_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(stem ${T_INTEGRATION} ${T_CONCURRENCY} ${T_SLOW})
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${stem}.cpp)
      message(FATAL_ERROR "test label given for ${stem}, which has no ${stem}.cpp")
    endif()
  endforeach()
  foreach(src ${T_SOURCES})
    get_filename_component(stem ${src} NAME_WE)
    set(exe ${T_NAME}_${stem})
    add_executable(${exe} ${src})
    target_link_libraries(${exe} PRIVATE kestrum_test_support ${T_DEPS} GTest::gtest_main GTest::gmock)
    set(labels ${T_LABEL})
    if(stem IN_LIST T_INTEGRATION)
      set(labels integration)
    endif()
    if(stem IN_LIST T_CONCURRENCY)
      list(APPEND labels concurrency)
      set_property(GLOBAL APPEND PROPERTY KESTRUM_CONCURRENCY_TESTS ${exe})
    endif()
    if(stem IN_LIST T_SLOW)
      list(APPEND labels slow)
    endif()
    # Labels are set after discovery, from the list of test names the discovery script
    # leaves behind: handed to gtest_discover_tests, a list of labels would be split apart.
    # The limit only catches a hang: on a machine shared with other builds the stress and
    # durability tests under the address sanitizer have taken over ten minutes.
    gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 1800)
    set(label_file ${CMAKE_CURRENT_BINARY_DIR}/${exe}_labels.cmake)
    file(WRITE ${label_file}
      "if(DEFINED ${exe}_TESTS)\n"
      "  set_tests_properties(\${${exe}_TESTS} PROPERTIES LABELS \"${labels}\")\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_file})
  endforeach()
endfunction()
