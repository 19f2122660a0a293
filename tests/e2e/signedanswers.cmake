# The signed answers are checked with the launcher's own verifying unit.
target_link_libraries(tst_signedAnswers PRIVATE quillmere_update)
