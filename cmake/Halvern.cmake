# halvern_library(<folder> [DEPS ...])
# Declares the static library halvern_<folder> from every .cpp file below src/<folder>. Files under
# a "windows" folder are left out on other platforms and files under "posix" on Windows.
function(halvern_library folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE all_srcs CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(SORT all_srcs)
  set(srcs)
  foreach(s ${all_srcs})
    if(WIN32 AND s MATCHES "(^|/)posix/")
      continue()
    endif()
    if(NOT WIN32 AND s MATCHES "(^|/)windows/")
      continue()
    endif()
    list(APPEND srcs ${s})
  endforeach()
  add_library(halvern_${folder} STATIC ${srcs})
  target_include_directories(halvern_${folder} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(halvern_${folder} PUBLIC ${ARG_DEPS})
endfunction()

# halvern_test(<name> SOURCES ... [DEPS ...] [LABEL unit|integration|e2e] [EXTRA_LABELS ...]
#              [TEST_PREFIX <prefix>])
# One GoogleTest executable; every test case becomes a ctest test with the label (and the extra
# labels, e.g. "long" for tests that the sanitizer runs leave out). The prefix goes before each
# test's name, for a second executable built from the same test sources.
function(halvern_test name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT;TEST_PREFIX" "SOURCES;DEPS;EXTRA_LABELS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    HALVERN_BROKER_EXE="$<TARGET_FILE:halvern-broker>"
    HALVERN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${name}
    TEST_PREFIX "${ARG_TEST_PREFIX}"
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT})
  if(ARG_EXTRA_LABELS)
    # A list value does not survive gtest_discover_tests' PROPERTIES: the discovered tests get all
    # their labels from a file that ctest reads after the list of tests.
    set(labels ${ARG_LABEL} ${ARG_EXTRA_LABELS})
    set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
    file(WRITE "${labels_file}"
      "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${labels}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
  endif()
endfunction()
