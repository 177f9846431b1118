include(GoogleTest)

# sidecar_unit_test(<name> SOURCES <files...> LIBS <targets...> [FOLDER <label>])
# One GoogleTest executable, its cases registered with ctest one by one as <name>.<Suite>.<Case>,
# so `ctest -R rtc_ice` picks a folder's tests by name. Their one label is "unit" or
# "unit-<folder>" (a test gets a single label here: CMake 3.25 splits a list of them into
# property names), which `-L unit` and `-L rtc_ice` both match, labels being regular expressions.
function(sidecar_unit_test name)
  cmake_parse_arguments(ARG "" "FOLDER" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  set(label unit)
  if(ARG_FOLDER)
    set(label unit-${ARG_FOLDER})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${name}." PROPERTIES LABELS ${label})
endfunction()

# Adds every sub-folder of the current folder that has a CMakeLists.txt, in name order.
function(sidecar_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
