# Helpers of the files that CMake writes from the project's tables (cmake/settings.cmake and
# src/update/trust/signed_fields.tsv): C++ sources, and the generated parts of the docs.
include_guard(GLOBAL)

# The root of the generated headers, an include folder of every target that reads them.
if(NOT CMAKE_SCRIPT_MODE_FILE)
  set(KORVIX_GENERATED_DIR "${PROJECT_BINARY_DIR}/generated")
endif()

# korvix_write_if_changed(<file> <content>): writes the file only when its content changes, so that
# configuring again rebuilds nothing that did not change.
function(korvix_write_if_changed file content)
  if(EXISTS "${file}")
    file(READ "${file}" old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE "${file}" "${content}")
endfunction()

# korvix_cxx_string(<out> <text>): the text as a C++ string literal, quotes included.
function(korvix_cxx_string out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REPLACE "\n" "\\n" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

# korvix_roff_text(<out> <text>): one line of plain text as the manual page's source: backslashes
# escaped, a dash that begins a word (an option) a minus, and a leading . or ' kept from being read
# as a request.
function(korvix_roff_text out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "(^|[ (])-" "\\1\\\\-" text "${text}")
  string(REGEX REPLACE "(^|[ (]\\\\-)-" "\\1\\\\-" text "${text}")
  if(text MATCHES "^[.']")
    set(text "\\&${text}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# korvix_markdown_cell(<out> <text>): plain text as a cell of a Markdown table.
function(korvix_markdown_cell out text)
  string(REPLACE "|" "\\|" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# korvix_generated_part(<file> <begin> <end> <content> <check> <stale>): the file with what lies
# between its line <begin> and its line <end> replaced by <content>. With <check> true the file
# is left as it is and <stale> is set true when it differs; otherwise the file is rewritten when
# it differs. A file without both lines is a failure.
function(korvix_generated_part file begin end content check stale)
  file(READ "${file}" text)
  string(FIND "${text}" "${begin}\n" first)
  if(first EQUAL -1)
    message(FATAL_ERROR "${file} has no line '${begin}'")
  endif()
  string(LENGTH "${begin}\n" begin_length)
  math(EXPR head_length "${first} + ${begin_length}")
  string(SUBSTRING "${text}" 0 ${head_length} head)
  string(SUBSTRING "${text}" ${head_length} -1 rest)
  string(FIND "\n${rest}" "\n${end}\n" last)
  if(last EQUAL -1)
    message(FATAL_ERROR "${file} has no line '${end}' after its line '${begin}'")
  endif()
  string(SUBSTRING "${rest}" ${last} -1 tail)
  set(new "${head}${content}${tail}")
  if(new STREQUAL text)
    set(${stale} FALSE PARENT_SCOPE)
  elseif(check)
    set(${stale} TRUE PARENT_SCOPE)
  else()
    file(WRITE "${file}" "${new}")
    set(${stale} FALSE PARENT_SCOPE)
  endif()
endfunction()
