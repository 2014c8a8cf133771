# One library per source folder, one test executable per library.
# Sources are globbed so that a new file in a folder joins its target.

function(tw_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(TW_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Platform pieces are split by file name: `*_mac.*` builds only on Apple, `*_linux.*`
# everywhere else. Both globs below drop the other platform's files, so one folder
# holds a portable interface and each platform's half of it.
function(tw_platform_sources var)
  if(APPLE)
    list(FILTER ${var} EXCLUDE REGEX "_linux\\.[^/]+$")
  else()
    list(FILTER ${var} EXCLUDE REGEX "_mac\\.[^/]+$")
  endif()
  set(${var} ${${var}} PARENT_SCOPE)
endfunction()

# tw_add_library(NAME DIR [DEPS ...])
function(tw_add_library name dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${dir}/*.cpp")
  tw_platform_sources(sources)
  if(NOT sources)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  tw_warnings(${name})
endfunction()

# tw_add_test(NAME DIR [DEPS ...]): every *.cpp of DIR into one GoogleTest executable.
function(tw_add_test name dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${dir}/*.cpp")
  tw_platform_sources(sources)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE TW_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  tw_warnings(${name})
  gtest_discover_tests(${name} NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS ${name})
endfunction()
