# cmake -DTOOL=<program> -DNAME=<whatis text> -DVERSION=<v> -DINCLUDE=<h2m file>
#       -DOUTPUT=<page.1> -P KTX6ManPage.cmake
# Writes a tool's man page from its own --help (help2man), and the page
# compressed beside it (<page.1>.gz) for the packages. The date comes from
# SOURCE_DATE_EPOCH, so the page is the same in every build of one release.
execute_process(
  COMMAND help2man --no-info --section=1
    --version-string=${VERSION} --name=${NAME} --include=${INCLUDE}
    --output=${OUTPUT} ${TOOL}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "help2man could not make ${OUTPUT} from ${TOOL} --help")
endif()
execute_process(COMMAND gzip -9nc ${OUTPUT} OUTPUT_FILE ${OUTPUT}.gz RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${OUTPUT}")
endif()
