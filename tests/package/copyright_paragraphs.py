#!/usr/bin/python3
"""Reads a machine-readable copyright file the way Debian's own tools do
(python3-debian, strictly) and prints its Files paragraphs as JSON: the
patterns, the copyright, the licence name and its text, taken from the
paragraph itself or from the standalone License paragraph of that name.
Exits 1 with the reason when the file is not well-formed or a licence has no
text anywhere."""
import json
import sys

from debian.copyright import Copyright


def main(path):
    with open(path, encoding="utf-8") as f:
        parsed = Copyright(f, strict=True)
    texts = {p.license.synopsis: p.license.text for p in parsed.all_license_paragraphs()}
    paragraphs = []
    for p in parsed.all_files_paragraphs():
        name = p.license.synopsis
        text = p.license.text or texts.get(name, "")
        if not text.strip():
            sys.exit(f"licence {name} of {' '.join(p.files)} has no text")
        paragraphs.append({"files": list(p.files), "copyright": p.copyright, "license": name, "text": text})
    print(json.dumps({"format": parsed.header.format, "files": paragraphs}))


if __name__ == "__main__":
    try:
        main(sys.argv[1])
    except Exception as e:  # a parse error names what is wrong
        sys.exit(f"{type(e).__name__}: {e}")
