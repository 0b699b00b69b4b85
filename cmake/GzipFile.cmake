# kestrel_gzip_file(<input> <output>): compresses as Debian wants its
# documentation: best compression, and no name or time stamp in the header,
# so the same input always gives the same bytes.
function(kestrel_gzip_file input output)
  find_program(KESTREL_GZIP gzip REQUIRED)
  execute_process(COMMAND "${KESTREL_GZIP}" -9nc "${input}" OUTPUT_FILE "${output}" RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${input}")
  endif()
endfunction()
