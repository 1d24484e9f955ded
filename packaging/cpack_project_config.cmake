# Read by cpack. The package's time stamps are those of the last commit
# (unless SOURCE_DATE_EPOCH says otherwise), so that one commit gives the same
# bytes wherever and whenever it is packaged.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
    execute_process(
        COMMAND git -C "${CPACK_TROJKI_SOURCE_DIR}" log -1 --format=%ct
        OUTPUT_VARIABLE last_commit_time
        OUTPUT_STRIP_TRAILING_WHITESPACE
        ERROR_QUIET
        RESULT_VARIABLE git_failed
    )
    if(NOT git_failed AND last_commit_time)
        set(ENV{SOURCE_DATE_EPOCH} "${last_commit_time}")
    endif()
endif()
