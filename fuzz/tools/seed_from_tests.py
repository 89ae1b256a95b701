#!/usr/bin/env python3
"""Writes seed inputs for the fuzz targets from the tests' own fixtures.

Raw string literals (R"(...)") and plain string literals that look like the
target's format are taken from the named test files; fixture files are
copied. Run from the tree's root; the output is committed under fuzz/corpus.
"""
import hashlib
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


if __name__ == "__main__":
    main()
