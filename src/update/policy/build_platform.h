#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "system/elf_file.h"

namespace korvix {

// The platform of the file at `path`, or nothing when it does not begin with the ELF magic (a
// script, another format). A file that begins with it but whose header is cut short or names no
// known class or byte order is a failure naming the path, as is a file that cannot be read.
std::optional<ElfPlatform> read_elf_platform(const std::string& path);

// The program interpreter (dynamic loader) that the ELF file at `path` names in its PT_INTERP
// entry, or nothing for a file without one (a static executable). A header or program header
// table cut short, and an interpreter entry that the kernel would refuse, are failures naming the
// path.
std::optional<std::string> read_elf_interpreter(const std::string& path);

// The platform for a person, "x86-64 (64-bit, little-endian)".
std::string describe_platform(const ElfPlatform& platform);

// Why the build at `path` cannot run on this machine: an ELF file for another class, byte order
// or machine than the updater's own executable, or one whose program interpreter this machine does
// not have. The text reads "it is for {platform} and this machine is {platform}" or "it is for
// {platform} with the program interpreter {path}, which this machine does not have". Nothing when
// the build can run here and for anything that is not ELF. Failures to read either file are raised.
std::optional<std::string> why_build_cannot_run_here(const std::string& path);

}  // namespace korvix
