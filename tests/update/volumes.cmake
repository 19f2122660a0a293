# Every suite of this folder that touches files runs twice more with TMPDIR, and so every
# temporary folder and the data folder in it, on a Windows file system: exFAT (case-insensitive) and
# NTFS through ntfs-3g with windows_names (refuses the names Windows refuses). One volume per kind is
# mounted before the runs and unmounted after them; where it cannot be mounted, the runs skip with
# the reason. A new tst_*.cpp here joins them on its own; `ctest -LE volume` leaves them out.
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()
set(quillmere_volume_script ${PROJECT_SOURCE_DIR}/tests/support/volume-fixture.sh)
# Suites that never touch a file.
set(quillmere_volume_excluded tst_queueprotocol tst_orderedchecks)
file(GLOB quillmere_volume_suites CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/tst_*.cpp)
foreach(kind exfat ntfs)
  set(folder ${CMAKE_BINARY_DIR}/tests/volumes/${kind})
  add_test(NAME volume_${kind}_mount COMMAND ${quillmere_volume_script} mount ${kind} ${folder})
  add_test(NAME volume_${kind}_unmount COMMAND ${quillmere_volume_script} unmount ${folder})
  set_tests_properties(volume_${kind}_mount PROPERTIES FIXTURES_SETUP volume_${kind} LABELS volume)
  set_tests_properties(volume_${kind}_unmount PROPERTIES FIXTURES_CLEANUP volume_${kind} LABELS volume)
  foreach(source ${quillmere_volume_suites})
    get_filename_component(suite ${source} NAME_WE)
    if(suite IN_LIST quillmere_volume_excluded)
      continue()
    endif()
    add_test(NAME ${suite}_${kind} COMMAND ${quillmere_volume_script} run ${folder} $<TARGET_FILE:${suite}>)
    get_test_property(${suite} ENVIRONMENT environment)
    get_test_property(${suite} FIXTURES_REQUIRED fixtures)
    if(NOT fixtures)
      set(fixtures "")
    endif()
    set_tests_properties(${suite}_${kind} PROPERTIES ENVIRONMENT "${environment}"
      FIXTURES_REQUIRED "${fixtures};volume_${kind}" SKIP_RETURN_CODE 77 LABELS volume)
  endforeach()
endforeach()
