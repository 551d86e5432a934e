#!/usr/bin/env python3
"""Relays one SFTP session between sshd and an SFTP server program, for tests.

Usage: sftp-relay.py CONTROL-FOLDER SERVER-PROGRAM [ARGUMENTS...]

sshd runs it as the "sftp" subsystem; it starts the server program and passes the packets both
ways unchanged, except that:
- every request is appended to CONTROL-FOLDER/relayed-requests.log as one line: the request's
  type name (OPEN, STAT, LSTAT, RMDIR, ...) and, for a request that names a path, a space and the
  path (for EXTENDED, the extension's name);
- the reply to a request is held back while CONTROL-FOLDER/hold-replies has a rule for it. A rule
  is one line "TYPE MILLISECONDS PATH": the reply to each request of that type for exactly that
  path leaves MILLISECONDS after the request arrived (0: never, while the session lasts). The
  rules are read again at every request, so a test can change them while sessions run. A READDIR
  is for the path of the folder its handle was opened on, a WRITE for the path of its file's.
- a rule "TYPE once PATH" holds the reply to the first such request that any relayed session
  passes on after the rule was written, until the rule leaves hold-replies. The session that holds
  it creates CONTROL-FOLDER/held-once; the test removes that file when it writes the rule.
"""
import os
import select
import subprocess
import sys
import time

TYPES = {
    1: "INIT", 3: "OPEN", 4: "CLOSE", 5: "READ", 6: "WRITE", 7: "LSTAT", 8: "FSTAT", 9: "SETSTAT",
    10: "FSETSTAT", 11: "OPENDIR", 12: "READDIR", 13: "REMOVE", 14: "MKDIR", 15: "RMDIR",
    16: "REALPATH", 17: "STAT", 18: "RENAME", 19: "READLINK", 20: "SYMLINK", 200: "EXTENDED",
}
NAMES_A_PATH = {3, 7, 9, 11, 13, 14, 15, 16, 17, 18, 19, 20, 200}
MAX_PACKET = 1 << 20 | 1 << 16  # more than OpenSSH's own limit on a packet


def packets(buffer):
    """Splits complete packets off the front of the buffer; gives them and what remains."""
    out = []
    while len(buffer) >= 4:
        length = int.from_bytes(buffer[:4], "big")
        if length > MAX_PACKET:
            sys.exit("sftp-relay: a packet of %d bytes" % length)
        if len(buffer) < 4 + length:
            break
        out.append(bytes(buffer[:4 + length]))
        del buffer[:4 + length]
    return out


def first_string(packet):
    """The first string after the type and request id, or None."""
    if len(packet) < 13:
        return None
    length = int.from_bytes(packet[9:13], "big")
    return packet[13:13 + length] if len(packet) >= 13 + length else None


def hold_rules(folder):
    rules = {}
    try:
        with open(os.path.join(folder, "hold-replies"), "rb") as f:
            for line in f.read().split(b"\n"):
                parts = line.split(b" ", 2)
                if len(parts) == 3:
                    hold = parts[1].decode()
                    rules[(parts[0].decode(), parts[2])] = hold if hold == "once" else int(hold)
    except FileNotFoundError:
        pass
    return rules


def claim_once(folder):
    """True for the one session that takes a "once" rule's request."""
    try:
        os.close(os.open(os.path.join(folder, "held-once"), os.O_CREAT | os.O_EXCL | os.O_WRONLY))
        return True
    except FileExistsError:
        return False


def write_all(fd, data):
    while data:
        data = data[os.write(fd, data):]


def main():
    folder = sys.argv[1]
    server = subprocess.Popen(sys.argv[2:], stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
    to_server, from_server = server.stdin.fileno(), server.stdout.fileno()
    log = open(os.path.join(folder, "relayed-requests.log"), "ab", buffering=0)
    requests, replies = bytearray(), bytearray()
    # request id -> the moment its reply may leave (None: never; a rule's key: while that "once"
    # rule stands)
    held_ids = {}
    held = []  # (moment, reply) of replies that arrived while held
    opening = {}  # request id of an OPEN or OPENDIR -> its path
    opened_on = {}  # file or directory handle -> the path it was opened on
    client_open = True
    while True:
        now = time.monotonic()
        rules = hold_rules(folder) if any(isinstance(m, tuple) for m, _ in held) else {}
        due = [entry for entry in held
               if (isinstance(entry[0], float) and entry[0] <= now)
               or (isinstance(entry[0], tuple) and rules.get(entry[0]) != "once")]
        for entry in due:
            held.remove(entry)
            write_all(1, entry[1])
        moments = [m for m, _ in held if isinstance(m, float)]
        timeout = max(0.0, min(moments) - now) if moments else None
        if any(isinstance(m, tuple) for m, _ in held):
            timeout = 0.02 if timeout is None else min(timeout, 0.02)
        watched = [from_server] + ([0] if client_open else [])
        ready, _, _ = select.select(watched, [], [], timeout)
        if 0 in ready:
            data = os.read(0, 65536)
            if not data:
                client_open = False
                server.stdin.close()
            requests.extend(data)
            for packet in packets(requests):
                kind = packet[4]
                name = TYPES.get(kind, str(kind))
                path = first_string(packet) if kind in NAMES_A_PATH else None
                log.write(name.encode() + (b" " + path if path is not None else b"") + b"\n")
                request_id = int.from_bytes(packet[5:9], "big") if len(packet) >= 9 else None
                if kind in (3, 11) and path is not None:
                    opening[request_id] = path
                rule_path = opened_on.get(first_string(packet)) if kind in (6, 12) else path
                if rule_path is not None and kind != 1:
                    key = (name, rule_path)
                    hold = hold_rules(folder).get(key)
                    if hold == "once":
                        if claim_once(folder):
                            held_ids[request_id] = key
                    elif hold is not None:
                        held_ids[request_id] = time.monotonic() + hold / 1000 if hold > 0 else None
                write_all(to_server, packet)
        if from_server in ready:
            data = os.read(from_server, 65536)
            if not data:
                break
            replies.extend(data)
            for packet in packets(replies):
                request_id = int.from_bytes(packet[5:9], "big") if packet[4] != 2 and len(packet) >= 9 else None
                if request_id in opening:
                    opened = opening.pop(request_id)
                    if packet[4] == 102:  # HANDLE
                        opened_on[first_string(packet)] = opened
                if request_id in held_ids:
                    held.append((held_ids.pop(request_id), packet))
                else:
                    write_all(1, packet)
    server.wait()


if __name__ == "__main__":
    try:
        main()
    except (BrokenPipeError, KeyboardInterrupt):
        pass
