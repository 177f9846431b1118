# sidecar_rtc_part(<part> [DEPS <targets...>])
# Builds src/rtc/<part>/*.cpp into the static library rtc_<part>. Files are picked up by glob so
# that several people can add sources to one folder without editing this list.
function(sidecar_rtc_part part)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(rtc_${part} STATIC ${sources})
  target_link_libraries(rtc_${part} PUBLIC common ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# sidecar_unit_tests_in_folder(<prefix> LIBS <targets...>)
# Every *_test.cpp in the current folder becomes its own test executable <prefix>_<file>, so a
# file that does not build yet never blocks the others.
function(sidecar_unit_tests_in_folder prefix)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(test ${tests})
    get_filename_component(stem ${test} NAME_WE)
    sidecar_unit_test(${prefix}_${stem} SOURCES ${test} LIBS ${ARG_LIBS} FOLDER ${prefix})
  endforeach()
endfunction()
