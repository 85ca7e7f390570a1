# The tray (its model and the app indicator that shows it) and update checks and installation.

# Update checks and installation: manifests, version order, minisign verification, staging and start.
add_library(teskal_ui_updates STATIC
  ${CMAKE_CURRENT_LIST_DIR}/version_order.cpp ${CMAKE_CURRENT_LIST_DIR}/minisign.cpp
  ${CMAKE_CURRENT_LIST_DIR}/update_manifest.cpp ${CMAKE_CURRENT_LIST_DIR}/updater.cpp)
target_link_libraries(teskal_ui_updates PUBLIC teskal_common PRIVATE PkgConfig::SODIUM)

teskal_test(ui_updates_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/version_order_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tests/minisign_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/updater_test.cpp
  LIBS teskal_ui_updates teskal_update_host)
