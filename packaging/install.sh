#!/bin/sh
# Installs korvix_updater for the user who runs it, from the release archive this script came in:
# the updater into a folder of its own (~/.local/lib/korvix_updater, or --prefix), its systemd user
# units into ~/.config/systemd/user, then two runs of the updater, which install the application.
# Run again from a newer archive, it replaces the updater in place; --uninstall removes what it
# installed, --purge the application and the updater's records too. No root needed.
#
# Every failure is one line on standard error and status 1; files are written beside their places
# and renamed over them only once all are written, so a failed install leaves the previous one as
# it was. The list of what it installed (and the folders it made) is kept in the prefix, in
# installed-files.txt, for --uninstall.
set -u -f
umask 022

VERSION='@ARCHIVE_VERSION@'
# The certificate authority the updater reads beside itself, relative to the prefix; empty when
# the updater uses the system's store.
CA_FILE='@ARCHIVE_CA_FILE@'
ME='install.sh'
UPDATER=korvix_updater
SERVICE=korvix-updater.service
TIMER=korvix-updater.timer
LIST=installed-files.txt
MAN_DIR=share/man/man1
# What the updater writes beside itself, and the application it installs (removed by --purge).
RECORDS='version.txt signed-time.txt korvix_updater.prom rollout-seed updater-refused.txt qualifying updates'

usage() {
  cat <<EOF
Usage: sh install.sh [--prefix FOLDER] [--uninstall | --purge]

  (no option)        install korvix_updater $VERSION into FOLDER (default ~/.local/lib/korvix_updater),
                     its systemd user units into ~/.config/systemd/user, enable the timer, and run the
                     updater twice to install the application; run again to upgrade in place
  --prefix FOLDER    the updater's folder (the same FOLDER for --uninstall and --purge)
  --uninstall        stop and remove the timer and every file this script installed
  --purge            --uninstall, and also ~/.korvix and the updater's records in FOLDER
EOF
}

fail() {
  printf '%s: %s\n' "$ME" "$*" >&2
  exit 1
}

# One line out of a tool's messages.
one_line() {
  printf '%s' "$1" | tr '\n' ' ' | sed 's/ *$//'
}

staged=''
made=''
finished=no
# On a failure: the files written beside their places and the folders made by this run go.
clean_up() {
  [ "$finished" = yes ] && return
  for path in $staged; do rm -f -- "$(decode "$path")"; done
  for folder in $made; do rmdir -- "$(decode "$folder")" 2>/dev/null; done
}
trap clean_up EXIT
trap 'exit 1' HUP INT TERM

# Paths may hold blanks: the lists above keep them encoded, one word each.
encode() { printf '%s' "$1" | sed 's/%/%25/g; s/ /%20/g; s/	/%09/g'; }
decode() { printf '%s' "$1" | sed 's/%09/	/g; s/%20/ /g; s/%25/%/g'; }

# Makes FOLDER and its missing parents, noting those it made (deepest last).
make_folder() {
  [ -d "$1" ] && return 0
  make_folder "$(dirname -- "$1")" || return 1
  out=$(mkdir -- "$1" 2>&1) || fail "cannot create $1: $(one_line "$out")"
  made="$(encode "$1") $made"
  new_folders="$new_folders
$1"
}

# Writes SOURCE (a file, or - for standard input, given as a here-document: never in a pipeline,
# whose subshell would lose the notes) beside DESTINATION with MODE; renamed later.
stage() {
  temporary="$2.install-$$"
  staged="$staged $(encode "$temporary")"
  if [ "$1" = - ]; then
    out=$( (cat > "$temporary") 2>&1) || fail "cannot write $temporary: $(one_line "$out")"
  else
    out=$(cp -- "$1" "$temporary" 2>&1) || fail "cannot write $temporary: $(one_line "$out")"
  fi
  out=$(chmod "$3" -- "$temporary" 2>&1) || fail "cannot set the mode of $temporary: $(one_line "$out")"
  to_rename="$to_rename
$2"
}

# The service unit with the updater's path in ExecStart, quoted for systemd, its specifier
# character doubled (systemd expands no variable in the command's own path).
service_unit() {
  exec_path=$(printf '%s' "$prefix/$UPDATER" | sed 's/%/%%/g')
  while IFS= read -r line; do
    case $line in
      ExecStart=*) printf 'ExecStart="%s"\n' "$exec_path" ;;
      *) printf '%s\n' "$line" ;;
    esac
  done < "$here/$SERVICE"
}

# Whether a systemd user manager answers for this user.
user_manager() {
  command -v systemctl >/dev/null 2>&1 && systemctl --user show-environment >/dev/null 2>&1
}

linger_line() {
  printf '  loginctl enable-linger %s\n' "$(id -un 2>/dev/null || echo "${USER:-YOUR_USER_NAME}")"
}

install_all() {
  for name in "$UPDATER" "$UPDATER.1" "$SERVICE" "$TIMER" ${CA_FILE:+"$CA_FILE"}; do
    [ -f "$here/$name" ] || fail "the archive's $name is missing from $here"
  done
  units="$HOME/.config/systemd/user"
  upgrade=no
  [ -f "$prefix/$UPDATER" ] && upgrade=yes
  new_folders=''
  to_rename=''
  make_folder "$prefix"
  make_folder "$prefix/$MAN_DIR"
  [ -n "$CA_FILE" ] && make_folder "$(dirname -- "$prefix/$CA_FILE")"
  make_folder "$units"

  [ -n "$CA_FILE" ] && stage "$here/$CA_FILE" "$prefix/$CA_FILE" 644
  stage "$here/$UPDATER.1" "$prefix/$MAN_DIR/$UPDATER.1" 644
  stage "$here/$UPDATER" "$prefix/$UPDATER" 755
  # A build this machine cannot run (another architecture, a missing loader) never replaces one that
  # runs: the staged copy must start and stop at its first step, which refuses a home folder given
  # by a relative path (status 2), before it reads or writes anything.
  out=$(HOME=not-absolute "$prefix/$UPDATER.install-$$" 2>&1 </dev/null)
  status=$?
  [ "$status" = 2 ] || fail "the archive's $UPDATER does not run on this machine (status $status: $(one_line "$out")): nothing changed"
  stage - "$units/$SERVICE" 644 <<EOF
$(service_unit)
EOF
  stage "$here/$TIMER" "$units/$TIMER" 644
  # The list: the folders made by earlier installs and by this one, then the files.
  old_folders=''
  old_files=''
  if [ -f "$prefix/$LIST" ]; then
    old_folders=$(sed -n 's/^folder //p' "$prefix/$LIST")
    old_files=$(sed -n 's/^file //p' "$prefix/$LIST")
    check_list "$old_files" "$old_folders"
    # Compared with this install's files and kept in its list in this run's spelling of the prefix.
    old_folders=$(printf '%s\n' "$old_folders" | respell)
    old_files=$(printf '%s\n' "$old_files" | respell)
  fi
  list_path="$prefix/$LIST"
  stage - "$list_path" 644 <<EOF
$(printf '%s\n%s\n' "$old_folders" "$new_folders" | sed '/^$/d; s/^/folder /')
$(printf '%s\n' "$to_rename" | sed '/^$/d; s/^/file /')
file $list_path
EOF

  # Everything is written: each file replaces its older self by a rename.
  printf '%s\n' "$to_rename" | while IFS= read -r path; do
    [ -n "$path" ] || continue
    out=$(mv -f -- "$path.install-$$" "$path" 2>&1) || fail "cannot rename $path.install-$$ to $path: $(one_line "$out")"
  done || exit 1
  finished=yes
  # What an older archive installed that this one does not.
  printf '%s\n' "$old_files" | while IFS= read -r path; do
    [ -n "$path" ] && ! printf '%s\n' "$to_rename" | grep -Fxq -- "$path" && rm -f -- "$path"
  done

  if [ "$upgrade" = yes ]; then
    echo "Upgraded korvix_updater in $prefix to $VERSION (its records and ~/.korvix kept)."
  else
    echo "Installed korvix_updater $VERSION in $prefix, its units in $units."
  fi
  if user_manager; then
    out=$(systemctl --user daemon-reload 2>&1 && systemctl --user enable --now "$TIMER" 2>&1) ||
      fail "cannot enable $TIMER: $(one_line "$out")"
    echo "Enabled $TIMER: the updater runs every six hours while you are logged in; to run it when you are not:"
    linger_line
  else
    echo "No systemd user manager answers here; to start the timer, run in your session:"
    echo "  systemctl --user daemon-reload"
    echo "  systemctl --user enable --now $TIMER"
    echo "and for it to run while you are not logged in:"
    linger_line
  fi
  echo "Running the updater twice, to install the application:"
  for run in 1 2; do
    "$prefix/$UPDATER" || fail "korvix_updater is installed, but its run $run ended with status $? (its lines above say why)"
  done
}

# Whether PATH is one this script installs: below the prefix (no . or .. folder on the way), or
# one of the units. The list is a file the user can edit: nothing else it names is removed.
installed_path() {
  case $1 in
    "$listed_prefix"/*) ;;
    "$units/$SERVICE"|"$units/$TIMER") return 0 ;;
    *) return 1 ;;
  esac
  case /${1#"$listed_prefix"/}/ in
    *//*|*/./*|*/../*) return 1 ;;
  esac
}

# Whether FOLDER is one an install may have made: the prefix or below it, or one on the way to the
# prefix or to the units.
installed_folder() {
  { installed_path "$1/x" || [ "$1" = "$listed_prefix" ] || [ "$1" = "$units" ]; } && return 0
  for end in "$listed_prefix" "$units"; do
    case $end in
      "$1"/*) return 0 ;;
    esac
  done
  return 1
}

# The prefix as the list spells it (its own path, on its last line): the same folder may have been
# given another way (through a symbolic link) to this run.
physical() { (cd -P -- "$1" 2>/dev/null && pwd -P); }
listed_prefix() {
  spelled=$(sed -n '$s/^file //p' "$prefix/$LIST")
  spelled=${spelled%/"$LIST"}
  listed_prefix=$prefix
  if [ -n "$spelled" ] && [ "$spelled" != "$prefix" ] && [ "$(physical "$spelled")" = "$(physical "$prefix")" ]; then
    listed_prefix=$spelled
  fi
}

# The lines of standard input, paths, with the list's spelling of the prefix replaced by this run's.
respell() {
  while IFS= read -r path; do
    case $path in
      "$listed_prefix"|"$listed_prefix"/*) printf '%s\n' "$prefix${path#"$listed_prefix"}" ;;
      *) printf '%s\n' "$path" ;;
    esac
  done
}

# Fails unless every file and folder of the list is one this script installs.
check_list() {
  listed_prefix
  printf '%s\n' "$1" | while IFS= read -r path; do
    [ -z "$path" ] || installed_path "$path" || fail "$prefix/$LIST names $path, which install.sh does not install: nothing changed"
  done || exit 1
  printf '%s\n' "$2" | while IFS= read -r path; do
    [ -z "$path" ] || installed_folder "$path" || fail "$prefix/$LIST names the folder $path, which install.sh does not make: nothing changed"
  done || exit 1
}

# Whether any of the updater's records is in the prefix.
has_records() {
  for name in $RECORDS; do
    [ -e "$prefix/$name" ] && return 0
  done
  return 1
}

# Without the list (gone with an --uninstall), --purge goes on only in a folder that holds nothing
# but the updater's records: a folder the updater was never installed in keeps all it holds.
only_records() {
  set +f
  for entry in "$prefix"/* "$prefix"/.[!.]* "$prefix"/..?*; do
    [ -e "$entry" ] || [ -L "$entry" ] || continue
    name=${entry##*/}
    case " $RECORDS $UPDATER.prev $UPDATER.prev.new " in
      *" $name "*) continue ;;
    esac
    case $name in
      .korvix_updater.qualifying-*) continue ;;
    esac
    fail "$prefix holds $name, which neither install.sh nor the updater made, and no $LIST: nothing removed"
  done
  set -f
}

uninstall_all() {
  # After an --uninstall, --purge still finds the records (the list is gone with the updater).
  if [ ! -f "$prefix/$LIST" ] && { [ "$purge" = no ] || ! has_records; }; then
    fail "nothing installed in $prefix (no $LIST there)"
  fi
  files=''
  folders=''
  units="$HOME/.config/systemd/user"
  if [ -f "$prefix/$LIST" ]; then
    files=$(sed -n 's/^file //p' "$prefix/$LIST")
    folders=$(sed -n 's/^folder //p' "$prefix/$LIST")
    check_list "$files" "$folders"
  else
    only_records
    # Only the records are left: the updater's folder goes once they are gone.
    folders=$prefix
  fi
  if user_manager; then
    systemctl --user disable --now "$TIMER" >/dev/null 2>&1
    systemctl --user stop "$SERVICE" >/dev/null 2>&1
  fi
  # Copies of the updater that its own updates keep beside it go with it.
  printf '%s\n%s\n%s\n' "$files" "$prefix/$UPDATER.prev" "$prefix/$UPDATER.prev.new" | while IFS= read -r path; do
    [ -n "$path" ] || continue
    out=$(rm -f -- "$path" 2>&1) || fail "cannot remove $path: $(one_line "$out")"
    # What an install killed before its renames left beside the file.
    set +f
    for left in "$path".install-[0-9]*; do
      [ -e "$left" ] || continue
      out=$(rm -f -- "$left" 2>&1) || fail "cannot remove $left: $(one_line "$out")"
    done
    set -f
  done || exit 1
  if [ "$purge" = yes ]; then
    for name in $RECORDS; do
      out=$(rm -rf -- "${prefix:?}/$name" 2>&1) || fail "cannot remove $prefix/$name: $(one_line "$out")"
    done
    # A scratch folder left by a run killed while a new build of the updater qualified.
    set +f
    for scratch in "$prefix"/.korvix_updater.qualifying-*; do
      [ -e "$scratch" ] && rm -rf -- "$scratch"
    done
    set -f
    out=$(rm -rf -- "$HOME/.korvix" 2>&1) || fail "cannot remove $HOME/.korvix: $(one_line "$out")"
  fi
  # The folders the installs made, deepest first, where nothing else is left in them.
  printf '%s\n' "$folders" | awk '{ print length($0) " " $0 }' | sort -rn | cut -d' ' -f2- | while IFS= read -r folder; do
    [ -n "$folder" ] && rmdir -- "$folder" 2>/dev/null
  done
  user_manager && systemctl --user daemon-reload >/dev/null 2>&1
  if [ "$purge" = yes ]; then
    echo "Removed korvix_updater from $prefix, its units, its records and ~/.korvix."
  else
    echo "Removed korvix_updater from $prefix and its units (its records and ~/.korvix kept; --purge removes them)."
  fi
}

# The updater stops every process whose command line contains "Korvix": this script's own would be
# one of them while it runs the updater.
for word in "$0" "$@"; do
  case $word in
    *Korvix*) fail "run from a path and with a prefix that do not contain \"Korvix\": the updater stops every process whose command line contains it, this script's too" ;;
  esac
done

prefix=''
action=install
purge=no
while [ $# -gt 0 ]; do
  case $1 in
    --prefix) [ $# -ge 2 ] || fail "--prefix needs a folder"; prefix=$2; shift ;;
    --prefix=*) prefix=${1#--prefix=} ;;
    --uninstall) action=uninstall ;;
    --purge) action=uninstall; purge=yes ;;
    -h|--help) usage; exit 0 ;;
    *) fail "unknown option $1 (--help lists them)" ;;
  esac
  shift
done

case ${HOME:-} in
  /*) ;;
  *) fail "HOME is not set to an absolute path" ;;
esac
[ -n "$prefix" ] || prefix="$HOME/.local/lib/korvix_updater"
case $prefix in
  /*) ;;
  *) prefix="$(pwd)/$prefix" ;;
esac
while [ "$prefix" != / ] && [ "${prefix%/}" != "$prefix" ]; do prefix=${prefix%/}; done
# systemd reads the updater's path from the unit, and the list keeps one path a line.
newline='
'
# shellcheck disable=SC1003
case $prefix$HOME in
  *"$newline"*|*'"'*|*'\'*) fail "the prefix and the home folder may not hold a line feed, a double quote or a backslash" ;;
esac
here=$(cd -- "$(dirname -- "$0")" && pwd) || fail "cannot find the folder of $0"

if [ "$action" = install ]; then
  install_all
else
  uninstall_all
fi
