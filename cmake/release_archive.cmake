# Makes the release archive korvix_updater-VERSION-linux-ARCH.tar.gz that users install with
# `sh install.sh`: one folder holding the updater, its manual page, the systemd user units, the
# certificate authority when the updater reads one beside itself, a README and install.sh.
# Run as a script by the target archive (CMakeLists.txt) and by the tests:
#   cmake -DUPDATER=FILE -DVERSION=V -DARCH=A -DCA_BUNDLE=SETTING [-DCA_FILE=PEM] -DOUTPUT_DIR=DIR
#         -P cmake/release_archive.cmake
# CA_BUNDLE is the updater's KORVIX_CA_BUNDLE; when it begins with ./, CA_FILE is the PEM file
# installed there (relative to the updater's folder).
cmake_minimum_required(VERSION 3.25)
get_filename_component(source_dir "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

foreach(name UPDATER VERSION ARCH OUTPUT_DIR)
  if("${${name}}" STREQUAL "")
    message(FATAL_ERROR "release archive: ${name} is not given")
  endif()
endforeach()
if(NOT EXISTS "${UPDATER}")
  message(FATAL_ERROR "release archive: no updater build at ${UPDATER}")
endif()

get_filename_component(OUTPUT_DIR "${OUTPUT_DIR}" ABSOLUTE)
set(ARCHIVE_VERSION "${VERSION}")
set(ARCHIVE_ARCH "${ARCH}")
set(ARCHIVE_CA_FILE "")
if("${CA_BUNDLE}" MATCHES "^\\./(.+)$")
  set(ARCHIVE_CA_FILE "${CMAKE_MATCH_1}")
  # install.sh writes it below the prefix by this name: plain folder and file names only.
  if(NOT ARCHIVE_CA_FILE MATCHES "^[A-Za-z0-9_.+-]+(/[A-Za-z0-9_.+-]+)*$" OR ARCHIVE_CA_FILE MATCHES "(^|/)\\.\\.?(/|$)")
    message(FATAL_ERROR "release archive: the CA bundle ${CA_BUNDLE} must name a file below the updater's folder "
                        "in plain names (letters, digits and _ . + -, no . or .. folders)")
  endif()
  if("${CA_FILE}" STREQUAL "" OR NOT EXISTS "${CA_FILE}")
    message(FATAL_ERROR "release archive: the updater reads its certificate authority from ${CA_BUNDLE} beside "
                        "itself; name the PEM file to ship there with KORVIX_ARCHIVE_CA_FILE (got '${CA_FILE}')")
  endif()
elseif(NOT "${CA_FILE}" STREQUAL "")
  message(FATAL_ERROR "release archive: KORVIX_ARCHIVE_CA_FILE is shipped only for a CA bundle beside the updater "
                      "(KORVIX_CA_BUNDLE beginning with ./), not for '${CA_BUNDLE}'")
endif()

set(name "korvix_updater-${VERSION}-linux-${ARCH}")
set(staging "${OUTPUT_DIR}/${name}.staging")
set(top "${staging}/${name}")
file(REMOVE_RECURSE "${staging}")
file(MAKE_DIRECTORY "${top}")

file(COPY_FILE "${UPDATER}" "${top}/korvix_updater")
file(CHMOD "${top}/korvix_updater" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                               WORLD_READ WORLD_EXECUTE)
set(readable OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
foreach(file docs/korvix_updater.1 systemd/korvix-updater.service systemd/korvix-updater.timer)
  get_filename_component(base "${file}" NAME)
  file(COPY_FILE "${source_dir}/${file}" "${top}/${base}")
  file(CHMOD "${top}/${base}" PERMISSIONS ${readable})
endforeach()
if(NOT ARCHIVE_CA_FILE STREQUAL "")
  get_filename_component(ca_folder "${top}/${ARCHIVE_CA_FILE}" DIRECTORY)
  file(MAKE_DIRECTORY "${ca_folder}")
  file(COPY_FILE "${CA_FILE}" "${top}/${ARCHIVE_CA_FILE}")
  file(CHMOD "${top}/${ARCHIVE_CA_FILE}" PERMISSIONS ${readable})
endif()
configure_file("${source_dir}/packaging/README" "${top}/README" @ONLY)
configure_file("${source_dir}/packaging/install.sh" "${top}/install.sh" @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Written beside its name and renamed: an archive under that name is always whole.
set(archive "${OUTPUT_DIR}/${name}.tar.gz")
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar czf "${archive}.tmp" --format=gnutar -- "${name}"
                WORKING_DIRECTORY "${staging}" RESULT_VARIABLE packed)
if(NOT packed EQUAL 0)
  file(REMOVE "${archive}.tmp")
  message(FATAL_ERROR "release archive: cannot write ${archive}")
endif()
file(RENAME "${archive}.tmp" "${archive}")
file(REMOVE_RECURSE "${staging}")
message(STATUS "Release archive: ${archive}")
