# The web-page window, on the web view of platform/webkit: a library of its own, so that only the
# tour's users link the web engine.
zz_add_library(platform_virirez_webwindow
  SOURCES FNWebWindow.cpp
  PUBLIC_LIBS platform_virirez platform_webkit Qt6::Widgets)
