# A small program that runs the client shutdown on its own, started by tst_clientprocesses under
# another account.
add_executable(terminate_client ${CMAKE_CURRENT_LIST_DIR}/helpers/terminate_client.cpp)
target_link_libraries(terminate_client PRIVATE quillmere_settings quillmere_update)
set_target_properties(terminate_client PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/bin)
add_dependencies(tst_clientprocesses terminate_client)
