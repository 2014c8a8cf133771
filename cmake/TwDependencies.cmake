# Boost.JSON and utf8proc, as the targets tw_json and tw_utf8proc.
#
# TW_SELF_CONTAINED compiles Boost.JSON in (src/json) and links utf8proc's static
# library, so that a program needs nothing at run time beyond the C and C++ runtime.
# The macOS extension must be so: Finder loads it on machines without Homebrew, and
# the hardened runtime refuses libraries signed by another team. utf8proc rather than
# Core Foundation's normalisation on macOS: the same code and Unicode tables on both
# systems, so the Linux tests speak for the Mac. A universal build needs a universal
# libutf8proc.a (docs/macos.md); TW_UTF8PROC_LIBRARY names it.

# Boost's own package files, which Boost 1.70 and later ship and CMake's FindBoost
# deferred to anyway; CMake 3.30 and later warn until a project says so.
if(POLICY CMP0167)
  cmake_policy(SET CMP0167 NEW)
endif()

if(TW_SELF_CONTAINED)
  find_package(Boost 1.81 REQUIRED)
  add_library(tw_json STATIC "${PROJECT_SOURCE_DIR}/src/json/boost_json.cpp")
  target_link_libraries(tw_json PUBLIC Boost::headers)
  # No automatic linking of Boost's compiled libraries (a Windows habit, kept off).
  target_compile_definitions(tw_json PUBLIC BOOST_ALL_NO_LIB)

  find_path(TW_UTF8PROC_INCLUDE utf8proc.h)
  find_library(TW_UTF8PROC_LIBRARY NAMES libutf8proc.a)
  if(NOT TW_UTF8PROC_INCLUDE OR NOT TW_UTF8PROC_LIBRARY)
    message(FATAL_ERROR "TW_SELF_CONTAINED needs utf8proc's static library (libutf8proc.a) and utf8proc.h")
  endif()
  # A library without one of the architectures asked for fails only at the link, with
  # a warning that is easy to miss: say so at once.
  if(APPLE AND CMAKE_OSX_ARCHITECTURES)
    execute_process(COMMAND lipo -archs "${TW_UTF8PROC_LIBRARY}" OUTPUT_VARIABLE tw_utf8proc_archs
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    separate_arguments(tw_utf8proc_archs)
    foreach(arch IN LISTS CMAKE_OSX_ARCHITECTURES)
      if(NOT arch IN_LIST tw_utf8proc_archs)
        message(FATAL_ERROR "${TW_UTF8PROC_LIBRARY} has no ${arch}: build utf8proc for "
                            "\"${CMAKE_OSX_ARCHITECTURES}\" and set TW_UTF8PROC_LIBRARY (docs/macos.md)")
      endif()
    endforeach()
  endif()
  add_library(tw_utf8proc INTERFACE)
  target_include_directories(tw_utf8proc SYSTEM INTERFACE "${TW_UTF8PROC_INCLUDE}")
  target_compile_definitions(tw_utf8proc INTERFACE UTF8PROC_STATIC)
  target_link_libraries(tw_utf8proc INTERFACE "${TW_UTF8PROC_LIBRARY}")
else()
  find_package(Boost 1.81 REQUIRED COMPONENTS json)
  add_library(tw_json INTERFACE)
  target_link_libraries(tw_json INTERFACE Boost::json Boost::headers)

  find_package(PkgConfig REQUIRED)
  pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
  add_library(tw_utf8proc INTERFACE)
  target_link_libraries(tw_utf8proc INTERFACE PkgConfig::UTF8PROC)
endif()
