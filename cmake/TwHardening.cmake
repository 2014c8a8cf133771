# What the file managers load is built as Debian builds its own packages' binaries:
# a module runs inside the user's file manager (and, from GNOME Files 47 on, inside
# every application's file chooser), so it carries the hardening of the process it
# lives in.
#
# TW_HARDENING_COMPILE_OPTIONS, TW_HARDENING_LINK_OPTIONS: the hardening flags of
# `dpkg-buildflags` with every hardening feature on (the optimisation, debug and
# path-mapping flags it also prints stay the build type's), plus those a newer dpkg
# adds that this one predates (-fstack-clash-protection, -fcf-protection: Debian 13)
# where the compiler has them, so that both releases' packages are hardened alike.
# Without dpkg-buildflags (not Debian), the flags Debian 12 uses.
#
# tw_module_flags(TARGET...): the flags for the objects that go into a module: hidden
# visibility, no STB_GNU_UNIQUE objects (they bind process-wide even in a module
# loaded locally, so a second extension built with another Boost would share Asio's
# service ids with ours), and, in an optimised build, the hardening flags.
# tw_module_directory_flags(): the same for every target of the current folder and
# below, with the hardening link flags too.

include(CheckCXXCompilerFlag)

set(tw_hardening_pattern
    "^-(fstack-protector.*|fstack-clash-protection|fcf-protection.*|mbranch-protection=.*|[DU]_FORTIFY_SOURCE(=.*)?|Wformat.*|Werror=format-security)$")
set(TW_HARDENING_COMPILE_OPTIONS)
set(TW_HARDENING_LINK_OPTIONS)
find_program(TW_DPKG_BUILDFLAGS dpkg-buildflags)
if(TW_DPKG_BUILDFLAGS)
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(COMMAND "${CMAKE_COMMAND}" -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                            "${TW_DPKG_BUILDFLAGS}" --get ${kind}
                    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    if(kind STREQUAL "LDFLAGS")
      list(FILTER flags INCLUDE REGEX "^-Wl,-z,(relro|now)$")
      list(APPEND TW_HARDENING_LINK_OPTIONS ${flags})
    else()
      list(FILTER flags INCLUDE REGEX "${tw_hardening_pattern}")
      list(APPEND TW_HARDENING_COMPILE_OPTIONS ${flags})
    endif()
  endforeach()
else()
  set(TW_HARDENING_COMPILE_OPTIONS -D_FORTIFY_SOURCE=2 -fstack-protector-strong -Wformat -Werror=format-security)
  set(TW_HARDENING_LINK_OPTIONS -Wl,-z,relro -Wl,-z,now)
endif()
foreach(flag -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "TW_HAS${flag}" has_flag)
  if(NOT TW_HARDENING_COMPILE_OPTIONS MATCHES "${flag}")
    check_cxx_compiler_flag(${flag} ${has_flag})
    if(${has_flag})
      list(APPEND TW_HARDENING_COMPILE_OPTIONS ${flag})
    endif()
  endif()
endforeach()
message(STATUS "Module hardening: ${TW_HARDENING_COMPILE_OPTIONS} ${TW_HARDENING_LINK_OPTIONS}")

# _FORTIFY_SOURCE needs the optimiser; a debug build keeps its plain objects.
set(tw_optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
set(tw_no_unique "$<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>")

function(tw_module_flags)
  foreach(target IN LISTS ARGN)
    set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
    target_compile_options(${target} PRIVATE ${tw_no_unique} "$<${tw_optimised}:${TW_HARDENING_COMPILE_OPTIONS}>")
  endforeach()
endfunction()

macro(tw_module_directory_flags)
  set(CMAKE_CXX_VISIBILITY_PRESET hidden)
  set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)
  add_compile_options(${tw_no_unique} "$<${tw_optimised}:${TW_HARDENING_COMPILE_OPTIONS}>")
  add_link_options("$<${tw_optimised}:${TW_HARDENING_LINK_OPTIONS}>")
endmacro()
