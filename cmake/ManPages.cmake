# Writes the manual pages of both programs from their one source, and gzips
# them for installation. Run as a script:
#
#   cmake -DSOURCE=<kestrel-update.man> -DOUTPUT_DIR=<dir> -DVERSION=<x.y.z>
#         -DDATE=<yyyy-mm-dd> -P ManPages.cmake
#
# In the source, a line `.\"@ window`, `.\"@ cli` or `.\"@ both` starts lines
# for kestrel-update.1, for kestrel-update-cli.1, or for both; lines before
# the first selector are the source's own comments. Writes
# <page>.1 (for checks and `man -l`) and <page>.1.gz (for installation).

cmake_minimum_required(VERSION 3.25)

foreach(var IN ITEMS SOURCE OUTPUT_DIR VERSION DATE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "ManPages.cmake: ${var} is not set")
  endif()
endforeach()

file(READ "${SOURCE}" text)
string(REPLACE "@VERSION@" "${VERSION}" text "${text}")
string(REPLACE "@DATE@" "${DATE}" text "${text}")

set(window_page "")
set(cli_page "")
set(target "")
set(marker_prefix ".\\\"@ ")
# Walk the text line by line without turning it into a CMake list: roff
# holds semicolons and brackets, which lists would mangle.
while(NOT text STREQUAL "")
  string(FIND "${text}" "\n" eol)
  if(eol EQUAL -1)
    set(line "${text}")
    set(text "")
  else()
    string(SUBSTRING "${text}" 0 ${eol} line)
    math(EXPR rest_begin "${eol} + 1")
    string(SUBSTRING "${text}" ${rest_begin} -1 text)
  endif()

  string(FIND "${line}" "${marker_prefix}" marker_at)
  if(marker_at EQUAL 0)
    string(LENGTH "${marker_prefix}" prefix_length)
    string(SUBSTRING "${line}" ${prefix_length} -1 target)
    string(STRIP "${target}" target)
    if(NOT target MATCHES "^(window|cli|both)$")
      message(FATAL_ERROR "${SOURCE}: unknown page selector '${line}'")
    endif()
    continue()
  endif()
  if(target STREQUAL "")
    continue() # the source's own header
  endif()
  if(target MATCHES "^(window|both)$")
    string(APPEND window_page "${line}\n")
  endif()
  if(target MATCHES "^(cli|both)$")
    string(APPEND cli_page "${line}\n")
  endif()
endwhile()

include(${CMAKE_CURRENT_LIST_DIR}/GzipFile.cmake)
foreach(page IN ITEMS window cli)
  if(page STREQUAL "window")
    set(name kestrel-update)
  else()
    set(name kestrel-update-cli)
  endif()
  if(NOT ${page}_page MATCHES "(^|\n)\\.TH ")
    message(FATAL_ERROR "${SOURCE}: the page of ${name} has no .TH line")
  endif()
  file(WRITE "${OUTPUT_DIR}/${name}.1" "${${page}_page}")
  kestrel_gzip_file("${OUTPUT_DIR}/${name}.1" "${OUTPUT_DIR}/${name}.1.gz")
endforeach()
