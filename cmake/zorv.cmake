# The folders includes are taken from.
set(ZORV_INCLUDE_ROOTS ${PROJECT_SOURCE_DIR}/libs ${PROJECT_SOURCE_DIR}/programs ${PROJECT_SOURCE_DIR})

# zorv_library(NAME [SUBDIRS dir ...] [DEPS lib ...] [EXCLUDE file ...])
#   One static library per folder, built from every .cpp in the folder, in
#   its internal/ subfolder and in the named SUBDIRS, except *_test.cpp, *_bench.cpp, *_fuzz.cpp,
#   main.cpp and the EXCLUDE files (paths from the folder). Includes name a folder within libs/ or
#   programs/, or a path from the repository root (tests/support/...).
function(zorv_library name)
  cmake_parse_arguments(ARG "" "" "SUBDIRS;DEPS;EXCLUDE" ${ARGN})
  set(patterns ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/internal/*.cpp)
  foreach(dir IN LISTS ARG_SUBDIRS)
    list(APPEND patterns ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/internal/*.cpp)
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${patterns})
  list(FILTER sources EXCLUDE REGEX "(_test|_bench|_fuzz)\\.cpp$|/main\\.cpp$")
  foreach(file IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${file})
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${ZORV_INCLUDE_ROOTS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${ZORV_INCLUDE_ROOTS})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# zorv_tests(NAME [SUBDIRS dir ...] [DEPS extra ...])
#   Builds NAME_tests from every *_test.cpp in the calling folder (its
#   internal/ subfolder and the named SUBDIRS) and registers each test case with ctest.
function(zorv_tests name)
  if(NOT ZORV_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SUBDIRS;DEPS" ${ARGN})
  set(patterns ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/internal/*_test.cpp)
  foreach(dir IN LISTS ARG_SUBDIRS)
    list(APPEND patterns ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/internal/*_test.cpp)
  endforeach()
  file(GLOB test_sources CONFIGURE_DEPENDS ${patterns})
  if(NOT test_sources)
    return()
  endif()
  add_executable(${name}_tests ${test_sources})
  target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "ZORV_BUILD_DIR=${PROJECT_BINARY_DIR}")
endfunction()
