# The tray (its model and the app indicator that shows it) and update checks and installation.

# Update checks and installation: manifests, version order, minisign verification, staging and start.
add_library(teskal_ui_updates STATIC
  ${CMAKE_CURRENT_LIST_DIR}/version_order.cpp ${CMAKE_CURRENT_LIST_DIR}/minisign.cpp
  ${CMAKE_CURRENT_LIST_DIR}/update_manifest.cpp ${CMAKE_CURRENT_LIST_DIR}/updater.cpp)
target_link_libraries(teskal_ui_updates PUBLIC teskal_common PRIVATE PkgConfig::SODIUM)

# The same over the account client's HTTPS client.
add_library(teskal_ui_update_client STATIC ${CMAKE_CURRENT_LIST_DIR}/update_fetch.cpp)
target_link_libraries(teskal_ui_update_client PUBLIC teskal_ui_updates teskal_account)

teskal_test(ui_updates_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/version_order_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tests/minisign_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/updater_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tests/update_host_roads_test.cpp
  LIBS teskal_ui_update_client teskal_update_host teskal_platform_base)

# The tray's model and its embedded icon images, apart from any toolkit.
set(tray_icons_src ${CMAKE_CURRENT_BINARY_DIR}/tray_icon_images.cpp)
add_custom_command(
  OUTPUT ${tray_icons_src}
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/tray_icon_art.py ${tray_icons_src}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/tray_icon_art.py
  COMMENT "Drawing the tray icons"
  VERBATIM)
add_library(teskal_ui_tray_model STATIC
  ${CMAKE_CURRENT_LIST_DIR}/tray_model.cpp ${CMAKE_CURRENT_LIST_DIR}/tray_icons.cpp ${tray_icons_src})
target_link_libraries(teskal_ui_tray_model PUBLIC teskal_ui_strings teskal_protocol)

teskal_test(ui_tray_model_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/tray_model_test.cpp
  LIBS teskal_ui_tray_model)

# The tray on libayatana-appindicator (GTK 3), checked on a display and a D-Bus session of its own.
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
add_library(teskal_ui_tray STATIC ${CMAKE_CURRENT_LIST_DIR}/app_indicator_tray.cpp)
target_link_libraries(teskal_ui_tray PUBLIC teskal_ui_tray_model PRIVATE PkgConfig::APPINDICATOR)

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/tests/with_display_and_bus.sh)
teskal_test(ui_tray_indicator_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/app_indicator_tray_test.cpp
  LIBS teskal_ui_tray PkgConfig::APPINDICATOR)
unset(CMAKE_CROSSCOMPILING_EMULATOR)
