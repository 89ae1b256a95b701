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
    "server_message": (["tests/agent/base/messages/server_message_test.cpp",
                        "tests/agent/program/online/message_handler_test.cpp"], r'^\s*\{', [], None),
    "agent_config": (["tests/agent/base/config/config_test.cpp"], r'^\s*\{', [], None),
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
    "text_values": (["tests/common/crypto_test.cpp", "tests/agent/base/messages/args_test.cpp"],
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
    for target, seeds in (("files_channel", files_channel_seeds()), ("x11_selection", selection_seeds()),
                          ("mayday_lines", mayday_lines_seeds()), ("update_envelope", update_envelope_seeds()),
                          ("enroll_reply", enroll_reply_seeds()), ("agent_output", agent_output_seeds())):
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


def wire(obj):
    """JSON as the app's writer puts it: members sorted, no blanks."""
    return json.dumps(obj, separators=(",", ":"), sort_keys=True, ensure_ascii=False).encode()


def mayday_lines_seeds():
    """The Quick Support tests' bridge lines (tests/app/quick_support/
    bridge_lines.h, whose values are read from it) as child output, with
    the user's decisions between them (records of fuzz/support/records.h)."""
    header = (ROOT / "tests/app/quick_support/bridge_lines.h").read_text()

    def value(name):
        m = re.search(name + r' = "([^"]*)"', header)
        return m.group(1)

    base = re.search(r'kBase = "([^"]*)"', header).group(1)
    now = 1_800_000_000_000
    expiry = now + 600_000
    token1, token2, nonce = value("kToken1"), value("kToken2"), value("kNonce")
    request, session = value("kRequest"), value("kSession")
    both = ["view", "control"]

    def join(token=token1):
        return base + "/connect/qr#v=1&t=" + token

    def tagged(tag, payload):
        return tag.encode() + b" " + wire(payload)

    def invite(token=token1, scopes=("view",), **over):
        p = {"code": "123456", "joinUrl": join(token), "expiresAt": expiry, "scopes": list(scopes)}
        return tagged("TQ_MAYDAY_INVITE", p | over)

    def approval(stage, scopes=("view",), **over):
        p = {"requestId": request, "approvalNonce": nonce, "stage": stage,
             "helper": {"email": "helper@example.com", "verified": True}, "scopes": list(scopes),
             "expiresAt": now + 60_000}
        return tagged("TQ_MAYDAY_APPROVAL", p | over)

    def active(scopes=("view",)):
        return tagged("TQ_MAYDAY_ACTIVE", {"session": session, "requestId": request, "scopes": list(scopes)})

    def cancelled(reason="", code="approval-timeout"):
        return tagged("TQ_MAYDAY_CANCELLED", {"requestId": request, "approvalNonce": nonce, "code": code,
                                              "reason": reason})

    def ended(reason=""):
        return tagged("TQ_MAYDAY_ENDED", {"session": session, "reason": reason})

    def error(message, code=None, invite_active=False, **over):
        p = {"message": message, "inviteActive": invite_active}
        if code:
            p["code"] = code
        return tagged("TQ_MAYDAY_ERROR", p | over)

    def run(access, *steps, cap=0):
        out = [b"A" + bytes([cap]) + access.encode()]
        for step in steps:
            out.append(step if step[:1] in (b"V", b"v", b"C", b"c", b"E") and len(step) == 1 else b"O" + step + b"\n")
        return RS.join(out)

    revoked, reconnecting = b"TQ_MAYDAY_REVOKED", b"TQ_MAYDAY_RECONNECTING"
    whole = invite()
    return [
        run("view", invite()),
        run("control", invite(token1, both)),
        run("view", invite(code="12345")),
        run("view", invite(expiresAt=now)),
        run("view", invite(joinUrl="https://KELVO.test/connect/qr#v=1&t=" + token1)),
        run("view", invite(extra=1)),
        run("view", invite() + b" x", b"TQ_MAYDAY_INVITE", b"Support code: 123 456", b"tq_mayday_revoked"),
        run("view", invite(), approval("view"), b"V", active(), ended(), invite(), invite(token2)),
        run("view", invite(), approval("view"), b"v", cancelled("gone")),
        run("control", invite(token1, both), approval("view", both), b"V", approval("control", both), b"C",
            active(both), ended("bye")),
        run("control", invite(token1, both), approval("view", both), b"V", approval("control", both), b"c",
            active(["view"])),
        run("view", invite(), approval("view", expiresAt=expiry + 1000), approval("view"), approval("control")),
        run("view", invite(), approval("view"), cancelled("Helper left"), cancelled("  ", "Approval_Timeout")),
        run("view", invite(), ended("bye\u0001"), error("limit reached", "mayday-limit", True)),
        run("view", invite(), error("e" * 513), error("m", retryAfter=86401), error("m", code=None, retryAfter=None)),
        run("view", invite(), reconnecting, invite(), revoked, invite(token2)),
        run("view", b"TQ_MAYDAY_INVITE " + wire({"code": "123456"})[:-1] + b",\"code\":\"123456\"}"),
        # One line across two reads, a CR before its end, and no end at all.
        RS.join([b"A\x00view", b"O" + whole[:20], b"O" + whole[20:] + b"\r\n" + approval("view")]),
        # A line past a small cap, and one that is not UTF-8.
        run("view", b"x" * 80, b"bad \xff line", invite(), cap=64),
    ]


UPDATE_TEST_SEED = "tests/support/update_key/test_key.h"


def update_envelope_seeds():
    """The update tests' manifests and envelopes, signed with the tests' key
    (first byte: what the rest is, as fuzz/targets/update_envelope.cpp reads
    it)."""
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    import base64

    seed_hex = re.search(r'kUpdateTestSeedHex =\s*"([0-9a-f]{64})"', (ROOT / UPDATE_TEST_SEED).read_text()).group(1)
    key = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(seed_hex))

    def manifest(build, url, sha="", version="", notes=""):
        win = {"build": build, "url": url}
        for k, v in (("sha256", sha), ("version", version), ("notes", notes)):
            if v:
                win[k] = v
        return wire({"win": win})

    def envelope(m, schema=2, sig=None):
        sig = base64.b64encode(key.sign(m) if sig is None else sig).decode()
        return wire({"schema": schema, "payload": base64.b64encode(m).decode(), "signature": sig})

    sha = "a" * 64
    manifests = [manifest(202700000000, "/downloads/Kelvo-Setup.exe", sha),
                 manifest(202609070145, "/downloads/a.exe", sha, "1.0"),
                 manifest(7, "downloads/a.exe", sha, "  "), manifest(0, "/downloads/a.exe", sha),
                 manifest(7, "/downloads/a.exe", "g" + sha[1:]), manifest(7, "https://evil.example/downloads/a.exe", sha),
                 manifest(7, "/downloads/a.exe", "A" * 64, " 2.0 ", "notes")]
    for path in ("tests/app/update/envelope_test.cpp", "tests/app/update/check_test.cpp"):
        manifests += [lit for lit in literals(ROOT / path) if b'"win"' in lit or lit == b"{"]
    good = envelope(manifests[0])
    sig = base64.b64encode(key.sign(manifests[0])).decode()
    payload = base64.b64encode(manifests[0]).decode()
    envelopes = [good, envelope(manifests[1]), envelope(manifests[0], schema=3),
                 wire({"schema": 2, "payload": payload, "signature": "  " + sig.rstrip("=") + "\r\n"}),
                 wire({"schema": 2, "payload": payload[:10] + "\n" + payload[10:], "signature": sig}),
                 envelope(manifests[0], sig=bytes(64)), b"\n " + good + b" \t"]
    envelopes += [lit for lit in literals(ROOT / "tests/app/update/envelope_test.cpp") if b'"schema"' in lit]
    urls = [b"/downloads/Kelvo-Setup.exe", b"https://KELVO.example:443/downloads/a.exe",
            b"/x/./../downloads/./a.exe", b"/downloads/../secret/a.exe", b"//evil.example/downloads/a.exe",
            b"https://user:pw@kelvo.example/downloads/a.exe", b"http://[::1", b"/downloads/a\nhttp://127.0.0.1:8080"]
    texts = [b"QUJD", b"QUI=", b"QUJDR", b"QUI=!!not base64", b"QU JD", b"QU-_", sig.encode()]
    heads = [b"\x00" + n for n in (b"1048576", b"1048577", b"0", b" 12 ", b"99999999999999999999")] + [b"\x03"]
    return ([b"\x00" + e for e in envelopes] + [b"\x01" + m for m in dict.fromkeys(manifests)]
            + [b"\x02" + u for u in urls] + [b"\x03" + t for t in texts] + [b"\x04" + h for h in heads])


def enroll_reply_seeds():
    """The sign-in tests' enroll outputs (first byte: 0 exit 0, 1 exit 1, 4
    exit 0 past the cap)."""
    seeds = []
    for lit in literals(ROOT / "tests/app/account/sign_in_test.cpp"):
        if lit.lstrip().startswith(b"{") and b'"ok' in lit:
            seeds += [b"\x00" + lit, b"\x01" + lit]
    return list(dict.fromkeys(seeds + [b"\x04" + b'{"ok":true,"token":"t"}\n']))


def agent_output_seeds():
    """The run-child tests' agent output, cut into reads as they feed it."""
    def reads(*parts):
        return RS.join(b"O" + p for p in parts)

    return [
        reads(b"2026 INFO tq_agent: got TQ_ENROLL_REQUIRED from x\nTQ_UPD",
              b"ATE_NOW\r\nTQ_ENROLL_REQUIRED\n xTQ_UPDATE_NOW\nTQ_UPDATE_NOW"),
        reads(b"TQ_UPDATE_NOW\n"),
        reads(b"x" * 300 + b"\nTQ_ENROLL_REQUIRED\nbad \xff\nTQ_ENROLL_REQUIRED\n"),
    ]


if __name__ == "__main__":
    main()
