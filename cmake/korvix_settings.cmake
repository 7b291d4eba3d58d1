# The machinery of the built-in settings. cmake/settings.cmake declares each setting once, with
# korvix_setting(); from that one declaration come its cache variable, its keyword and check in
# korvix_settings(), its C++ declaration (layout/built_in_settings.h, included by
# layout/settings.h) and value, and its rows in docs/settings.md and the manual page.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/generated_text.cmake)

# korvix_setting(<name> <type> <default> <check> <help>
#                [KEYWORD <keyword>] [VARIABLE <cache variable>] [EXAMPLE <value> <what it is>])
#   <name>     the C++ constant korvix::<name>, and its keyword in korvix_settings() unless KEYWORD
#              names another; its cache variable is KORVIX_<name> unless VARIABLE names another.
#   <type>     TEXT (std::string_view), LIST (values separated by ";", one std::string_view),
#              BOOL (ON or OFF; bool), LONG (a whole number; long) or LONG_LONG (long long).
#   <default>  the value when none is given (an empty one included); REQUIRED for a setting
#              without a default, whose EXAMPLE gives a value and what it is, for the line that
#              says what to set.
#   <check>    korvix_check_<check>(<target> <value>) stops with a message when the value cannot be
#              built in; none for no check beyond the type.
#   <help>     a sentence or two of plain text: the cache variable's help, the comment of the C++
#              declaration and the meaning in the docs.
function(korvix_setting name type default check help)
  cmake_parse_arguments(PARSE_ARGV 5 arg "" "KEYWORD;VARIABLE" "EXAMPLE")
  if(arg_UNPARSED_ARGUMENTS OR NOT type MATCHES "^(TEXT|LIST|BOOL|LONG|LONG_LONG)$"
     OR NOT name MATCHES "^[A-Z][A-Z0-9_]*$")
    message(FATAL_ERROR "korvix_setting(${name} ${type} ...): the name must be upper case, the type one of "
                        "TEXT, LIST, BOOL, LONG and LONG_LONG, and nothing may follow but KEYWORD, VARIABLE "
                        "and EXAMPLE")
  endif()
  list(LENGTH arg_EXAMPLE example_length)
  if(default STREQUAL "REQUIRED" AND NOT example_length EQUAL 2)
    message(FATAL_ERROR "korvix_setting(${name}): a setting without a default needs EXAMPLE <value> <what it is>")
  endif()
  if(NOT check STREQUAL "none" AND NOT COMMAND korvix_check_${check})
    message(FATAL_ERROR "korvix_setting(${name}): there is no function korvix_check_${check}")
  endif()
  if(NOT arg_KEYWORD)
    set(arg_KEYWORD ${name})
  endif()
  if(NOT arg_VARIABLE)
    set(arg_VARIABLE KORVIX_${name})
  endif()
  get_property(names GLOBAL PROPERTY KORVIX_SETTINGS)
  if(name IN_LIST names)
    message(FATAL_ERROR "korvix_setting(${name}): declared twice")
  endif()
  set_property(GLOBAL APPEND PROPERTY KORVIX_SETTINGS ${name})
  set(example "")
  set(example_what "")
  if(example_length EQUAL 2)
    list(GET arg_EXAMPLE 0 example)
    list(GET arg_EXAMPLE 1 example_what)
  endif()
  foreach(part type default check help example example_what)
    set_property(GLOBAL PROPERTY KORVIX_SETTING_${name}_${part} "${${part}}")
  endforeach()
  set_property(GLOBAL PROPERTY KORVIX_SETTING_${name}_keyword "${arg_KEYWORD}")
  set_property(GLOBAL PROPERTY KORVIX_SETTING_${name}_variable "${arg_VARIABLE}")
  if(CMAKE_SCRIPT_MODE_FILE)
    return()
  elseif(type STREQUAL "BOOL")
    option(${arg_VARIABLE} "${help}" ${default})
  elseif(default STREQUAL "REQUIRED")
    set(${arg_VARIABLE} "" CACHE STRING "${help}")
  else()
    set(${arg_VARIABLE} "${default}" CACHE STRING "${help}")
  endif()
endfunction()

# korvix_setting_parts(<name>): sets type, default, check, help, example, example_what, keyword
# and variable in the caller's scope to the parts of that setting's declaration.
macro(korvix_setting_parts name)
  foreach(part type default check help example example_what keyword variable)
    get_property(${part} GLOBAL PROPERTY KORVIX_SETTING_${name}_${part})
  endforeach()
endmacro()

# korvix_missing_setting(<out>): the line that says what to set, for the first cache variable of a
# setting without a default that is empty; empty when every one is set.
function(korvix_missing_setting out)
  set(${out} "" PARENT_SCOPE)
  get_property(names GLOBAL PROPERTY KORVIX_SETTINGS)
  foreach(name IN LISTS names)
    korvix_setting_parts(${name})
    if(default STREQUAL "REQUIRED" AND "${${variable}}" STREQUAL "")
      set(${out} "${variable} is not set: configure with -D${variable}=${example} (${example_what})" PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

# The C++ type and the text of a value of each type.
set(KORVIX_SETTING_CXX_TEXT "std::string_view")
set(KORVIX_SETTING_CXX_LIST "std::string_view")
set(KORVIX_SETTING_CXX_BOOL "bool")
set(KORVIX_SETTING_CXX_LONG "long")
set(KORVIX_SETTING_CXX_LONG_LONG "long long")
set(KORVIX_SETTING_DOC_TEXT "text")
set(KORVIX_SETTING_DOC_LIST "list separated by ;")
set(KORVIX_SETTING_DOC_BOOL "ON or OFF")
set(KORVIX_SETTING_DOC_LONG "whole number")
set(KORVIX_SETTING_DOC_LONG_LONG "whole number")

# korvix_settings(<target> FROM_CACHE | [<keyword> <value>]...): an object library <target> that
# defines every built-in setting of one updater binary, so that one program library serves several
# of them. With FROM_CACHE each setting has the value of its cache variable; otherwise the value
# given after its keyword (several after the keyword of a LIST), and a setting left out, or given
# empty, has its default. A setting without a default must be given. Each value passes its check.
function(korvix_settings target)
  get_property(names GLOBAL PROPERTY KORVIX_SETTINGS)
  set(single "")
  set(multiple "")
  foreach(name IN LISTS names)
    korvix_setting_parts(${name})
    if(type STREQUAL "LIST")
      list(APPEND multiple ${keyword})
    else()
      list(APPEND single ${keyword})
    endif()
  endforeach()
  cmake_parse_arguments(PARSE_ARGV 1 arg "FROM_CACHE" "${single}" "${multiple}")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "${target}: korvix_settings() knows no setting '${arg_UNPARSED_ARGUMENTS}' "
                        "(the settings are declared in cmake/settings.cmake)")
  endif()
  korvix_settings_header()
  set(definitions "")
  foreach(name IN LISTS names)
    korvix_setting_parts(${name})
    if(arg_FROM_CACHE)
      set(value "${${variable}}")
    else()
      set(value "${arg_${keyword}}")
    endif()
    # An updater version left empty is the project's.
    if(name STREQUAL "UPDATER_VERSION" AND "${value}" STREQUAL "")
      set(value "${PROJECT_VERSION}")
    endif()
    if("${value}" STREQUAL "")
      if(default STREQUAL "REQUIRED")
        message(FATAL_ERROR "${target}: ${keyword} is not given (${example_what}, such as ${example})")
      endif()
      set(value "${default}")
    endif()
    if(NOT check STREQUAL "none")
      cmake_language(CALL korvix_check_${check} "${target}" "${value}")
    endif()
    if(type STREQUAL "BOOL")
      if(value)
        set(literal true)
      else()
        set(literal false)
      endif()
    elseif(type MATCHES "^LONG")
      if(NOT value MATCHES "^-?[0-9]+$")
        message(FATAL_ERROR "${target}: ${keyword} must be a whole number (got '${value}')")
      endif()
      set(literal "${value}")
    else()
      korvix_cxx_string(literal "${value}")
    endif()
    if(name STREQUAL "UPDATER_VERSION")
      set(updater_version_literal "${literal}")
      set(literal UPDATER_VERSION_TEXT)
    elseif(name STREQUAL "PUBLIC_KEYS")
      set(key_ids "")
      foreach(key IN LISTS value)
        string(STRIP "${key}" key)
        if(NOT key STREQUAL "")
          korvix_minisign_key_id(key_id "${key}")
          list(APPEND key_ids ${key_id})
        endif()
      endforeach()
    endif()
    string(APPEND definitions "const ${KORVIX_SETTING_CXX_${type}} ${name} = ${literal};\n")
  endforeach()
  # The version also goes into the executable's version note, read from the file and never by the
  # program: kept by the compiler although nothing refers to it, and aligned to 4 on the variable
  # itself, or the compiler aligns an object of this size to 32, which the note's readers refuse.
  # The ids of the public keys go into a second note beside it, only when there are keys.
  set(keys_note "")
  if(key_ids)
    list(JOIN key_ids " " key_ids_text)
    string(CONCAT keys_note
      "\nconstexpr char TRUSTED_KEY_IDS_TEXT[] = \"${key_ids_text}\";\n"
      "alignas(4) [[gnu::used, gnu::section(\".note.korvix\")]] constexpr auto UPDATER_KEYS_NOTE =\n"
      "    keys_note(TRUSTED_KEY_IDS_TEXT);\n")
  endif()
  string(CONCAT source
    "// Generated by CMake from cmake/settings.cmake: the built-in settings of one updater binary.\n"
    "#include \"layout/settings.h\"\n\n#include \"update/self/version_note.h\"\n\nnamespace korvix {\n\n"
    "namespace {\n\nconstexpr char UPDATER_VERSION_TEXT[] = ${updater_version_literal};\n\n}  // namespace\n\n"
    "${definitions}\n"
    "alignas(4) [[gnu::used, gnu::section(\".note.korvix\")]] constexpr auto UPDATER_VERSION_NOTE =\n"
    "    version_note(UPDATER_VERSION_TEXT);\n${keys_note}\n}  // namespace korvix\n")
  korvix_write_if_changed(${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp "${source}")
  add_library(${target} OBJECT ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${KORVIX_GENERATED_DIR})
  target_link_libraries(${target} PRIVATE korvix_options)
endfunction()

# korvix_minisign_key_id(<out> <key>): the key id of the minisign public key <key> (checked by
# korvix_check_minisign_keys) as minisign shows it and key_id_text writes it: the 8 bytes after
# "Ed" in the decoded key, from the last to the first, in 16 upper-case hexadecimal digits. Its
# first 16 base64 characters decode to the 12 bytes that hold them.
function(korvix_minisign_key_id out key)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  set(digits "0123456789ABCDEF")
  set(bytes "")
  foreach(group 0 4 8 12)
    set(bits 0)
    foreach(offset 0 1 2 3)
      math(EXPR at "${group} + ${offset}")
      string(SUBSTRING "${key}" ${at} 1 character)
      string(FIND "${alphabet}" "${character}" value)
      math(EXPR bits "(${bits} << 6) | ${value}")
    endforeach()
    foreach(shift 16 8 0)
      math(EXPR byte "(${bits} >> ${shift}) & 255")
      list(APPEND bytes ${byte})
    endforeach()
  endforeach()
  set(text "")
  foreach(index RANGE 9 2 -1)
    list(GET bytes ${index} byte)
    math(EXPR high "${byte} >> 4")
    math(EXPR low "${byte} & 15")
    string(SUBSTRING "${digits}" ${high} 1 high_digit)
    string(SUBSTRING "${digits}" ${low} 1 low_digit)
    string(APPEND text "${high_digit}${low_digit}")
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# korvix_settings_header(): writes layout/built_in_settings.h, the declarations of the settings.
function(korvix_settings_header)
  get_property(names GLOBAL PROPERTY KORVIX_SETTINGS)
  set(declarations "")
  foreach(name IN LISTS names)
    korvix_setting_parts(${name})
    string(APPEND declarations "// ${variable}: ${help}\nextern const ${KORVIX_SETTING_CXX_${type}} ${name};\n")
  endforeach()
  string(CONCAT header
    "// Generated by CMake from cmake/settings.cmake, included by layout/settings.h: the settings fixed\n"
    "// into each updater binary, defined by the object library that korvix_settings() makes for it.\n"
    "#pragma once\n\n#include <string_view>\n\nnamespace korvix {\n\n${declarations}\n}  // namespace korvix\n")
  korvix_write_if_changed(${KORVIX_GENERATED_DIR}/layout/built_in_settings.h "${header}")
endfunction()

# korvix_settings_docs(<markdown> <roff>): the table of docs/settings.md and the list of the manual
# page's BUILD-TIME SETTINGS, one entry per setting.
function(korvix_settings_docs markdown roff)
  get_property(names GLOBAL PROPERTY KORVIX_SETTINGS)
  set(table "| Cache variable | Type | Default | Meaning |\n|---|---|---|---|\n")
  set(list "")
  foreach(name IN LISTS names)
    korvix_setting_parts(${name})
    set(kind "${KORVIX_SETTING_DOC_${type}}")
    if(default STREQUAL "REQUIRED")
      set(cell "none: required (such as `${example}`)")
      set(said "required, such as ${example}")
    elseif(default STREQUAL "")
      set(cell "empty")
      set(said "empty by default")
    else()
      set(cell "`${default}`")
      set(said "${default} by default")
    endif()
    korvix_markdown_cell(meaning "${help}")
    korvix_markdown_cell(kind_cell "${kind}")
    string(APPEND table "| `${variable}` | ${kind_cell} | ${cell} | ${meaning} |\n")
    korvix_roff_text(meaning "${help}")
    korvix_roff_text(said "(${kind}, ${said})")
    string(APPEND list ".TP\n.BR ${variable} \" ${said}\"\n${meaning}\n")
  endforeach()
  set(${markdown} "${table}" PARENT_SCOPE)
  set(${roff} "${list}" PARENT_SCOPE)
endfunction()
