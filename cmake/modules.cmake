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
#   kestrum_test_binary(NAME store DEPS kestrum_store)
# builds <name>_<stem> for every <stem>.cpp ending in _test.cpp in the folder, linked with the
# shared test support (tests/support).
function(kestrum_test_binary)
  cmake_parse_arguments(T "" "NAME" "DEPS" ${ARGN})
  file(GLOB T_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(src ${T_SOURCES})
    get_filename_component(stem ${src} NAME_WE)
    set(exe ${T_NAME}_${stem})
    add_executable(${exe} ${src})
    target_link_libraries(${exe} PRIVATE kestrum_test_support ${T_DEPS} GTest::gtest_main GTest::gmock)
    gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 900)
  endforeach()
endfunction()
