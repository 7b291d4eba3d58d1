# Writes the parts of the docs that come from the project's tables: the settings' table of
# docs/settings.md and the manual page's BUILD-TIME SETTINGS (from cmake/settings.cmake), and the
# manual page's list of signed fields (from src/update/trust/signed_fields.tsv).
#   cmake -P cmake/generate_docs.cmake             rewrites those parts (the target docs runs it)
#   cmake -DCHECK=ON -P cmake/generate_docs.cmake  changes nothing and fails when one differs
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/settings.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/signed_fields.cmake)
get_filename_component(top ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
if(NOT DEFINED CHECK)
  set(CHECK OFF)
endif()

korvix_settings_docs(settings_table settings_list)
korvix_signed_fields_docs(fields_list)
set(from_settings "generated from cmake/settings.cmake by cmake -P cmake/generate_docs.cmake")
set(from_fields "generated from src/update/trust/signed_fields.tsv by cmake -P cmake/generate_docs.cmake")
set(stale_files "")
foreach(part IN ITEMS
    "docs/settings.md|<!-- ${from_settings}: begin -->|<!-- end of the generated part -->|settings_table"
    "docs/korvix_updater.1|.\\\" ${from_settings}: begin|.\\\" end of the generated part|settings_list"
    "docs/korvix_updater.1|.\\\" ${from_fields}: begin|.\\\" end of the generated part|fields_list")
  string(REPLACE "|" ";" part "${part}")
  list(GET part 0 file)
  list(GET part 1 begin)
  list(GET part 2 end)
  list(GET part 3 content)
  korvix_generated_part(${top}/${file} "${begin}" "${end}" "${${content}}" ${CHECK} stale)
  if(stale)
    list(APPEND stale_files ${file})
  endif()
endforeach()
if(stale_files)
  list(REMOVE_DUPLICATES stale_files)
  list(JOIN stale_files ", " stale_files)
  message(FATAL_ERROR "${stale_files}: not what the tables give; run cmake -P cmake/generate_docs.cmake")
endif()
