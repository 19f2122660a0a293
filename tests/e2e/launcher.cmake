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

# A third copy pins an update key. The key pair is made for this build folder at its first
# configuration (openssl writes the same PKCS #8 file `quillmere-server keygen` does) and kept
# there, so reconfiguring does not rebuild the launcher; no key of a deployment is ever involved.
set(quillmere_e2e_pinned_dir ${CMAKE_BINARY_DIR}/e2e-launcher-pinned)
set(quillmere_e2e_signing_key ${CMAKE_BINARY_DIR}/e2e-signing/signing.key)
set(quillmere_e2e_public_key_file ${CMAKE_BINARY_DIR}/e2e-signing/signing.pub)
if(NOT EXISTS ${quillmere_e2e_public_key_file})
  find_program(QUILLMERE_OPENSSL openssl REQUIRED)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/e2e-signing)
  file(REMOVE ${quillmere_e2e_signing_key})
  execute_process(COMMAND ${QUILLMERE_OPENSSL} genpkey -algorithm ed25519 -out ${quillmere_e2e_signing_key}
    RESULT_VARIABLE keygen_result)
  # The raw public key is the last 32 bytes of its DER form.
  execute_process(COMMAND sh -c "'${QUILLMERE_OPENSSL}' pkey -in '${quillmere_e2e_signing_key}' -pubout -outform DER | tail -c 32 | base64 -w0"
    OUTPUT_VARIABLE public_key RESULT_VARIABLE pub_result)
  if(NOT keygen_result EQUAL 0 OR NOT pub_result EQUAL 0 OR NOT public_key MATCHES "^[A-Za-z0-9+/]+=$")
    message(FATAL_ERROR "cannot make the end-to-end test key pair with ${QUILLMERE_OPENSSL}")
  endif()
  file(CHMOD ${quillmere_e2e_signing_key} PERMISSIONS OWNER_READ OWNER_WRITE)
  file(WRITE ${quillmere_e2e_public_key_file} "${public_key}")
endif()
file(READ ${quillmere_e2e_public_key_file} quillmere_e2e_public_key)
string(STRIP "${quillmere_e2e_public_key}" quillmere_e2e_public_key)
ExternalProject_Add(quillmere_e2e_pinned_launcher
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${quillmere_e2e_pinned_dir}
  CMAKE_ARGS
    -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
    -DQUILLMERE_LAUNCHER_ONLY=ON
    -DQUILLMERE_SANITIZE=${QUILLMERE_SANITIZE}
    -DQUILLMERE_SERVICE_SCHEME=http
    -DQUILLMERE_SERVICE_HOST=127.0.0.1
    -DQUILLMERE_SERVICE_PORT=${QUILLMERE_E2E_PORT}
    -DQUILLMERE_SERVICE_PATH=${quillmere_e2e_path}
    -DQUILLMERE_SERVICE_KEY=${quillmere_e2e_key}
    -DQUILLMERE_UPDATE_PUBLIC_KEY=${quillmere_e2e_public_key}
  BUILD_COMMAND ${CMAKE_COMMAND} --build ${quillmere_e2e_pinned_dir} --target VexelQuillmere
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${quillmere_e2e_pinned_dir}/bin/VexelQuillmere)

if(TARGET tst_signedLauncher)
  add_dependencies(tst_signedLauncher quillmere_e2e_launcher quillmere_e2e_pinned_launcher)
  target_compile_definitions(tst_signedLauncher PRIVATE
    QUILLMERE_E2E_LAUNCHER="${quillmere_e2e_dir}/bin/VexelQuillmere"
    QUILLMERE_E2E_PINNED_LAUNCHER="${quillmere_e2e_pinned_dir}/bin/VexelQuillmere"
    QUILLMERE_E2E_SIGNING_KEY="${quillmere_e2e_signing_key}"
    QUILLMERE_E2E_PUBLIC_KEY="${quillmere_e2e_public_key}"
    QUILLMERE_E2E_PORT=${QUILLMERE_E2E_PORT}
    QUILLMERE_E2E_SERVICE_PATH="${quillmere_e2e_path}"
    QUILLMERE_E2E_SERVICE_KEY="${quillmere_e2e_key}")
  set_tests_properties(tst_signedLauncher PROPERTIES RESOURCE_LOCK quillmere_e2e_port TIMEOUT 900)
endif()
