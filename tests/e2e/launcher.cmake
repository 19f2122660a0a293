# The launcher under test has its service endpoint compiled in, so the end-to-end tests build a
# second copy of this source tree pointed at a quillmere-server on a fixed loopback port.
include(ExternalProject)
# Below the ephemeral range, so no test's outgoing connection or port-0 listener can hold it.
set(QUILLMERE_E2E_PORT 29613 CACHE STRING "Loopback port of the service endpoint the end-to-end launcher asks")
set(quillmere_e2e_path "/e2e/link.php")
set(quillmere_e2e_key "e2e-loopback-service-key-01")
set(quillmere_e2e_dir ${CMAKE_BINARY_DIR}/e2e-launcher)
ExternalProject_Add(quillmere_e2e_launcher
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${quillmere_e2e_dir}
  CMAKE_ARGS
    -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
    -DQUILLMERE_LAUNCHER_ONLY=ON
    -DQUILLMERE_SANITIZE=${QUILLMERE_SANITIZE}
    -DQUILLMERE_SERVICE_SCHEME=http
    -DQUILLMERE_SERVICE_HOST=127.0.0.1
    -DQUILLMERE_SERVICE_PORT=${QUILLMERE_E2E_PORT}
    -DQUILLMERE_SERVICE_PATH=${quillmere_e2e_path}
    -DQUILLMERE_SERVICE_KEY=${quillmere_e2e_key}
  BUILD_COMMAND ${CMAKE_COMMAND} --build ${quillmere_e2e_dir} --target VexelQuillmere
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${quillmere_e2e_dir}/bin/VexelQuillmere)

foreach(test tst_launcherUpdate tst_crashConsistency tst_resumeAfterKill)
  if(TARGET ${test})
    add_dependencies(${test} quillmere_e2e_launcher)
    target_compile_definitions(${test} PRIVATE
      QUILLMERE_E2E_LAUNCHER="${quillmere_e2e_dir}/bin/VexelQuillmere"
      QUILLMERE_E2E_PORT=${QUILLMERE_E2E_PORT}
      QUILLMERE_E2E_SERVICE_PATH="${quillmere_e2e_path}"
      QUILLMERE_E2E_SERVICE_KEY="${quillmere_e2e_key}")
    # They share the fixed port.
    set_tests_properties(${test} PROPERTIES RESOURCE_LOCK quillmere_e2e_port TIMEOUT 900)
  endif()
endforeach()
