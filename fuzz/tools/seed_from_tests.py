#!/usr/bin/env python3
"""Writes seed inputs for the fuzz targets from the tests' own fixtures.

Raw string literals (R"(...)") and plain string literals that look like the
target's format are taken from the named test files; fixture files are
copied. Run from the tree's root; the output is committed under fuzz/corpus.
"""
import hashlib
import json
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
RAW = re.compile(r'R"\((.*?)\)"', re.S)
PLAIN = re.compile(r'"((?:[^"\\\n]|\\.){2,400})"')

# target: (test files, pattern a literal must match, fixture globs, prefix byte)
SOURCES = {
    "server_message": (["tests/agent/core/messages/server_message_test.cpp",
                        "tests/agent/core/online/message_handler_test.cpp"], r'^\s*\{', [], None),
    "agent_config": (["tests/agent/core/config/config_test.cpp"], r'^\s*\{', [], None),
    "upload_records": (["tests/agent/upload_store/*.cpp"], r'"(id|dest|sha256)"', [], None),
    "idempotency": (["tests/agent/fleet/canonical_json_test.cpp", "tests/agent/fleet/idempotency*_test.cpp"],
                    r'^\s*[\[{]', [], None),
    "mayday_decision": (["tests/agent/mayday/lines_approvals_test.cpp"], r'requestId', [], None),
    "page_request": (["tests/app/shell/req_test.cpp"], r'"cmd"', [], None),
    "input_message": (["tests/agent/input/*.cpp"], r'"type"', [], b"\x03"),
    "sdp": ([], None, ["tests/rtc/fixtures/answer_*.sdp"], b"\x02"),
    "sdp_offer": ([], None, ["tests/rtc/fixtures/offer_*.sdp"], b"\x00"),
    "candidate": (["tests/rtc/candidate_line_test.cpp"], r'candidate:', [], None),
    "ice_server_url": (["tests/rtc/ice_server_url_test.cpp"], r'^(stun|turns?):', [], None),
    # '`' leads a text record and takes no capability away.
    "control_message": (["tests/agent/control/control_handler_test.cpp", "tests/agent/control/clipboard_hub_test.cpp"],
                        r'^\{"t":', [], b"`"),
    "text_values": (["tests/common/crypto_test.cpp", "tests/agent/core/messages/args_test.cpp"],
                    r'^[A-Za-z0-9+/=x]{2,}$', [], None),
}


def unescape(text):
    return text.encode().decode("unicode_escape").encode("latin-1")


def literals(path):
    text = path.read_text(errors="replace")
    for m in RAW.finditer(text):
        yield m.group(1).encode()
    for m in PLAIN.finditer(RAW.sub("", text)):
        try:
            yield unescape(m.group(1))
        except (UnicodeDecodeError, UnicodeEncodeError):
            pass


def main():
    for name, (files, pattern, fixtures, prefix) in SOURCES.items():
        target = "sdp" if name == "sdp_offer" else name
        out = ROOT / "fuzz" / "corpus" / target
        out.mkdir(parents=True, exist_ok=True)
        seeds = []
        for glob in files:
            for path in sorted(ROOT.glob(glob)):
                for lit in literals(path):
                    if re.search(pattern.encode(), lit):
                        seeds.append(lit)
        for glob in fixtures:
            seeds += [p.read_bytes() for p in sorted(ROOT.glob(glob))]
        for seed in dict.fromkeys(seeds):
            data = (prefix or b"") + seed
            (out / hashlib.sha1(data).hexdigest()[:16]).write_bytes(data)
        print(f"{target}: {len(set(seeds))} seeds", file=sys.stderr)
    for target, seeds in (("files_channel", files_channel_seeds()), ("x11_selection", selection_seeds())):
        out = ROOT / "fuzz" / "corpus" / target
        out.mkdir(parents=True, exist_ok=True)
        for data in seeds:
            (out / hashlib.sha1(data).hexdigest()[:16]).write_bytes(data)
        print(f"{target}: {len(seeds)} seeds", file=sys.stderr)


RS = b"\x1e"


def files_channel_seeds():
    """Message sequences as the files-channel tests send them (records of
    fuzz/support/records.h; HOME is /mnt/home inside the target's sandbox)."""
    def text(obj):
        return b"T" + json.dumps(obj, separators=(",", ":")).encode()

    def chunk(offset, payload, last):
        # 'C': the target fills in the digest.
        return b"C" + bytes([0x80 | (1 if last else 0)]) + offset.to_bytes(8, "big") + bytes(32) + payload

    home = "/mnt/home"
    begin = {"t": "upload-begin", "id": "u1", "name": "a.txt", "size": 6}
    return [
        text({"t": "ls"}),
        text({"t": "ls", "path": home}) + RS + text({"t": "stat", "path": home}),
        text({"t": "mkdir", "path": home, "name": "d"}) + RS + text({"t": "rename", "path": home + "/d", "name": "e"})
        + RS + text({"t": "compress", "path": home + "/e"}) + RS + text({"t": "delete", "path": home + "/e"}),
        text(begin) + RS + b"B\x00abc" + RS + b"B\x01def",
        text(dict(begin, protocol=2)) + RS + chunk(0, b"abc", False) + RS + chunk(3, b"def", True),
        text(dict(begin, protocol=2, sha256="0" * 64)) + RS + chunk(0, b"abcdef", True),
        text(dict(begin, protocol=2, resume=True, offset=3)) + RS + chunk(3, b"def", True),
        text(dict(begin, mode="rename", dir=home, rel="x/../y.txt")) + RS + text({"t": "upload-abort", "id": "u1"}),
        text({"t": "mkdir", "path": home, "name": "f"}) + RS + text(begin | {"rel": "f/a.txt"}) + RS + b"B\x01abcdef"
        + RS + text({"t": "download", "id": "d1", "path": home + "/f/a.txt", "protocol": 2})
        + RS + text({"t": "download", "id": "d2", "path": home + "/f"}) + RS + text({"t": "download-cancel", "id": "d2"}),
    ]


def selection_seeds():
    """Properties as another program answers (records of
    fuzz/support/records.h, kind: format in bits 0-1, type in bits 2-3)."""
    utf8, string, png, incr = 0x00, 0x04, 0x08, 0x0C
    f8, f32 = 0, 1
    fixture = sorted((ROOT / "fuzz" / "corpus" / "clipboard_png").glob("*"))
    small_png = min((p.read_bytes() for p in fixture), key=len) if fixture else b"\x89PNG"
    announce = (12).to_bytes(8, "little")
    return [
        bytes([utf8 | f8]) + "héllo wörld ✓".encode(),
        bytes([string | f8]) + bytes(range(1, 256)).replace(RS, b""),
        bytes([png | f8]) + small_png,
        bytes([incr | f32]) + announce + RS + bytes([utf8 | f8]) + b"hello " + RS + bytes([utf8 | f8]) + b"world!"
        + RS + bytes([utf8 | f8]),
        bytes([incr | f32]) + (1 << 40).to_bytes(8, "little"),
        bytes([utf8 | 3]) + b"no format",
    ]


if __name__ == "__main__":
    main()
