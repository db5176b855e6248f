# Turns SOURCE (scdoc) into OUTPUT (roff) and OUTPUT.gz; a page that scdoc
# refuses fails the build with its message.
execute_process(COMMAND ${SCDOC} INPUT_FILE ${SOURCE} OUTPUT_FILE ${OUTPUT}.tmp
                ERROR_VARIABLE problem RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT}.tmp)
  message(FATAL_ERROR "scdoc refused ${SOURCE}: ${problem}")
endif()
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
# -n leaves the name and time out of the archive, so that it depends on
# the page alone.
execute_process(COMMAND ${GZIP} -9 -n -f -k ${OUTPUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${OUTPUT}")
endif()
