# System-wide hot keys: key grabs on the toolkit's X11 connection, key symbols to key codes.
pkg_check_modules(XCB_KEYSYMS REQUIRED IMPORTED_TARGET xcb-keysyms)

zz_add_library(platform_virirez_hotkeys
  SOURCES FNHotKey2.cpp
  PUBLIC_LIBS platform_virirez Qt6::Gui
  PRIVATE_LIBS PkgConfig::XCB PkgConfig::XCB_KEYSYMS)
