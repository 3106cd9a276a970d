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

# One GoogleTest binary per test folder: tests_<name>, built from every *_test.cpp in the folder
# and linked with the shared test support (tests/support).
#   kestrum_test_binary(NAME store DEPS kestrum_store [LABEL integration]
#                       [INTEGRATION stem...] [CONCURRENCY stem...] [SLOW stem...]
#                       [PROGRAMS target...] [DEFINITIONS name=value...])
# Labels follow the file a test is written in. Every test gets the folder's LABEL ("unit"
# unless given), or "integration" for the stems listed under INTEGRATION (tests that start
# other programs: Go peers, git, cppcheck, the stand-in, kestrum itself); the stems listed
# under CONCURRENCY (threads, signals or processes racing) also get "concurrency", those under
# SLOW also get "slow". A stem listed that has no file is an error, so a renamed test cannot
# silently lose its label. PROGRAMS are built before the binary (the programs its tests
# start); DEFINITIONS are compile definitions for the whole binary.
#
# A test is matched to its file by its suite: the configure step reads the TEST, TEST_F, TEST_P
# and TYPED_TEST lines of every file, and a suite written in two files with different labels is
# an error. The ThreadSanitizer tree (KESTRUM_SANITIZE=thread) builds each binary from its
# CONCURRENCY files alone, so that the target kestrum_concurrency_tests, which it builds, holds
# exactly the tests labelled "concurrency".
function(kestrum_test_binary)
  cmake_parse_arguments(T "" "NAME;LABEL" "DEPS;INTEGRATION;CONCURRENCY;SLOW;PROGRAMS;DEFINITIONS"
    ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  file(GLOB T_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(stem ${T_INTEGRATION} ${T_CONCURRENCY} ${T_SLOW})
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${stem}.cpp)
      message(FATAL_ERROR "test label given for ${stem}, which has no ${stem}.cpp")
    endif()
  endforeach()
  set(exe tests_${T_NAME})
  set(sources)
  set(suites)
  foreach(src ${T_SOURCES})
    get_filename_component(stem ${src} NAME_WE)
    set(labels ${T_LABEL})
    if(stem IN_LIST T_INTEGRATION)
      set(labels integration)
    endif()
    if(stem IN_LIST T_CONCURRENCY)
      list(APPEND labels concurrency)
    endif()
    if(stem IN_LIST T_SLOW)
      list(APPEND labels slow)
    endif()
    # A new suite in a file changes the labels, so an edited test file configures again.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src})
    file(STRINGS ${src} lines REGEX "^[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\(")
    foreach(line IN LISTS lines)
      # A line holding a ";" comes back in pieces, so each piece is matched again.
      if(NOT line MATCHES
          "^[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\([ \t]*([A-Za-z_][A-Za-z0-9_]*)")
        continue()
      endif()
      set(suite ${CMAKE_MATCH_2})
      if(DEFINED file_of_${suite})
        if(NOT "${labels_of_${suite}}" STREQUAL "${labels}")
          message(FATAL_ERROR "test suite ${suite} is written in ${file_of_${suite}} "
            "(labels ${labels_of_${suite}}) and in ${stem}.cpp (labels ${labels}): "
            "a test's labels follow its suite, so give one of them another name")
        endif()
      else()
        set(file_of_${suite} ${stem}.cpp)
        set(labels_of_${suite} "${labels}")
        list(APPEND suites ${suite})
      endif()
    endforeach()
    if(NOT KESTRUM_SANITIZE STREQUAL "thread" OR stem IN_LIST T_CONCURRENCY)
      list(APPEND sources ${src})
    endif()
  endforeach()
  if(NOT sources)
    return()
  endif()

  add_executable(${exe} ${sources})
  target_link_libraries(${exe} PRIVATE kestrum_test_support ${T_DEPS} GTest::gtest_main GTest::gmock)
  if(T_DEFINITIONS)
    target_compile_definitions(${exe} PRIVATE ${T_DEFINITIONS})
  endif()
  if(T_PROGRAMS)
    add_dependencies(${exe} ${T_PROGRAMS})
  endif()
  if(T_CONCURRENCY)
    set_property(GLOBAL APPEND PROPERTY KESTRUM_CONCURRENCY_TESTS ${exe})
  endif()
  # Each test runs in a process of its own (one --gtest_filter per test), so tests that change
  # the environment, the working directory or signal dispositions still do not meet.
  # The limit only catches a hang: on a machine shared with other builds the stress and
  # durability tests under the address sanitizer have taken over ten minutes.
  gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 1800)

  # Labels are set after discovery, from the list of test names the discovery script leaves
  # behind: handed to gtest_discover_tests, a list of labels would be split apart. A test name
  # is [Prefix/]Suite[/N].Name[/Param], so the suite is the part before the first dot that
  # names a known suite.
  set(text "")
  foreach(suite ${suites})
    string(APPEND text "set(\"${exe}_labels_of_${suite}\" \"${labels_of_${suite}}\")\n")
  endforeach()
  string(APPEND text
    "foreach(test IN LISTS ${exe}_TESTS)\n"
    "  string(REGEX REPLACE \"\\\\..*\" \"\" head \"\${test}\")\n"
    "  string(REPLACE \"/\" \";\" parts \"\${head}\")\n"
    "  set(labels \"\")\n"
    "  foreach(part IN LISTS parts)\n"
    "    if(DEFINED \"${exe}_labels_of_\${part}\")\n"
    "      set(labels \"\${${exe}_labels_of_\${part}}\")\n"
    "    endif()\n"
    "  endforeach()\n"
    "  if(labels STREQUAL \"\")\n"
    "    message(FATAL_ERROR \"${exe}: no *_test.cpp in ${CMAKE_CURRENT_SOURCE_DIR} writes \"\n"
    "      \"the suite of \${test}; configure the build again\")\n"
    "  endif()\n"
    "  set_tests_properties(\"\${test}\" PROPERTIES LABELS \"\${labels}\")\n"
    "endforeach()\n")
  set(label_file ${CMAKE_CURRENT_BINARY_DIR}/${exe}_labels.cmake)
  file(WRITE ${label_file} "${text}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_file})
endfunction()
