# The desktop program, teskal_ui. `--probe` runs one call of the service client (tests, the demo).
add_library(teskal_ui_probe STATIC ${CMAKE_CURRENT_LIST_DIR}/probe/service_probe.cpp)
target_link_libraries(teskal_ui_probe PUBLIC teskal_ui_service_client teskal_options)

add_executable(teskal_ui ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(teskal_ui PRIVATE teskal_ui_probe teskal_options)
