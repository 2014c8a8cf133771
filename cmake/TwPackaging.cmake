# The Debian packages of the file-manager extensions: cpack -G DEB in a build folder
# (scripts/package-check builds them from a release build, as CI does, and checks
# them with lintian). The GNOME Files, Nemo and Caja modules are one package;
# Dolphin's plugins, where built, are a second one, as KDE users expect: installing it
# pulls in no GTK file manager's libraries, nor the GNOME one any of Qt or KDE
# Frameworks.
#
# Made as Debian makes its own: stripped objects; dependencies read from the binaries
# (dpkg-shlibdeps), so that nothing names a library version and a package built on
# each release depends on that release's libraries; a copyright file and a changelog
# (packaging/debian) in each package's documentation folder.

include(GNUInstallDirs)

set(CPACK_PACKAGE_NAME "tarnwick-file-manager-extension")
set(CPACK_PACKAGE_VENDOR "TarnWick")
set(CPACK_PACKAGE_CONTACT "TarnWick <support@tarnwick.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
# Stripped as dh_strip strips (cmake/TwPackageStrip.cmake), which CPack's own strip
# does not: it leaves the compiler's .comment section.
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/TwPackageStrip.cmake")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
# The synopses quote the menu item: written to CPack's configuration as they are.
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

# A new version needs its changelog entry first.
set(tw_changelog "${PROJECT_SOURCE_DIR}/packaging/debian/changelog")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${tw_changelog}")
file(STRINGS "${tw_changelog}" tw_changelog_head LIMIT_COUNT 1)
if(NOT tw_changelog_head MATCHES "^${CPACK_PACKAGE_NAME} \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog has no entry for ${PROJECT_VERSION} on top")
endif()

# tw_package(COMPONENT NAME SECTION SYNOPSIS DESCRIPTION [DEPENDS ...]): the package NAME
# of the files installed with COMPONENT, with its copyright file and changelog.
# DEPENDS: what it loads at run time without linking it, which dpkg-shlibdeps cannot see.
function(tw_package component name section synopsis description)
  string(TOUPPER "${component}" comp)
  set(CPACK_COMPONENTS_ALL ${CPACK_COMPONENTS_ALL} ${component} PARENT_SCOPE)
  set(CPACK_DEBIAN_${comp}_PACKAGE_NAME "${name}" PARENT_SCOPE)
  set(CPACK_DEBIAN_${comp}_PACKAGE_SECTION "${section}" PARENT_SCOPE)
  set(CPACK_DEBIAN_${comp}_DESCRIPTION "${synopsis}\n${description}" PARENT_SCOPE)
  list(JOIN ARGN ", " depends)
  set(CPACK_DEBIAN_${comp}_PACKAGE_DEPENDS "${depends}" PARENT_SCOPE)

  set(doc "${CMAKE_BINARY_DIR}/packaging/${name}")
  configure_file("${PROJECT_SOURCE_DIR}/packaging/debian/copyright.in" "${doc}/copyright" @ONLY)
  # A native package's changelog, compressed as dpkg does (no name or time in it).
  execute_process(COMMAND gzip -9nc "${tw_changelog}" OUTPUT_FILE "${doc}/changelog.gz" COMMAND_ERROR_IS_FATAL ANY)
  install(FILES "${doc}/copyright" "${doc}/changelog.gz" DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/${name}"
          COMPONENT ${component})
endfunction()

set(CPACK_COMPONENTS_ALL)
# The GNOME one alone when no module was built, as before.
if(TARGET tw_host_glib OR NOT TARGET tarnwick-dolphin)
  # The emblems are SVG files, which GTK draws through gdk-pixbuf's SVG loader.
  tw_package(desktop "${CPACK_PACKAGE_NAME}" gnome "TarnWick badges and \"Open with TarnWick\" in GNOME Files, Nemo and Caja"
             "Shows TarnWick's badges on the files of its vaults in GNOME Files, Nemo and\nCaja, and adds \"Open with TarnWick\" to their context menus."
             librsvg2-common)
  set(CPACK_DEBIAN_DESKTOP_PACKAGE_ENHANCES "nautilus, nemo, caja")
endif()

if(TARGET tarnwick-dolphin)
  # Qt draws the SVG emblems only through its SVG image plugin, a package of its own
  # that Dolphin does not always pull in; which one follows the Qt the plugins link.
  set(tw_dolphin_links)
  foreach(target tarnwick-dolphin tarnwick-badges tarnwick-open)
    if(TARGET ${target})
      get_target_property(links ${target} LINK_LIBRARIES)
      list(APPEND tw_dolphin_links ${links})
    endif()
  endforeach()
  if(tw_dolphin_links MATCHES "(^|;)(Qt6|KF6)::")
    set(tw_qt_svg qt6-svg-plugins)
  elseif(tw_dolphin_links MATCHES "(^|;)(Qt5|KF5)::")
    set(tw_qt_svg libqt5svg5)
  else()
    message(FATAL_ERROR "The Dolphin plugins link neither Qt 6 nor Qt 5: no SVG plugin package to depend on")
  endif()
  tw_package(dolphin tarnwick-dolphin-extension kde "TarnWick badges and \"Open with TarnWick\" in Dolphin"
             "Shows TarnWick's badges on the files of its vaults in Dolphin, and adds\n\"Open with TarnWick\" to its context menu."
             ${tw_qt_svg})
  set(CPACK_DEBIAN_DOLPHIN_PACKAGE_ENHANCES "dolphin")
endif()

# Installing (and so packaging) needs only what is installed built, not every test.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
include(CPack)
