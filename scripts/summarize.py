#!/usr/bin/python3
"""Reads every JUnit-style XML report in a folder (GoogleTest, pytest and the
fuzzer runs) and prints one closing line: 'N passed, N failed[, N skipped]'.
Exits 1 when anything failed or when no test ran."""
import pathlib
import sys
import xml.etree.ElementTree as ET

passed = failed = skipped = 0
for path in sorted(pathlib.Path(sys.argv[1]).glob("**/*.xml")):
    try:
        root = ET.parse(path).getroot()
    except ET.ParseError:
        print(f"unreadable report: {path}")
        failed += 1
        continue
    for case in root.iter("testcase"):
        if case.find("failure") is not None or case.find("error") is not None:
            failed += 1
        elif case.find("skipped") is not None or case.get("result") == "skipped" or case.get("status") == "notrun":
            skipped += 1
        else:
            passed += 1
line = f"{passed} passed, {failed} failed"
if skipped:
    line += f", {skipped} skipped"
print(line)
sys.exit(1 if failed or passed == 0 else 0)
