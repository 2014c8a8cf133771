# The macOS sources on Linux: GCC's Objective-C runtime with GNUstep's Foundation and
# AppKit, compiled by clang. Apple's FinderSync, the macOS 11/12 symbol images and
# libdispatch, which Linux lacks, are declared in tests/hosts/macos/runtime/include and
# played by the run-time tests. Debian: gobjc++ libobjc-12-dev libgnustep-base-dev
# libgnustep-gui-dev (scripts/macos-runtime installs them).

if(NOT CMAKE_OBJCXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "The Objective-C run-time tests need clang as the Objective-C++ compiler")
endif()

# GCC's runtime headers and library live in GCC's own folders.
execute_process(COMMAND gcc -print-file-name=include OUTPUT_VARIABLE tw_gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND gcc -print-file-name=libobjc.so OUTPUT_VARIABLE tw_gcc_libobjc OUTPUT_STRIP_TRAILING_WHITESPACE)
find_path(TW_GNUSTEP_INCLUDE Foundation/Foundation.h PATHS /usr/include/GNUstep /usr/local/include/GNUstep)
find_path(TW_GNU_OBJC_INCLUDE objc/runtime.h PATHS "${tw_gcc_include}" NO_DEFAULT_PATH)
find_library(TW_GNUSTEP_BASE gnustep-base)
find_library(TW_GNUSTEP_GUI gnustep-gui)
if(NOT TW_GNUSTEP_INCLUDE OR NOT TW_GNU_OBJC_INCLUDE OR NOT TW_GNUSTEP_BASE OR NOT TW_GNUSTEP_GUI
   OR NOT EXISTS "${tw_gcc_libobjc}")
  message(FATAL_ERROR "GNUstep or GCC's Objective-C runtime is missing (scripts/macos-runtime installs them)")
endif()

add_library(tw_gnu_objc INTERFACE)
target_include_directories(tw_gnu_objc SYSTEM INTERFACE
  "${PROJECT_SOURCE_DIR}/tests/hosts/macos/runtime/include" "${TW_GNUSTEP_INCLUDE}" "${TW_GNU_OBJC_INCLUDE}")
target_compile_definitions(tw_gnu_objc INTERFACE
  $<$<COMPILE_LANGUAGE:OBJCXX>:GNUSTEP GNUSTEP_BASE_LIBRARY=1 GNU_GUI_LIBRARY=1 GNU_RUNTIME=1>)
# -Wno-cast-function-type: GCC's runtime declares IMP variadic, so every IMP cast warns.
target_compile_options(tw_gnu_objc INTERFACE
  $<$<COMPILE_LANGUAGE:OBJCXX>:-fobjc-runtime=gcc -fobjc-exceptions -fconstant-string-class=NSConstantString
                                -Wno-cast-function-type>)
target_link_libraries(tw_gnu_objc INTERFACE "${TW_GNUSTEP_GUI}" "${TW_GNUSTEP_BASE}" "${tw_gcc_libobjc}")
