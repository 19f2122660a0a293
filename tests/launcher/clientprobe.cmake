# A tiny stand-in client that the Play tests copy into a client folder as dx.exe and gl.exe.
add_executable(quillmere_clientprobe ${CMAKE_CURRENT_LIST_DIR}/clientprobe.cpp)
target_link_libraries(quillmere_clientprobe PRIVATE quillmere_settings)
set_target_properties(quillmere_clientprobe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/bin)
if(TARGET tst_clientlaunch)
  add_dependencies(tst_clientlaunch quillmere_clientprobe)
  target_compile_definitions(tst_clientlaunch PRIVATE
    QUILLMERE_CLIENT_PROBE="$<TARGET_FILE:quillmere_clientprobe>")
endif()
