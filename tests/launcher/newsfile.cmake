# The news file test reads the demo's news file straight from the demo script, so the two never part.
if(TARGET tst_newsfile)
  target_compile_definitions(tst_newsfile PRIVATE QUILLMERE_DEMO_SCRIPT="${PROJECT_SOURCE_DIR}/scripts/demo")
endif()
