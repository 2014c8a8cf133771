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

# tw_expose_headers(TARGET DIR [BASE FOLDER]): TARGET's include root holds DIR's own
# headers (and those of DIR/detail) and nothing else, each linked into
# build/include/TARGET/<path of DIR from FOLDER, src/ by default>/. Roots reach a
# target only through the libraries it links, so an include against the direction
# of the dependencies fails to build instead of passing by convention.
function(tw_expose_headers target dir)
  cmake_parse_arguments(ARG "" "BASE" "" ${ARGN})
  if(NOT ARG_BASE)
    set(ARG_BASE "${PROJECT_SOURCE_DIR}/src")
  endif()
  get_filename_component(dir "${dir}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  file(RELATIVE_PATH prefix "${ARG_BASE}" "${dir}")
  set(root "${CMAKE_BINARY_DIR}/include/${target}")
  file(REMOVE_RECURSE "${root}")
  file(GLOB headers CONFIGURE_DEPENDS "${dir}/*.hpp" "${dir}/*.h" "${dir}/detail/*.hpp")
  foreach(header ${headers})
    file(RELATIVE_PATH name "${dir}" "${header}")
    get_filename_component(folder "${root}/${prefix}/${name}" DIRECTORY)
    file(MAKE_DIRECTORY "${folder}")
    file(CREATE_LINK "${header}" "${root}/${prefix}/${name}" SYMBOLIC)
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE "${root}")
  else()
    target_include_directories(${target} PUBLIC "${root}")
  endif()
endfunction()

# tw_add_library(NAME DIR [DEPS ...] [BASE FOLDER]): DIR's sources, its headers exposed
# as tw_expose_headers says.
function(tw_add_library name dir)
  cmake_parse_arguments(ARG "" "BASE" "DEPS" ${ARGN})
  set(base)
  if(ARG_BASE)
    set(base BASE "${ARG_BASE}")
  endif()
  file(GLOB sources CONFIGURE_DEPENDS "${dir}/*.cpp")
  tw_platform_sources(sources)
  if(NOT sources)
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  else()
    add_library(${name} STATIC ${sources})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    tw_warnings(${name})
  endif()
  tw_expose_headers(${name} ${dir} ${base})
endfunction()

# tw_add_test(NAME DIR [DEPS ...]): every *.cpp of DIR into one GoogleTest executable.
# The sanitizer presets compile in batches (unity builds), where the anonymous
# namespaces of a batch's files are one: a test file keeps its helpers in a namespace
# named after the file instead.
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

# tw_translations(TARGET OUT_DIR INSTALL_DIR COMPONENT): the gettext catalogues of
# po/*.po (domain tarnwick-finder) as OUT_DIR/<lang>/LC_MESSAGES/tarnwick-finder.mo,
# built by TARGET (part of all) and installed below INSTALL_DIR with COMPONENT;
# TARGET builds nothing where msgfmt is not found.
function(tw_translations target out_dir install_dir component)
  find_program(TW_MSGFMT msgfmt)
  file(GLOB translations CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/po/*.po")
  set(mo_files)
  if(TW_MSGFMT)
    foreach(po IN LISTS translations)
      get_filename_component(lang "${po}" NAME_WE)
      set(mo "${out_dir}/${lang}/LC_MESSAGES/tarnwick-finder.mo")
      add_custom_command(OUTPUT "${mo}" COMMAND ${CMAKE_COMMAND} -E make_directory "${out_dir}/${lang}/LC_MESSAGES"
                         COMMAND "${TW_MSGFMT}" -o "${mo}" "${po}" DEPENDS "${po}" VERBATIM)
      list(APPEND mo_files "${mo}")
      install(FILES "${mo}" DESTINATION "${install_dir}/${lang}/LC_MESSAGES" COMPONENT ${component})
    endforeach()
  endif()
  add_custom_target(${target} ALL DEPENDS ${mo_files})
endfunction()
