"""Builds that cannot run here: an ELF build for another machine, or one naming a program interpreter
this machine lacks, is refused after the digest check; anything else is staged as before."""
import struct
import unittest

import lines
from harness import UNCHECKED_UPDATER, UpdaterTest
from lines import NOTHING_PENDING

PT_INTERP = 3
EM_AARCH64, EM_386 = 183, 3


class Elf:
    """The few header fields of an ELF file that the tests read and patch."""

    def __init__(self, data):
        if data[:4] != b"\x7fELF":
            raise ValueError("not an ELF file")
        self.data = bytearray(data)
        self.bits = 64 if data[4] == 2 else 32
        self.big_endian = data[5] == 2
        self.order = ">" if self.big_endian else "<"

    def machine(self):
        return struct.unpack_from(self.order + "H", self.data, 18)[0]

    def platform(self):
        return lines.platform(self.machine(), self.bits, self.big_endian)

    def interpreter_entry(self):
        """(offset, size) of the PT_INTERP entry's path, or None for a static executable."""
        wide = self.bits == 64
        phoff = struct.unpack_from(self.order + ("Q" if wide else "I"), self.data, 32 if wide else 28)[0]
        entry_size, entries = struct.unpack_from(self.order + "HH", self.data, 54 if wide else 42)
        for i in range(entries):
            at = phoff + i * entry_size
            if struct.unpack_from(self.order + "I", self.data, at)[0] == PT_INTERP:
                if wide:
                    return struct.unpack_from(self.order + "Q", self.data, at + 8)[0], \
                        struct.unpack_from(self.order + "Q", self.data, at + 32)[0]
                return struct.unpack_from(self.order + "I", self.data, at + 4)[0], \
                    struct.unpack_from(self.order + "I", self.data, at + 16)[0]
        return None

    def with_machine(self, machine, bits=None):
        patched = bytearray(self.data)
        if bits is not None:
            patched[4] = 2 if bits == 64 else 1
        struct.pack_into(self.order + "H", patched, 18, machine)
        return bytes(patched)

    def with_interpreter(self, path):
        offset, size = self.interpreter_entry()
        name = path.encode() + b"\0"
        assert len(name) <= size, "the new path fits in the old one's place"
        patched = bytearray(self.data)
        patched[offset:offset + size] = name.ljust(size, b"\0")
        return bytes(patched)


class BuildPlatformTest(UpdaterTest):
    def test_builds_that_can_run_here_are_staged_and_the_others_are_refused(self):
        own = Elf(self.read(self.updater))
        if own.machine() in (EM_AARCH64, EM_386):
            raise unittest.SkipTest("the cases patch in arm64 and i386, taken to be other machines than the updater's")
        here = own.platform()
        missing = "/nonexistent/ld.so.1"
        cases = {
            "the updater's own machine": (own.data, None),
            "a shell script": (b"#!/bin/sh\nexec echo build 4.8\n", None),
            "arm64": (own.with_machine(EM_AARCH64),
                      lines.other_machine("4.8", lines.platform(EM_AARCH64, own.bits, own.big_endian), here)),
            "i386": (own.with_machine(EM_386, bits=32), lines.other_machine("4.8", lines.platform(EM_386, 32), here)),
        }
        if own.interpreter_entry() is not None:
            cases["a missing program interpreter"] = (own.with_interpreter(missing),
                                                      lines.missing_interpreter("4.8", here, missing))
        for name, (build, refusal) in cases.items():
            with self.subTest(name):
                self.reset_local()
                self.set_local_version("4.7\n")
                self.publish("4.8", bytes(build))
                result = self.run_updater()
                if refusal is None:
                    self.assertLines(result, self.staged_lines("4.8"))
                    self.assertStaged(bytes(build), "4.8")
                    continue
                self.assertLines(result, [NOTHING_PENDING, self.versions_line("4.7", "4.8"), self.download_line("4.8"),
                                          refusal])
                self.assertFalse(self.exists("tmp"), "the download is removed")
                self.assertFalse(self.exists("final"), "nothing is staged")
                self.assertEqual(self.read(self.path("version")), b"4.7\n")

    def test_with_the_check_switched_off_every_verified_build_is_staged(self):
        other = Elf(self.read(self.updater)).with_machine(EM_386, bits=32)
        self.use_updater(UNCHECKED_UPDATER)
        self.set_local_version("4.7\n")
        self.publish("4.8", other)
        self.assertLines(self.run_updater(), self.staged_lines("4.8"))
        self.assertStaged(other, "4.8")

    def test_a_damaged_elf_header_is_a_failure_of_the_check(self):
        self.set_local_version("4.7\n")
        self.publish("4.8", b"\x7fELF\x02\x01\x01")
        result = self.run_updater()
        self.assertEqual(result.lines[:3], [NOTHING_PENDING, self.versions_line("4.7", "4.8"), self.download_line("4.8")],
                         repr(result))
        self.assertEqual(len(result.lines), 4, repr(result))
        self.assertTrue(result.lines[3].startswith(lines.BUILD_CHECK_FAILED), repr(result))
        self.assertEqual(result.rc, 0)
        self.assertFalse(self.exists("tmp"))
        self.assertFalse(self.exists("final"))
        self.assertEqual(self.read(self.path("version")), b"4.7\n")


if __name__ == "__main__":
    unittest.main()
