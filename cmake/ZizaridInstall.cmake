# Installing: each application's program in bindir with the desktop's files for it (launcher,
# D-Bus activation, AppStream description, icons), and our shared libraries that the programs
# link in a folder of their own, found through the programs' RPATH. A Debian package installs
# with -DCMAKE_INSTALL_PREFIX=/usr and DESTDIR.
include(GNUInstallDirs)
set(ZZ_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/zizarid)

# zz_collect_shared_libraries(target out): our shared libraries that target links, directly or
# through other targets; imported ones (Qt, the system's) come from their own packages.
function(zz_collect_shared_libraries target out)
  set(seen ${${out}})
  get_target_property(links ${target} LINK_LIBRARIES)
  get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
  foreach(lib IN LISTS links interface)
    # A static library's private links come wrapped as $<LINK_ONLY:name>.
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" lib "${lib}")
    if(NOT TARGET "${lib}")
      continue()
    endif()
    get_target_property(aliased ${lib} ALIASED_TARGET)
    if(aliased)
      set(lib ${aliased})
    endif()
    get_target_property(imported ${lib} IMPORTED)
    if(imported OR lib IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${lib})
    zz_collect_shared_libraries(${lib} seen)
  endforeach()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Installs the shared libraries of every program zz_install_desktop_application named, once each.
# Run once every folder has declared its libraries: the programs' links name some declared later.
function(zz_install_program_libraries)
  get_property(programs GLOBAL PROPERTY ZZ_INSTALLED_PROGRAMS)
  set(libs "")
  foreach(program IN LISTS programs)
    zz_collect_shared_libraries(${program} libs)
  endforeach()
  foreach(lib IN LISTS libs)
    get_target_property(type ${lib} TYPE)
    if(type STREQUAL "SHARED_LIBRARY")
      # Each finds the others beside it: a RUNPATH serves only its own object's direct needs.
      set_target_properties(${lib} PROPERTIES INSTALL_RPATH "$ORIGIN")
      install(TARGETS ${lib} LIBRARY DESTINATION ${ZZ_PRIVATE_LIBDIR} NAMELINK_SKIP)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zz_install_program_libraries)

# zz_install_desktop_application(PROGRAM target ID id DATA folder [ICONS svg...] [STATUS_ICONS svg...]):
# installs the program and, from DATA, the files the desktop knows the application by, all named
# by its id: ID.desktop, ID.metainfo.xml (its release dated the day the build was configured),
# ID.svg (the application icon), ID.service (the bus name ID, started by the installed program).
# ICONS go beside the application icon, STATUS_ICONS among the theme's status icons.
function(zz_install_desktop_application)
  cmake_parse_arguments(A "" "PROGRAM;ID;DATA" "ICONS;STATUS_ICONS" ${ARGN})
  install(TARGETS ${A_PROGRAM} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  set_target_properties(${A_PROGRAM} PROPERTIES INSTALL_RPATH "$ORIGIN/../${ZZ_PRIVATE_LIBDIR}")
  set_property(GLOBAL APPEND PROPERTY ZZ_INSTALLED_PROGRAMS ${A_PROGRAM})

  string(TIMESTAMP ZZ_RELEASE_DATE "%Y-%m-%d" UTC)
  configure_file(${A_DATA}/${A_ID}.metainfo.xml ${CMAKE_CURRENT_BINARY_DIR}/${A_ID}.metainfo.xml @ONLY)
  install(FILES ${A_DATA}/${A_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${A_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
  set(icons ${A_ID}.svg ${A_ICONS})
  list(TRANSFORM icons PREPEND ${A_DATA}/)
  install(FILES ${icons} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
  if(A_STATUS_ICONS)
    list(TRANSFORM A_STATUS_ICONS PREPEND ${A_DATA}/)
    install(FILES ${A_STATUS_ICONS} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/status)
  endif()
  # The bus starts the program by its absolute path, which is known only once the prefix is: cmake
  # --install --prefix chooses it after configuring, so the file is written while installing.
  set(service ${CMAKE_CURRENT_BINARY_DIR}/service/${A_ID}.service)
  install(CODE "
    set(ZZ_INSTALLED_PROGRAM \"${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${A_PROGRAM}>\")
    if(NOT IS_ABSOLUTE \"\${ZZ_INSTALLED_PROGRAM}\")
      set(ZZ_INSTALLED_PROGRAM \"\${CMAKE_INSTALL_PREFIX}/\${ZZ_INSTALLED_PROGRAM}\")
    endif()
    configure_file(\"${A_DATA}/${A_ID}.service\" \"${service}\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/dbus-1/services\"
         TYPE FILE FILES \"${service}\")
  ")
endfunction()
