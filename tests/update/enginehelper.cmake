# A small program that runs one piece of the engine on its own, started by the tests under another
# account.
add_executable(update_engine_helper ${CMAKE_CURRENT_LIST_DIR}/helpers/engine_helper.cpp)
target_link_libraries(update_engine_helper PRIVATE quillmere_settings quillmere_update)
set_target_properties(update_engine_helper PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/bin)
add_dependencies(tst_clientprocesses update_engine_helper)
add_dependencies(tst_updaterworker update_engine_helper)
