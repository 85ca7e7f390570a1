# The desktop program, teskal_ui. Its test build's `--probe` runs one call of the service client (tests, the
# demo); the shipped program has no such option.
set(ui_program_sources ${CMAKE_CURRENT_LIST_DIR}/main.cpp ${CMAKE_CURRENT_LIST_DIR}/program/desktop_program.cpp)
set(ui_program_libs teskal_ui_program teskal_ui_commands teskal_ui_update_client teskal_ui_tray teskal_ui_shell
  teskal_ui_context_data teskal_options)
add_executable(teskal_ui ${ui_program_sources})
target_link_libraries(teskal_ui PRIVATE ${ui_program_libs})

# The test build: the same program, which also lets WebKitWebDriver drive its window when started with
# --automation and answers --probe. The shipped program never allows either.
if(TESKAL_TESTS OR TESKAL_BENCH)
  add_library(teskal_ui_probe STATIC ${CMAKE_CURRENT_LIST_DIR}/probe/service_probe.cpp)
  target_link_libraries(teskal_ui_probe PUBLIC teskal_ui_service_client teskal_options)
  add_executable(teskal_ui_test ${ui_program_sources})
  target_link_libraries(teskal_ui_test PRIVATE ${ui_program_libs} teskal_ui_probe teskal_account_e2e)
  target_compile_definitions(teskal_ui_test PRIVATE TESKAL_UI_AUTOMATION)
endif()
