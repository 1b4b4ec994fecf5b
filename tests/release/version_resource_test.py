"""The version resource of the built brenlow.dll and brenlow-host.exe, read
back with pefile, names the project's version, the file and its role."""

import os
import re
import unittest

import pefile

BUILD = os.environ.get("BRENLOW_BUILD_DIR", "")
VERSION = os.environ.get("BRENLOW_VERSION", "")
HEADER = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(
    __file__)))), "driver", "brenlow.h")


def version_resource(path):
    """The fixed file version as (major, minor, patch, build) and the
    strings of the resource's string table."""
    pe = pefile.PE(path, fast_load=True)
    pe.parse_data_directories([pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    if not hasattr(pe, "VS_FIXEDFILEINFO"):
        raise AssertionError("%s has no version resource" % path)
    fixed = pe.VS_FIXEDFILEINFO[0]
    numbers = (fixed.FileVersionMS >> 16, fixed.FileVersionMS & 0xFFFF,
               fixed.FileVersionLS >> 16, fixed.FileVersionLS & 0xFFFF)
    product = (fixed.ProductVersionMS >> 16, fixed.ProductVersionMS & 0xFFFF,
               fixed.ProductVersionLS >> 16, fixed.ProductVersionLS & 0xFFFF)
    strings = {}
    for info in pe.FileInfo[0]:
        if info.Key == b"StringFileInfo":
            for table in info.StringTable:
                strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
    return numbers, product, strings, fixed.FileType


class VersionResource(unittest.TestCase):
    # (file, description, VFT_DLL 2 or VFT_APP 1)
    FILES = [("brenlow.dll", "brenlow serial-link controller driver", 2),
             ("brenlow-host.exe", "brenlow stand-in HMI host", 1),
             ("brenlow-check.exe", "brenlow Qt fit check", 1)]

    def test_each_file_names_the_project_version(self):
        self.assertRegex(VERSION, r"^\d+\.\d+\.\d+$")
        expected = tuple(int(n) for n in VERSION.split(".")) + (0,)
        for name, description, file_type in self.FILES:
            with self.subTest(name=name):
                numbers, product, strings, found_type = version_resource(
                    os.path.join(BUILD, name))
                self.assertEqual((numbers, product), (expected, expected))
                self.assertEqual(found_type, file_type)
                self.assertEqual(strings["FileVersion"], VERSION)
                self.assertEqual(strings["ProductVersion"], VERSION)
                self.assertEqual(strings["OriginalFilename"], name)
                self.assertEqual(strings["FileDescription"], description)
                self.assertEqual(strings["ProductName"], "brenlow")

    def test_the_dll_carries_the_version_of_its_header(self):
        with open(HEADER) as f:
            macros = dict(re.findall(r'(?m)^#define BRENLOW_VERSION_([A-Z]+) "?([0-9.]+)"?$',
                                     f.read()))
        numbers, _, strings, _ = version_resource(os.path.join(BUILD, "brenlow.dll"))
        self.assertEqual(numbers[:3], (int(macros["MAJOR"]), int(macros["MINOR"]),
                                       int(macros["PATCH"])))
        self.assertEqual(strings["FileVersion"], macros["STRING"])


if __name__ == "__main__":
    unittest.main()
