# The web-page window, on the web view of platform/webkit: a library of its own, so that only the
# tour's users link the web view. The engine's module is loaded when a window makes its view: it
# is built with every program that can.
zz_add_library(platform_virirez_webwindow
  SOURCES FNWebWindow.cpp
  PUBLIC_LIBS platform_virirez platform_webkit Qt6::Widgets)
add_dependencies(platform_virirez_webwindow platform_webkit_engine)
