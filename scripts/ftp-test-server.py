#!/usr/bin/python3
"""An FTP server on loopback for the tests.

usage: ftp-test-server.py ROOT USER PASSWORD LOG [--host ADDRESS] [--port N] [--perm PERM]
                          [--read-limit BYTES] [--no-overwrite]
                          [--refuse-upload REPLY] [--login-reply REPLY]
                          [--user-reply REPLY] [--quota BYTES]

Serves ROOT to one user on 127.0.0.1 (or --host, a loopback address), on a
port the system chooses (or --port),
prints that port on the first line of its output, then serves until it is
killed. Every command it receives goes to LOG, one line each ("PASS" without
its argument), and every finished upload as "RECEIVED <name>".
--perm takes the server's permission letters (default: all); --read-limit
slows uploads down to that many bytes a second; --no-overwrite refuses a
rename onto an existing file. Hostile replies: --refuse-upload answers every
finished upload with REPLY instead of 226 (the file stays as received);
--login-reply answers PASS with REPLY, whose lines ("\\n" between them) go out
as one multi-line reply; --user-reply answers USER with REPLY, and after a
421 closes the connection, as a server that refuses the session does;
--quota cuts the data connection of an upload once it has brought more than
BYTES (a reset, as from a server that stops reading) and a moment later
answers "552 Quota exceeded." on the control connection.
"""
import argparse
import ctypes
import logging
import os
import signal
import socket
import struct
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer


def die_with_parent():
    """Ends with the test that started it, also when that one crashes."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def main():
    die_with_parent()
    p = argparse.ArgumentParser()
    p.add_argument("root")
    p.add_argument("user")
    p.add_argument("password")
    p.add_argument("log")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--perm", default="elradfmwMT")
    p.add_argument("--read-limit", type=int, default=0)
    p.add_argument("--no-overwrite", action="store_true")
    p.add_argument("--refuse-upload", default="")
    p.add_argument("--login-reply", default="")
    p.add_argument("--user-reply", default="")
    p.add_argument("--quota", type=int, default=0)
    a = p.parse_args()

    logging.disable(logging.CRITICAL)
    log_path = a.log

    def note(text):
        with open(log_path, "a") as f:
            f.write(text + "\n")

    class Handler(FTPHandler):
        def pre_process_command(self, line, cmd, arg):
            note(cmd if cmd == "PASS" or not arg else cmd + " " + arg)
            super().pre_process_command(line, cmd, arg)

        def on_file_received(self, file):
            note("RECEIVED " + os.path.basename(file))

        def respond(self, resp, logfun=logging.debug):
            if a.refuse_upload and resp.startswith("226 ") and self._last_stor:
                resp = a.refuse_upload
            if not resp.startswith("1"):
                self._last_stor = False
            super().respond(resp, logfun)

        def ftp_STOR(self, file, mode="w"):
            self._last_stor = True
            return super().ftp_STOR(file, mode)

        def ftp_PASS(self, line):
            if not a.login_reply:
                return super().ftp_PASS(line)
            lines = a.login_reply.replace("\\n", "\n").split("\n")
            code = lines[-1][:3]
            text = "\r\n".join(code + "-" + l for l in lines[:-1])
            self.respond((text + "\r\n" if text else "") + lines[-1])

        def ftp_USER(self, line):
            if not a.user_reply:
                return super().ftp_USER(line)
            self.respond(a.user_reply)
            if a.user_reply.startswith("421"):
                self.close_when_done()

        def ftp_RNTO(self, path):
            if a.no_overwrite and os.path.exists(path):
                self.respond("550 File exists.")
                self._rnfr = None
                return
            return super().ftp_RNTO(path)

    Handler._last_stor = False
    authorizer = DummyAuthorizer()
    authorizer.add_user(a.user, a.password, a.root, perm=a.perm)
    Handler.authorizer = authorizer
    Handler.auth_failed_timeout = 0
    dtp = DTPHandler
    if a.read_limit:
        dtp = ThrottledDTPHandler
        dtp.read_limit = a.read_limit
    if a.quota:
        class QuotaDTP(dtp):
            def handle_read(self):
                super().handle_read()
                if not self.receive or self._closed or self.tot_bytes_received <= a.quota:
                    return
                # The data still unread makes the close a reset.
                self._resp = ()
                self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                control = self.cmd_channel
                self.close()
                control.call_later(0.3, control.respond, "552 Quota exceeded.")

            handle_read_event = handle_read
        dtp = QuotaDTP
    Handler.dtp_handler = dtp
    if not a.host.startswith("127."):
        sys.exit("loopback addresses only")
    server = FTPServer((a.host, a.port), Handler)
    print(server.address[1], flush=True)
    server.serve_forever(handle_exit=False)


if __name__ == "__main__":
    sys.exit(main())
